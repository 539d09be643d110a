// OutputTransformerConfig: an output transformer configured by value (its type and its
// constructor arguments), built anew for every model call.
//
//   namespace output_transformer = qorv_inference::output_transformer;
//   auto config = output_transformer::OutputTransformerConfig::from_config("think_tag");
//   auto check = output_transformer::OutputTransformerConfig::from_config(
//       qorv_core::Json{{"type", "validation"}, {"output_types", {"text"}}});
//   std::shared_ptr<output_transformer::BaseOutputTransformer> t = config.build();   // a fresh transformer
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/option_holder.hpp"
#include "qorv_inference/output_transformer/output_transformer.hpp"
#include "qorv_inference/output_transformer/validation_output_transformer.hpp"
#include "qorv_inference/schema/enums.hpp"

namespace qorv_inference::output_transformer {

struct Key {
  static constexpr std::string_view EVENT_TYPES = "event_types";
  static constexpr std::string_view MODE = "mode";
  static constexpr std::string_view OUTPUT_TYPES = "output_types";
  static constexpr std::string_view TYPE = "type";
};

// Builds one transformer class from keyword arguments, raising the class's own errors.
using OutputTransformerFactory =
    std::function<std::shared_ptr<BaseOutputTransformer>(const qorv_core::Kwargs&)>;

// Type -> the factory of its transformer class, in the enumeration's order.
const std::map<schema::OutputTransformerType, OutputTransformerFactory>&
OUTPUT_TRANSFORMER_TYPE_MAP();

struct OutputTransformerConfig;

// The accepted configuration forms: a type name, a mapping with a "type" entry (as data, or
// as keyword arguments when it holds objects such as an event emitter), or a record.
class OutputTransformer {
 public:
  // Out of line, so a unit that names the options does not instantiate the variant's
  // converting constructors.
  OutputTransformer(const char* type_name);
  OutputTransformer(std::string type_name);
  OutputTransformer(schema::OutputTransformerType type);
  OutputTransformer(qorv_core::Json data);
  OutputTransformer(qorv_core::Kwargs mapping);
  OutputTransformer(const OutputTransformerConfig& record);

  using Form = std::variant<qorv_core::Json, qorv_core::Kwargs,
                            std::shared_ptr<const OutputTransformerConfig>>;
  const Form& value() const noexcept;

 private:
  // Held so that a unit that names the options builds no variant of Json. Empty after a move:
  // reads as null Json.
  qorv_core::OptionHolder<Form, qorv_core::MovedFrom::EMPTY> value_;
};

struct OutputTransformerConfig {
  schema::OutputTransformerType type;
  qorv_core::Kwargs kwargs{};

  OutputTransformerConfig(schema::OutputTransformerType type_, qorv_core::Kwargs kwargs_ = {})
      : type(type_), kwargs(std::move(kwargs_)) {}

  static OutputTransformerConfig identity();
  static OutputTransformerConfig event_filter(std::vector<std::string> event_types);
  static OutputTransformerConfig json();
  static OutputTransformerConfig think_tag();
  // The arguments are stored as given; the transformer checks them when it is built.
  static OutputTransformerConfig validation(
      std::set<std::string> output_types,
      ValidationModeArg mode = schema::ValidationOutputMode::ALL);

  // A record as it is; a type name or a mapping with its "type" entry checked against the
  // enumeration and every other entry kept as keyword arguments.
  static OutputTransformerConfig from_config(const OutputTransformer& config);

  // A new transformer of the record's type, constructed from `kwargs`.
  std::shared_ptr<BaseOutputTransformer> build() const;

  // {"type": value, "kwargs": mapping}; TypeError when an argument is not data.
  qorv_core::Json to_json() const;
};

namespace detail {
// The quoted form used in messages: 'text', or <OutputTransformerType.JSON: 'json'>.
std::string quoted_type(const qorv_core::Value& value);
std::string valid_output_types();
// <Enum.NAME: 'value'>, the angle-bracket form of a member.
std::string member_repr(std::string_view enum_name, std::string_view value);
}  // namespace detail

}  // namespace qorv_inference::output_transformer
