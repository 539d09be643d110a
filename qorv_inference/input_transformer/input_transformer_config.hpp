// InputTransformerConfig: an input transformer configured by value, built anew for every
// invocation.
//
//   namespace input_transformer = qorv_inference::input_transformer;
//   auto config = input_transformer::InputTransformerConfig::from_config(qorv_core::Json{{"type", "filter_empty"}});
//   std::shared_ptr<input_transformer::BaseInputTransformer> t = config.build();
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "qorv_core/json.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/option_holder.hpp"
#include "qorv_inference/input_transformer/input_transformer.hpp"
#include "qorv_inference/schema/enums.hpp"

namespace qorv_inference::input_transformer {

struct Key {
  static constexpr std::string_view TYPE = "type";
};

using InputTransformerFactory =
    std::function<std::shared_ptr<BaseInputTransformer>(const qorv_core::Kwargs&)>;

const std::map<schema::InputTransformerType, InputTransformerFactory>& INPUT_TRANSFORMER_TYPE_MAP();

struct InputTransformerConfig;

// The accepted configuration forms: a type name, a mapping with a "type" entry, or a record.
class InputTransformer {
 public:
  // Out of line, so a unit that names the options does not instantiate the variant's
  // converting constructors.
  InputTransformer(const char* type_name);
  InputTransformer(std::string type_name);
  InputTransformer(schema::InputTransformerType type);
  InputTransformer(qorv_core::Json data);
  InputTransformer(qorv_core::Kwargs mapping);
  InputTransformer(const InputTransformerConfig& record);

  using Form = std::variant<qorv_core::Json, qorv_core::Kwargs,
                            std::shared_ptr<const InputTransformerConfig>>;
  const Form& value() const noexcept;

 private:
  // Held so that a unit that names the options builds no variant of Json. Empty after a move:
  // reads as null Json.
  qorv_core::OptionHolder<Form, qorv_core::MovedFrom::EMPTY> value_;
};

struct InputTransformerConfig {
  schema::InputTransformerType type;
  qorv_core::Kwargs kwargs{};

  InputTransformerConfig(schema::InputTransformerType type_, qorv_core::Kwargs kwargs_ = {})
      : type(type_), kwargs(std::move(kwargs_)) {}

  static InputTransformerConfig identity() { return {schema::InputTransformerType::IDENTITY}; }
  static InputTransformerConfig filter_empty() {
    return {schema::InputTransformerType::FILTER_EMPTY};
  }

  static InputTransformerConfig from_config(const InputTransformer& config);
  std::shared_ptr<BaseInputTransformer> build() const;
  qorv_core::Json to_json() const;
};

// A transformer type as a member or as text; messages quote each in its own form.
struct InputTransformerTypeArg {
  std::string text;
  bool is_member = false;
  InputTransformerTypeArg(schema::InputTransformerType t) : text(to_string(t)), is_member(true) {}
  InputTransformerTypeArg(const char* t) : text(t) {}
  InputTransformerTypeArg(std::string t) : text(std::move(t)) {}
};

}  // namespace qorv_inference::input_transformer
