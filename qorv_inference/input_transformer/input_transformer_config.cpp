#include "qorv_inference/input_transformer/input_transformer_config.hpp"

#include <cctype>
#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/option_holder_detail.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_core/string_enum.hpp"
#include "qorv_inference/input_transformer/build_input_transformer.hpp"
#include "qorv_inference/input_transformer/filter_empty_input_transformer.hpp"
#include "qorv_inference/input_transformer/identity_input_transformer.hpp"
#include "qorv_inference/input_transformer/input_transformer_chain.hpp"
#include "qorv_inference/utils/config_mapping.hpp"

QORV_CORE_OPTION_HOLDER_INSTANTIATE_MOVED_FROM(
    qorv_inference::input_transformer::InputTransformer::Form, EMPTY)

namespace qorv_inference::input_transformer {
namespace {

using qorv_core::Json;
using qorv_core::Kwargs;
using qorv_core::Value;
using schema::InputTransformerType;

struct NoOptions {};

// Neither transformer takes constructor arguments.
template <typename T>
InputTransformerFactory no_argument_factory(std::string callee) {
  return
      [callee = std::move(callee)](const Kwargs& kwargs) -> std::shared_ptr<BaseInputTransformer> {
        (void)qorv_core::bind_kwargs<NoOptions>(callee, kwargs, {});
        return std::make_shared<T>();
      };
}

std::string member_repr(std::string_view value) {
  std::string name(value);
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "<InputTransformerType." + name + ": " + qorv_core::py_repr(value) + ">";
}

std::string valid_options() {
  std::string out = "{";
  bool first = true;
  for (const auto& [type, factory] : INPUT_TRANSFORMER_TYPE_MAP()) {
    out += (first ? "" : ", ") + member_repr(to_string(type));
    first = false;
  }
  return out + "}";
}

std::shared_ptr<BaseInputTransformer> build_type(const InputTransformerTypeArg& type,
                                                 const Kwargs& kwargs) {
  const auto member = qorv_core::enum_try_from_string<InputTransformerType>(type.text);
  const auto& map = INPUT_TRANSFORMER_TYPE_MAP();
  const auto it = member ? map.find(*member) : map.end();
  if (it == map.end()) {
    throw qorv_core::ValueError(
        "Invalid input transformer type: " +
        (type.is_member ? member_repr(type.text) : qorv_core::py_repr(type.text)) +
        ". Valid options: " + valid_options());
  }
  return it->second(kwargs);
}

}  // namespace

const std::map<InputTransformerType, InputTransformerFactory>& INPUT_TRANSFORMER_TYPE_MAP() {
  static const std::map<InputTransformerType, InputTransformerFactory> map = {
      {InputTransformerType::FILTER_EMPTY,
       no_argument_factory<FilterEmptyInputTransformer>("FilterEmptyInputTransformer.__init__")},
      {InputTransformerType::IDENTITY,
       no_argument_factory<IdentityInputTransformer>("IdentityInputTransformer.__init__")},
  };
  return map;
}

InputTransformer::InputTransformer(const char* type_name)
    : value_(Form(qorv_core::Json(type_name))) {}
InputTransformer::InputTransformer(std::string type_name)
    : value_(Form(qorv_core::Json(std::move(type_name)))) {}
InputTransformer::InputTransformer(schema::InputTransformerType type)
    : value_(Form(qorv_core::Json(type))) {}
InputTransformer::InputTransformer(qorv_core::Json data) : value_(Form(std::move(data))) {}
InputTransformer::InputTransformer(qorv_core::Kwargs mapping) : value_(Form(std::move(mapping))) {}

InputTransformer::InputTransformer(const InputTransformerConfig& record)
    : value_(Form(std::make_shared<const InputTransformerConfig>(record))) {}

const InputTransformer::Form& InputTransformer::value() const noexcept {
  return value_.get();
}

InputTransformerConfig InputTransformerConfig::from_config(const InputTransformer& config) {
  const auto& value = config.value();
  if (const auto* record = std::get_if<std::shared_ptr<const InputTransformerConfig>>(&value)) {
    return **record;
  }
  Kwargs mapping = utils::config_mapping(value, Key::TYPE);
  const Value* type_value = mapping.find(Key::TYPE);
  if (type_value == nullptr) {
    throw qorv_core::ValueError("Missing the 'type' key in the input transformer configuration.");
  }
  if (!type_value->is_json()) {
    throw qorv_core::ValueError("Invalid input transformer type: <" + type_value->type_name() +
                                " object>. Valid options: " + valid_options());
  }
  const auto type = qorv_core::enum_from_json<InputTransformerType>(type_value->json());
  mapping.erase(Key::TYPE);
  return {type, std::move(mapping)};
}

std::shared_ptr<BaseInputTransformer> InputTransformerConfig::build() const {
  return build_type(type, kwargs);
}

Json InputTransformerConfig::to_json() const {
  Json j = Json::object();
  j["type"] = type;
  j["kwargs"] = kwargs.to_json();
  return j;
}

InputTransformerChain InputTransformerChain::from_configs(
    const std::vector<InputTransformerConfig>& configs) {
  std::vector<std::shared_ptr<BaseInputTransformer>> built;
  built.reserve(configs.size());
  for (const auto& config : configs) built.push_back(config.build());
  return InputTransformerChain(std::move(built));
}

std::shared_ptr<BaseInputTransformer> build_input_transformer(const InputTransformerTypeArg& type,
                                                              const Kwargs& kwargs) {
  return build_type(type, kwargs);
}

}  // namespace qorv_inference::input_transformer
