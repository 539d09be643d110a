/*
 * Turns loosely typed configuration into transformer objects in two steps. First from_config
 * reduces a name, a mapping or a record to a type plus keyword arguments; later build looks the
 * type up in the factory map and hands the arguments to its factory, which binds them to an
 * options struct and constructs the class. A bad type name is therefore caught in the first step,
 * while bad constructor arguments surface in the second. The detail helpers format types for the
 * error messages.
 */
#include "qorv_inference/output_transformer/output_transformer_config.hpp"

#include <cctype>
#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/option_holder_detail.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_core/string_enum.hpp"
#include "qorv_inference/output_transformer/event_filter_output_transformer.hpp"
#include "qorv_inference/output_transformer/identity_output_transformer.hpp"
#include "qorv_inference/output_transformer/json_output_transformer.hpp"
#include "qorv_inference/output_transformer/think_tag_output_transformer.hpp"
#include "qorv_inference/output_transformer/validation_output_transformer.hpp"
#include "qorv_inference/utils/config_mapping.hpp"

QORV_CORE_OPTION_HOLDER_INSTANTIATE_MOVED_FROM(
    qorv_inference::output_transformer::OutputTransformer::Form, EMPTY)

namespace qorv_inference::output_transformer {
namespace {

using qorv_core::Json;
using qorv_core::Kwargs;
using qorv_core::Value;
using schema::OutputTransformerType;

struct EmitterOptions {
  std::optional<EventEmitterPtr> event_emitter;
};

// Makes the factory for a class whose one constructor argument is the emitter. The parameter table
// is static inside the lambda, so there is one for each T, built on the first call and shared
// afterwards.
template <typename T>
OutputTransformerFactory emitter_factory(std::string callee) {
  return
      [callee = std::move(callee)](const Kwargs& kwargs) -> std::shared_ptr<BaseOutputTransformer> {
        static const std::vector<qorv_core::Param<EmitterOptions>> params = {
            qorv_core::param("event_emitter", &EmitterOptions::event_emitter)};
        const auto o = qorv_core::bind_kwargs(callee, kwargs, params);
        // An omitted emitter becomes null, which is also the constructors' own way of saying there
        // is none.
        return std::make_shared<T>(o.event_emitter.value_or(nullptr));
      };
}

struct EventFilterOptions {
  std::vector<std::string> event_types;
};

struct ValidationOptions {
  // Kept as a raw Value because the argument may arrive either as a std::set object or as JSON;
  // build_validation sorts out which.
  Value output_types;
  std::optional<Value> mode;
};

std::shared_ptr<BaseOutputTransformer> build_event_filter(const Kwargs& kwargs) {
  static const std::vector<qorv_core::Param<EventFilterOptions>> params = {
      qorv_core::param("event_types", &EventFilterOptions::event_types, qorv_core::REQUIRED)};
  const auto o = qorv_core::bind_kwargs("EventFilterOutputTransformer.__init__", kwargs, params);
  return std::make_shared<EventFilterOutputTransformer>(o.event_types);
}

std::shared_ptr<BaseOutputTransformer> build_validation(const Kwargs& kwargs) {
  // Binding lets any JSON through on purpose: the check that it is a list of strings comes later,
  // in output_types_from_json, which raises that class's own message.
  qorv_core::Accepts any_value{
      .json = {}, .objects = {{typeid(std::set<std::string>), "set"}}, .any_json = true};
  static const std::vector<qorv_core::Param<ValidationOptions>> params = {
      qorv_core::param<ValidationOptions>(
          "output_types", any_value,
          [](ValidationOptions& o, const Value& v) { o.output_types = v; }, qorv_core::REQUIRED),
      qorv_core::param<ValidationOptions>(
          "mode", qorv_core::Accepts{.json = {}, .objects = {}, .any_json = true},
          [](ValidationOptions& o, const Value& v) { o.mode = v; })};
  const auto o = qorv_core::bind_kwargs("ValidationOutputTransformer.__init__", kwargs, params);
  std::set<std::string> output_types;
  if (auto set = o.output_types.object<std::set<std::string>>()) {
    output_types = *set;
  } else {
    // Data carries lists, never sets: a list of texts names the set.
    output_types = ValidationOutputTransformer::output_types_from_json(o.output_types.json());
  }
  // Without a mode the argument is left out of the call, so the default stays defined in one
  // place, the constructor.
  if (!o.mode) return std::make_shared<ValidationOutputTransformer>(std::move(output_types));
  const auto mode = qorv_core::enum_from_json<schema::ValidationOutputMode>(o.mode->json());
  return std::make_shared<ValidationOutputTransformer>(std::move(output_types), mode);
}

std::string type_repr(OutputTransformerType type) {
  return detail::member_repr("OutputTransformerType", to_string(type));
}

}  // namespace

// The map is a function-local static, built on the first call, so it can be used safely while
// other units initialize their own statics. A new enumeration member needs an entry here, or build
// throws for it.
const std::map<OutputTransformerType, OutputTransformerFactory>& OUTPUT_TRANSFORMER_TYPE_MAP() {
  static const std::map<OutputTransformerType, OutputTransformerFactory> map = {
      {OutputTransformerType::EVENT_FILTER, build_event_filter},
      {OutputTransformerType::IDENTITY,
       emitter_factory<IdentityOutputTransformer>("IdentityOutputTransformer.__init__")},
      {OutputTransformerType::JSON,
       emitter_factory<JSONOutputTransformer>("JSONOutputTransformer.__init__")},
      {OutputTransformerType::THINK_TAG,
       emitter_factory<ThinkTagOutputTransformer>("ThinkTagOutputTransformer.__init__")},
      {OutputTransformerType::VALIDATION, build_validation},
  };
  return map;
}

// Lets a string literal convert implicitly: going through std::string would take two user-defined
// conversions, and the language allows one.
OutputTransformer::OutputTransformer(const char* type_name)
    : value_(Form(qorv_core::Json(type_name))) {}
OutputTransformer::OutputTransformer(std::string type_name)
    : value_(Form(qorv_core::Json(std::move(type_name)))) {}
OutputTransformer::OutputTransformer(schema::OutputTransformerType type)
    : value_(Form(qorv_core::Json(type))) {}
OutputTransformer::OutputTransformer(qorv_core::Json data) : value_(Form(std::move(data))) {}
OutputTransformer::OutputTransformer(qorv_core::Kwargs mapping)
    : value_(Form(std::move(mapping))) {}

// Copies the record, so later changes to the caller's object are not seen. The shared pointer also
// allows Form to be declared while OutputTransformerConfig is still incomplete.
OutputTransformer::OutputTransformer(const OutputTransformerConfig& record)
    : value_(Form(std::make_shared<const OutputTransformerConfig>(record))) {}

const OutputTransformer::Form& OutputTransformer::value() const noexcept {
  return value_.get();
}

OutputTransformerConfig OutputTransformerConfig::identity() {
  return {OutputTransformerType::IDENTITY};
}

OutputTransformerConfig OutputTransformerConfig::event_filter(
    std::vector<std::string> event_types) {
  return {OutputTransformerType::EVENT_FILTER,
          Kwargs{{std::string(Key::EVENT_TYPES), Json(std::move(event_types))}}};
}

OutputTransformerConfig OutputTransformerConfig::json() {
  return {OutputTransformerType::JSON};
}

OutputTransformerConfig OutputTransformerConfig::think_tag() {
  return {OutputTransformerType::THINK_TAG};
}

OutputTransformerConfig OutputTransformerConfig::validation(std::set<std::string> output_types,
                                                            ValidationModeArg mode) {
  return {OutputTransformerType::VALIDATION,
          // As data (a list), so the record keeps a mapping form; lists name sets here.
          Kwargs{{std::string(Key::OUTPUT_TYPES), Json(output_types)},
                 {std::string(Key::MODE), Json(mode.text)}}};
}

// For example, {"type": "validation", "output_types": ["text"]} becomes the type VALIDATION with
// the keyword arguments {"output_types": ["text"]}. The arguments are not checked here, so a
// misspelt one goes unnoticed until build.
OutputTransformerConfig OutputTransformerConfig::from_config(const OutputTransformer& config) {
  const auto& value = config.value();
  if (const auto* record = std::get_if<std::shared_ptr<const OutputTransformerConfig>>(&value)) {
    return **record;
  }
  Kwargs mapping = utils::config_mapping(value, Key::TYPE);
  const Value* type_value = mapping.find(Key::TYPE);
  if (type_value == nullptr) {
    throw qorv_core::ValueError("Missing the 'type' key in the output transformer configuration.");
  }
  // An entry holding a C++ object has no JSON to compare with the enumeration, so it is refused
  // before json() is called on it.
  if (!type_value->is_json()) {
    throw qorv_core::ValueError(
        "Invalid output transformer type: " + detail::quoted_type(*type_value) +
        ". Valid options: " + detail::valid_output_types());
  }
  // Must come before the erase, because type_value points into mapping.
  const auto type = qorv_core::enum_from_json<OutputTransformerType>(type_value->json());
  // What remains is passed to the constructor as keyword arguments, and "type" is not one of them.
  mapping.erase(Key::TYPE);
  return {type, std::move(mapping)};
}

// Calls the factory anew each time, so no two callers share a transformer. That matters for
// classes that carry stream state from event to event, as the think-tag one does.
std::shared_ptr<BaseOutputTransformer> OutputTransformerConfig::build() const {
  const auto& map = OUTPUT_TRANSFORMER_TYPE_MAP();
  const auto it = map.find(type);
  if (it == map.end()) {
    throw qorv_core::ValueError("Invalid output transformer type: " + type_repr(type) +
                                ". Valid options: " + detail::valid_output_types());
  }
  return it->second(kwargs);
}

Json OutputTransformerConfig::to_json() const {
  Json j = Json::object();
  j["type"] = type;
  j["kwargs"] = kwargs.to_json();
  return j;
}

namespace detail {

// A JSON string is quoted as text and other JSON by its own representation; an object can be shown
// by its type name alone.
std::string quoted_type(const Value& value) {
  if (value.is_json()) {
    const Json& j = value.json();
    if (j.is_string()) return qorv_core::py_repr(j.get<std::string>());
    return qorv_core::py_repr(j);
  }
  return "<" + value.type_name() + " object>";
}

// Reads the names from the factory map, so the message lists exactly the types that build can
// construct.
std::string valid_output_types() {
  std::string out = "{";
  bool first = true;
  for (const auto& [type, factory] : OUTPUT_TRANSFORMER_TYPE_MAP()) {
    out += (first ? "" : ", ") + type_repr(type);
    first = false;
  }
  return out + "}";
}

std::string member_repr(std::string_view enum_name, std::string_view value) {
  // Member names are the values in upper case.
  std::string name(value);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. Underscores pass through, so "think_tag" gives THINK_TAG.
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "<" + std::string(enum_name) + "." + name + ": " + qorv_core::py_repr(value) + ">";
}

}  // namespace detail

}  // namespace qorv_inference::output_transformer
