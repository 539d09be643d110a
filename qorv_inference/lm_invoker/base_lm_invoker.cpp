// Construction, settings, tools, response schema and the formatting contract.
#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"

#include <cstdint>
#include <typeinfo>
#include <utility>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/exceptions/error_extractor/error_extractor_registry.hpp"
#include "qorv_inference/exceptions/error_translator.hpp"
#include "qorv_inference/invoker_core/input_checks.hpp"
#include "qorv_inference/invoker_core/option_holder_detail.hpp"
#include "qorv_inference/lm_invoker/operations/batch_operations/batch_operations.hpp"
#include "qorv_inference/lm_invoker/operations/data_store_operations/data_store_operations.hpp"
#include "qorv_inference/lm_invoker/operations/file_operations/file_operations.hpp"
#include "qorv_inference/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
#include "qorv_inference/lm_invoker/operations/skill_operations/skill_operations.hpp"
#include "qorv_inference/schema/otel.hpp"
#include "qorv_support/json/repair.hpp"
#include "qorv_support/json/writer.hpp"
#include "qorv_support/json_schema/check.hpp"

namespace qorv_inference::invoker_core {
using LMContentPolicyHeld = std::optional<qorv_inference::schema::content_policy::ContentPolicy>;
// The alias names the same optional type that ContentPolicyHolder wraps in the header, so this
// instantiation is the one its users link against.
QORV_OPTION_HOLDER_INSTANTIATE(LMContentPolicyHeld)
}  // namespace qorv_inference::invoker_core

namespace qorv_inference::lm_invoker {

using qorv_core::Json;
using qorv_inference::schema::LMTool;
using qorv_inference::schema::NativeTool;

namespace ops = operations;

// Each slot stays null until its accessor is first called, which then runs the matching factory.
// The factories pass `*this`, so a copied invoker must not take over these objects. FreshOnCopy
// gives the copy an empty pointer, and its accessors build namespaces bound to the copy.
struct BaseLMInvoker::Namespaces {
  std::unique_ptr<ops::batch_operations::BatchOperations> batch;
  std::unique_ptr<ops::data_store_operations::DataStoreOperations> data_store;
  std::unique_ptr<ops::file_operations::FileOperations> file;
  // Shared, so that the deleter is made where they are (prompt(), skill()): this unit then
  // names nothing of theirs, not even the type a sanitized build checks a destructor call by.
  std::shared_ptr<ops::prompt_operations::PromptOperations> prompt;
  std::shared_ptr<ops::skill_operations::SkillOperations> skill;
};

namespace {

// The validator's refusal of a schema, kept as the cause of the invalid-value error.
class SchemaError : public qorv_core::Exception {
 public:
  using Exception::Exception;
  std::string class_name() const override { return "SchemaError"; }
};

// A deprecated transformer argument counts as not given when it is absent or empty.
template <typename Spec>
bool spec_given(const std::optional<Spec>& spec) {
  // The spec holds one of several kinds of value, so emptiness is judged by kind. JSON null, "",
  // {} and [] count as not given, as do empty Kwargs. JSON false or 0 counts as given, because
  // only null, strings and containers are tested.
  if (!spec) return false;
  const auto& v = spec->value();
  if (const auto* j = std::get_if<Json>(&v)) {
    if (j->is_null()) return false;
    if (j->is_string() && j->template get_ref<const std::string&>().empty()) return false;
    if ((j->is_object() || j->is_array()) && j->empty()) return false;
  }
  if (const auto* k = std::get_if<qorv_core::Kwargs>(&v)) return !k->empty();
  // Whatever else the variant can hold has no empty form here and counts as given.
  return true;
}

}  // namespace

// Virtual calls made in a base constructor do not reach the derived class's overrides. The options
// are therefore only stored here, and finish_construction(), called from the concrete constructor,
// does the work that needs the hooks.
BaseLMInvoker::BaseLMInvoker(Options options)
    : default_config(qorv_core::empty_json_object()),
      _builtin_config(std::in_place, qorv_core::empty_json_object()),
      _required_config(qorv_core::empty_json_object()),
      _default_config(qorv_core::empty_json_object()),
      options_(std::move(options)) {}

// A memberwise copy is enough because the members carry the policy. The FreshOnCopy members come
// out empty, the shared pointers for the error extractor and span setter are shared, and
// `options_` was already emptied by finish_construction().
BaseLMInvoker::BaseLMInvoker(const BaseLMInvoker& source) = default;

// What a model call's configuration takes of `_builtin_config`, and the stamp it was made at.
struct BaseLMInvoker::PreparedConfig {
  // Taken from `_builtin_config` when the texts were written. A different stamp there means this
  // configuration is stale.
  std::uint64_t stamp = 0;
  // Compared by value, since `_prewritten_config_keys` is a plain set with no stamp to show that
  // it changed.
  std::set<std::string, std::less<>> keys;
  // Shared with the calls whose configurations view its prewritten members: a change of the
  // fields while a call runs makes a new one, and the call's texts stay as they were.
  std::shared_ptr<const Json> config;
};

// Members of `builtin` overwrite members of the same name already in `config`, and other members
// of `config` stay.
void BaseLMInvoker::_copy_builtin_into(const Json& builtin, Json& config) const {
  const PreparedConfig* prepared = prepared_config_.get();
  // The test is by address, not by content. A view does not keep its text alive, so views are
  // taken only from the very object that `_viewed_config()` can hand out for the call to hold. Any
  // other mapping, even an equal one, is copied in full.
  const bool view = prepared != nullptr && &builtin == prepared->config.get();
  for (const auto& [key, value] : builtin.items()) {
    if (view && qorv_support::json::is_prewritten(value)) {
      config[key] = qorv_support::json::prewritten_view(value);
    } else {
      config[key] = value;
    }
  }
}

// Null until `_call_builtin_config()` has run once. The result must be the object the views were
// taken from, so fetch it before anything can rebuild the prepared configuration.
std::shared_ptr<const Json> BaseLMInvoker::_viewed_config() const {
  return prepared_config_ ? prepared_config_->config : nullptr;
}

// Returns the cached configuration while both the stamp and the key set match, and rebuilds it
// otherwise. The reference is good only until the next rebuild. A caller that needs it longer
// holds the shared pointer from `_viewed_config()`.
const Json& BaseLMInvoker::_call_builtin_config() const {
  FreshOnCopy<PreparedConfig>& slot = prepared_config_;
  // The field is public, but every road that can change it takes a new stamp.
  if (slot && slot->stamp == _builtin_config.stamp() && slot->keys == _prewritten_config_keys) {
    return *slot->config;
  }
  // Built beside the cached one and installed at the end, so an exception on the way leaves the
  // old configuration in place.
  auto prepared = std::make_unique<PreparedConfig>();
  prepared->stamp = _builtin_config.stamp();
  prepared->keys = _prewritten_config_keys;
  auto config = std::make_shared<Json>(Json::object());
  for (const auto& [key, value] : _builtin_config.items()) {
    // Only objects and arrays under a listed key are written ahead. With the key set {"tools"} and
    // the configuration {"tools": [...], "n": 1}, "tools" becomes prewritten text and "n" is
    // copied as it is.
    if (value.is_structured() && _prewritten_config_keys.contains(key)) {
      // A value the call would refuse stays a tree, so that the call refuses it as before.
      try {
        // The check looks at the original value, while the text below is made from the provider's
        // form of it.
        invoker_core::check_json_texts(value, "the hyperparameters");
        std::string text;
        qorv_support::json::dump_wire(_prewritten_form(key, value), text);
        (*config)[key] = qorv_support::json::prewritten(text);
        // Skips the plain copy after the handlers. Both handlers are empty, so a refused or
        // unencodable value falls through to that copy instead.
        continue;
      } catch (const qorv_core::ValueError&) {
      } catch (const qorv_support::json::EncodeError&) {
      }
    }
    (*config)[key] = value;
  }
  prepared->config = std::move(config);
  // The slot takes ownership and destroys the previous PreparedConfig. The Json inside the old one
  // lives on while a running call still holds its shared pointer.
  slot.reset(prepared.release());
  return *slot->config;
}

Json BaseLMInvoker::_prewritten_form(std::string_view, const Json& value) const {
  return value;
}

// Deleting needs the complete type, so this template is defined here, after both structs it is
// used with.
template <typename T>
FreshOnCopy<T>::~FreshOnCopy() {
  delete value_;
}

// The new pointer is stored before the old object is destroyed, so `value_` does not refer to a
// dying object while its destructor runs. `value` must not be the pointer already held, and null
// simply empties the slot.
template <typename T>
void FreshOnCopy<T>::reset(T* value) noexcept {
  delete std::exchange(value_, value);
}

// Other units see only the declarations of the destructor and reset(), so both instantiations must
// be emitted here. An explicit instantiation may name these private nested types, which ordinary
// code outside the class may not.
template class FreshOnCopy<BaseLMInvoker::Namespaces>;
template class FreshOnCopy<BaseLMInvoker::PreparedConfig>;

BaseLMInvoker::~BaseLMInvoker() = default;

// Compares the dynamic types of the original and the result. If B derives from A and inherits A's
// `_copy`, `copy_of(*this)` makes an A. The types then differ, and the caller gets an error
// instead of an invoker that lost B's overrides.
std::shared_ptr<BaseLMInvoker> BaseLMInvoker::copy() const {
  std::shared_ptr<BaseLMInvoker> result = _copy();
  // A subclass that inherits its parent's `_copy` would come back as the parent.
  const BaseLMInvoker* made = result.get();
  if (made == nullptr || typeid(*made) != typeid(*this)) {
    throw qorv_core::NotImplementedError(class_name() + " does not support copying.");
  }
  return result;
}

// The struct is made on the first use of any namespace, so an invoker that uses none allocates
// nothing for them.
BaseLMInvoker::Namespaces& BaseLMInvoker::namespaces() {
  if (!namespaces_) namespaces_.reset(new Namespaces());
  return *namespaces_;
}

// The steps depend on each other: the schema check precedes every assignment, the model id
// precedes the error extractor lookup, and the tools precede `_build_config`. The options are
// consumed, so a second call would start from default options.
void BaseLMInvoker::finish_construction() {
  Options options = std::move(options_);
  // A moved-from object has an unspecified value. Assigning a fresh one leaves `options_` known to
  // be empty, also for later copies of the invoker.
  options_ = Options{};

  // 1. Nothing is set or logged before the schema is known to be usable.
  _validate_response_schema(options.response_schema);

  // 2-3. The configuration is validated and kept even where it is not honoured.
  _warn_unhonoured_client_config(options.client_config,
                                 "client_config is not supported by %r. Ignoring client_config.");
  client_config = _client_config_record(options.client_config);

  // 4-7.
  content_policy = _build_content_policy(options.content_policy);
  // The caller's hyperparameters replace the provider's defaults as a whole; the two are not
  // merged. An empty mapping given here therefore means no defaults at all.
  default_config = options.default_hyperparameters ? std::move(*options.default_hyperparameters)
                                                   : _default_config;
  response_schema = std::move(options.response_schema);
  thinking = _normalize_thinking_config(options.thinking);

  // 8-9.
  if (options.output_analytics) {
    _logger().warning(
        "The `output_analytics` parameter is deprecated and will be removed in v0.7.0. LM "
        "invocation output metadata is always included.");
  }
  output_analytics = std::nullopt;

  // 10-11. The invoker's own copy, with its translator after the caller's.
  const qorv_core::RetryConfig built = _build_retry_config(options.retry_config);
  // Must be set before the error extractor is looked up below, since that lookup goes by
  // `_model_id.provider`.
  _model_id = std::move(options.model_id);
  _install_retry_config(built);
  _bind_persistent_client();

  // 12-13.
  error_extractor_ = exceptions::error_extractor::get_error_extractor(_model_id.provider)->make();
  _span_setter = std::make_unique<observability::LMSpanAttributeSetter>(_logger());

  // 14-17.
  input_transformers.clear();
  output_transformers.clear();
  if (options.input_transformers) {
    for (const auto& spec : *options.input_transformers) {
      input_transformers.push_back(input_transformer::InputTransformerConfig::from_config(spec));
    }
  }
  if (options.output_transformers) {
    for (const auto& spec : *options.output_transformers) {
      output_transformers.push_back(output_transformer::OutputTransformerConfig::from_config(spec));
    }
  }
  // Must follow both loops, because it detects a mix of the old and new parameters by finding the
  // new lists already filled.
  _handle_deprecated_io_transformers(options.input_transformer, options.output_transformer);

  // 18-19: the provider's `_build_config` sees every other setting.
  _build_tools(options.tools ? *options.tools : std::vector<LMTool>{});
  _build_config();
}

std::optional<std::string> BaseLMInvoker::model_name() const {
  return _model_id.name;
}

// ---- namespaces ----

ops::batch_operations::BatchOperations& BaseLMInvoker::batch() {
  Namespaces& ns = namespaces();
  // The slot is assigned only after the factory returns, so a factory that throws leaves it empty
  // and the next call tries again. An override of the factory must not return null, because the
  // result is dereferenced at once. The same holds for data_store() and file().
  if (!ns.batch) ns.batch = _make_batch();
  return *ns.batch;
}
ops::data_store_operations::DataStoreOperations& BaseLMInvoker::data_store() {
  Namespaces& ns = namespaces();
  if (!ns.data_store) ns.data_store = _make_data_store();
  return *ns.data_store;
}
ops::file_operations::FileOperations& BaseLMInvoker::file() {
  Namespaces& ns = namespaces();
  if (!ns.file) ns.file = _make_file();
  return *ns.file;
}
// prompt() is in prompt_operations.cpp, with the prompt builders (and their template checks
// on RE2) that only a program calling it needs.
std::shared_ptr<ops::prompt_operations::PromptOperations>& BaseLMInvoker::_prompt_slot() {
  // Hands out the slot itself, so the caller can test it and fill it. The pointer is null until
  // then.
  return namespaces().prompt;
}
// skill() is in skill_operations/skill_namespace.cpp: the skill namespace reads archives
// and YAML, which a program that never calls it should not load.
std::shared_ptr<ops::skill_operations::SkillOperations>& BaseLMInvoker::_skill_slot() {
  return namespaces().skill;
}

std::unique_ptr<ops::batch_operations::BatchOperations> BaseLMInvoker::_make_batch() {
  return std::make_unique<ops::batch_operations::BatchOperations>(*this);
}
std::unique_ptr<ops::data_store_operations::DataStoreOperations> BaseLMInvoker::_make_data_store() {
  return std::make_unique<ops::data_store_operations::DataStoreOperations>(*this);
}
std::unique_ptr<ops::file_operations::FileOperations> BaseLMInvoker::_make_file() {
  return ops::file_operations::FileOperations::bare(*this);
}
std::unique_ptr<ops::skill_operations::SkillOperations> BaseLMInvoker::_make_skill() {
  return nullptr;
}

// ---- tools, response schema, configuration ----

void BaseLMInvoker::set_tools(std::optional<std::vector<LMTool>> new_tools) {
  // No value and an empty vector have the same effect: both tool lists end up empty. The
  // configuration is rebuilt afterwards because a provider's `_build_config` may read the new
  // lists.
  _build_tools(new_tools ? *new_tools : std::vector<LMTool>{});
  _build_config();
}

void BaseLMInvoker::clear_tools() {
  // Goes through the virtual setter, so a provider's override of set_tools also sees a clear.
  set_tools(std::vector<LMTool>{});
}

void BaseLMInvoker::set_response_schema(
    std::optional<qorv_inference::schema::ResponseSchema> new_schema) {
  // Checked before anything is stored, so a refused schema leaves the current schema and
  // configuration as they were.
  _validate_response_schema(new_schema);
  response_schema = std::move(new_schema);
  _build_config();
}

void BaseLMInvoker::clear_response_schema() {
  // Uses the virtual setter, so an override applies here too; no value passes the schema check.
  set_response_schema(std::nullopt);
}

void BaseLMInvoker::_build_config() {
  // The assignment also takes a new stamp, which makes `_call_builtin_config()` discard what it
  // prepared from the earlier value.
  _builtin_config = Json::object();
}

// Function tools go to `tools` unchanged. The other three forms, a NativeTool, a string and a
// mapping, are all brought to a NativeTool first, so a single check covers them.
void BaseLMInvoker::_build_tools(const std::vector<LMTool>& given) {
  tools.clear();
  native_tools.clear();
  for (const auto& item : given) {
    if (const auto* tool = std::get_if<qorv_core::Tool>(&item)) {
      tools.push_back(*tool);
      continue;
    }
    NativeTool native;
    if (const auto* n = std::get_if<NativeTool>(&item)) {
      native = *n;
    } else if (const auto* text = std::get_if<std::string>(&item)) {
      // The string is wrapped as a JSON string, so the same parser serves the short form and the
      // mapping.
      native = NativeTool::from_str_or_dict(Json(*text));
    } else {
      native = NativeTool::from_str_or_dict(std::get<Json>(item));
    }
    // The supported set is empty by default, so native tools are refused unless the provider
    // filled it before finish_construction().
    if (!_supported_native_tools.contains(native.type)) {
      throw qorv_core::ValueError("Unsupported native tool type: " +
                                  qorv_core::py_repr(qorv_core::enum_text(native.type)) + ".");
    }
    native_tools.push_back(std::move(native));
  }
  std::map<std::string, qorv_core::Tool, std::less<>> dict;
  // Duplicates stay in `tools`, but the last one wins the name. For tools named a, b, a the vector
  // has three entries and the map two, with "a" leading to the third tool.
  for (const auto& tool : tools) dict.insert_or_assign(tool.name(), tool);
  _tool_dict = std::move(dict);
}

// The pointer goes into `_tool_dict` and is valid only until `_build_tools` replaces that map. The
// map's transparent comparison allows the lookup by string_view without building a string.
const qorv_core::Tool* BaseLMInvoker::_find_tool(std::string_view name) const {
  const auto it = _tool_dict.find(name);
  return it == _tool_dict.end() ? nullptr : &it->second;
}

qorv_inference::schema::ThinkingConfig BaseLMInvoker::_normalize_thinking_config(
    const ThinkingArg& value) const {
  // A ready record is taken as it is. A bool, native or JSON, sets only `enabled` and leaves the
  // other fields at their defaults.
  if (const auto* record = std::get_if<qorv_inference::schema::ThinkingConfig>(&value))
    return *record;
  if (const auto* flag = std::get_if<bool>(&value)) {
    qorv_inference::schema::ThinkingConfig out;
    out.enabled = *flag;
    return out;
  }
  const Json& j = std::get<Json>(value);
  if (j.is_object()) return qorv_inference::schema::ThinkingConfig::from_json(j);
  if (j.is_boolean()) {
    qorv_inference::schema::ThinkingConfig out;
    out.enabled = j.get<bool>();
    return out;
  }
  // Reached by JSON that is neither an object nor a boolean, including null, a number or a string.
  throw qorv_core::TypeError("`thinking` must be a bool, ThinkingConfig, or dict[str, Any].");
}

// Turns each old single parameter into a one-entry list, so later steps deal only with the lists.
// Input and output are handled separately, so the old form of one may be combined with the new
// form of the other.
void BaseLMInvoker::_handle_deprecated_io_transformers(
    const std::optional<input_transformer::InputTransformer>& input,
    const std::optional<output_transformer::OutputTransformer>& output) {
  if (spec_given(input)) {
    // At this point the list holds only what the new parameter gave. A new parameter given as an
    // empty list therefore does not conflict with the old one.
    if (!input_transformers.empty()) {
      throw qorv_core::ValueError(
          "The `input_transformers` parameter cannot be used together with the deprecated "
          "`input_transformer` parameter. Please remove the `input_transformer` parameter.");
    }
    _logger().warning(
        "The `input_transformer` parameter is deprecated and will be removed in v0.7. Please use "
        "the `input_transformers` parameter instead.");
    input_transformers.push_back(input_transformer::InputTransformerConfig::from_config(*input));
  }
  if (spec_given(output)) {
    if (!output_transformers.empty()) {
      throw qorv_core::ValueError(
          "The `output_transformers` parameter cannot be used together with the deprecated "
          "`output_transformer` parameter. Please remove the `output_transformer` parameter.");
    }
    _logger().warning(
        "The `output_transformer` parameter is deprecated and will be removed in v0.7. Please "
        "use the `output_transformers` parameter instead.");
    output_transformers.push_back(
        output_transformer::OutputTransformerConfig::from_config(*output));
  }
}

qorv_core::RetryConfig BaseLMInvoker::_build_retry_config(
    const std::optional<RetryConfigArg>& value) {
  return exceptions::build_retry_config(value);
}

std::optional<qorv_inference::schema::content_policy::ContentPolicy>
BaseLMInvoker::_build_content_policy(const std::optional<ContentPolicyArg>& value) {
  return _content_policy_of(value);
}

void BaseLMInvoker::_validate_response_schema(
    const std::optional<qorv_inference::schema::ResponseSchema>& value) {
  // Only the mapping form is checked here.
  if (!value || std::holds_alternative<qorv_inference::schema::RecordType>(*value)) return;
  const Json& mapping = std::get<Json>(*value);
  if (!mapping.is_object()) {
    throw qorv_core::ValueError(
        "Response schema must be a valid JSON schema or a valid Pydantic BaseModel class.");
  }
  // check_schema gives a message for an invalid schema and no value for a valid one.
  if (auto message = qorv_support::json_schema::check_schema(mapping)) {
    // The validator's own error stays reachable as the cause (std::rethrow_if_nested).
    try {
      // Thrown only to be caught just below. std::throw_with_nested attaches the exception being
      // handled at that moment, so it has to run inside a handler.
      throw SchemaError(*message);
    } catch (const SchemaError&) {
      std::throw_with_nested(qorv_core::ValueError("Invalid response schema: " + *message));
    }
  }
}

// ---- structured output ----

qorv_inference::schema::StructuredOutput BaseLMInvoker::_extract_structured_output(
    const Json& value) const {
  if (!value.is_object()) {
    throw qorv_core::TypeError("Expected structured_output to be a dictionary, got <class '" +
                               qorv_core::json_type_name(value) + "'>.");
  }
  // Only a record type reads the value against its definition. With a mapping schema, or with
  // none, the mapping is returned as it came and is not checked against the schema here.
  if (response_schema) {
    if (const auto* record = std::get_if<qorv_inference::schema::RecordType>(&*response_schema)) {
      return record->parse(value);
    }
  }
  return value;
}

qorv_inference::schema::StructuredOutput BaseLMInvoker::_extract_structured_output_from_text(
    std::string_view text, bool truncated) const {
  Json value;
  try {
    // Repairs what it can and throws only on text it cannot read. An answer such as a plain
    // sentence that it rejects becomes a JSON string below, and the extraction then raises its
    // TypeError.
    value = qorv_support::json::loads_lenient(text);
  } catch (const qorv_support::json::ParseError&) {
    // Beyond repair: the text itself, which the extraction refuses as not a mapping, so
    // every invoker names this fault with one cause.
    value = std::string(text);
  }
  qorv_inference::schema::StructuredOutput out = _extract_structured_output(value);
  // Comes after the extraction, so the warning is logged only for a value that was accepted. If
  // the extraction throws, its error stands alone.
  if (truncated) {
    _logger().warning(qorv_inference::schema::TRUNCATED_STRUCTURED_OUTPUT_WARNING);
  }
  return out;
}

// Optional properties lose their null alternative and their default. For {"properties": {"x":
// {"anyOf": [{"type": "integer"}, {"type": "null"}], "default": null}}} the property x becomes
// {"type": "integer"}, "required" becomes ["x"] and "additionalProperties" becomes false.
Json& BaseLMInvoker::_handle_json_schema_optional_field(Json& schema) {
  namespace K = base_lm_invoker;
  const std::string properties_key(K::Key::PROPERTIES);
  // Without "properties" the schema is returned untouched, so neither "required" nor
  // "additionalProperties" is added.
  if (!schema.contains(properties_key)) return schema;
  Json& properties = schema.at(properties_key);
  Json required = Json::array();
  for (auto& [name, property] : properties.items()) {
    required.push_back(name);
    const std::string any_of(K::Key::ANY_OF);
    if (property.contains(any_of)) {
      Json kept = Json::array();
      for (const auto& alternative : property.at(any_of)) {
        const std::string type_key(K::Key::TYPE);
        // Only an alternative whose "type" is exactly the string "null" is dropped. One whose type
        // is a list containing "null" is kept.
        if (alternative.contains(type_key) && alternative.at(type_key) == K::InputType::NULL_) {
          continue;
        }
        kept.push_back(alternative);
      }
      if (kept.size() == 1) {
        // `kept` holds copies, so removing "anyOf" does not affect the alternative merged next.
        // Its members overwrite those of the same name on the property, such as a description.
        property.erase(any_of);
        for (const auto& [key, v] : kept[0].items()) property[key] = v;
      } else {
        property[any_of] = std::move(kept);
      }
    }
    // Done for each property, whether or not it had "anyOf".
    property.erase(std::string(K::Key::DEFAULT));
  }
  // Replaces an earlier "required" list rather than adding to it. The new list names every
  // property.
  schema[std::string(K::Key::REQUIRED)] = std::move(required);
  schema[std::string(K::Key::ADDITIONAL_PROPERTIES)] = false;
  return schema;
}

qorv_core::Tool BaseLMInvoker::_create_response_schema_tool(
    const qorv_inference::schema::ResponseSchema& response_schema) {
  // Works on a copy, which is later moved into the tool, so the caller's schema stays unchanged.
  Json schema_json = std::holds_alternative<qorv_inference::schema::RecordType>(response_schema)
                         ? std::get<qorv_inference::schema::RecordType>(response_schema).json_schema
                         : std::get<Json>(response_schema);
  const std::string title_key(base_lm_invoker::Key::TITLE);
  // The object test comes first because a mapping schema may be any JSON value here, and only an
  // object can carry the title that names the tool.
  if (!schema_json.is_object() || !schema_json.contains(title_key)) {
    throw qorv_core::KeyError(qorv_core::py_repr(title_key));
  }
  const Json& title = schema_json.at(title_key);
  // A title that is not a string is used in its JSON text form, so a title of 5 gives the name
  // "5".
  const std::string name = title.is_string() ? title.get<std::string>() : title.dump();
  // The model answers through this tool; the SDK never runs it.
  return qorv_core::Tool(name, name, std::move(schema_json), [name](Json) -> qorv_core::Task<Json> {
    throw qorv_core::RuntimeError("The response schema tool " + qorv_core::py_repr(name) +
                                  " is not run by the SDK.");
    // Not reached, but it is what makes the lambda a coroutine. The error above therefore goes
    // through the returned task instead of leaving the call directly.
    co_return Json();
  });
}

bool BaseLMInvoker::_has_native_tool(qorv_inference::schema::NativeToolType tool_type) const {
  for (const auto& tool : native_tools) {
    if (tool.type == tool_type) return true;
  }
  return false;
}

// ---- formatting contract ----

Json BaseLMInvoker::_format_messages(const std::vector<qorv_inference::schema::Message>&) const {
  // The hook is pure virtual and still has a body. A concrete class must override it, and an
  // override that calls the base version gets this error.
  throw qorv_core::NotImplementedError("");
}

// Tests the alternatives one by one and passes the content to the matching hook. Providers
// override the hooks for the kinds they accept; the base versions refuse.
Json BaseLMInvoker::_parse_content(const qorv_inference::schema::MessageContent& content,
                                   const Json& kwargs) const {
  if (const auto* attachment = std::get_if<qorv_inference::schema::AttachmentPtr>(&content)) {
    // The pointer is tested before kind() is read, so a null attachment goes to
    // `_parse_attachment`, and an override of that hook has to expect null.
    if (*attachment &&
        (*attachment)->kind() == qorv_inference::schema::attachment::AttachmentKind::URL) {
      return _parse_url_attachment(*attachment);
    }
    return _parse_attachment(*attachment);
  }
  if (const auto* call = std::get_if<qorv_inference::schema::ToolCall>(&content))
    return _parse_tool_call(*call);
  if (const auto* result = std::get_if<qorv_inference::schema::ToolResult>(&content)) {
    return _parse_tool_result(*result);
  }
  if (const auto* thought = std::get_if<qorv_inference::schema::Thinking>(&content)) {
    return _parse_thinking(*thought);
  }
  return _parse_text(std::get<std::string>(content), kwargs);
}

Json BaseLMInvoker::_parse_attachment(const qorv_inference::schema::AttachmentPtr&) const {
  // No return follows, here or in the hooks below, because `_refuse_content` leaves by throwing.
  _refuse_content("Attachment");
}
Json BaseLMInvoker::_parse_url_attachment(const qorv_inference::schema::AttachmentPtr&) const {
  _refuse_content("URLAttachment");
}
Json BaseLMInvoker::_parse_tool_call(const qorv_inference::schema::ToolCall&) const {
  _refuse_content("ToolCall");
}
Json BaseLMInvoker::_parse_tool_result(const qorv_inference::schema::ToolResult&) const {
  _refuse_content("ToolResult");
}
Json BaseLMInvoker::_parse_thinking(const qorv_inference::schema::Thinking&) const {
  _refuse_content("Thinking");
}
Json BaseLMInvoker::_parse_text(const std::string&, const Json&) const {
  // The empty kind selects the wording for text, which names no content class.
  _refuse_content("");
}

// Out of line: inline, each built the input variant's move constructor in every including
// unit.
qorv_core::Task<qorv_inference::schema::LMOutput> operations::OperationsInvoker::invoke(
    qorv_inference::schema::LMInput messages) {
  // Calls the two-argument virtual overload, so the concrete invoker's pipeline runs with default
  // options.
  return invoke(std::move(messages), InvokeOptions{});
}

qorv_core::Task<qorv_inference::schema::LMOutput> BaseLMInvoker::invoke(
    qorv_inference::schema::LMInput messages) {
  // Needed although the base class has the same overload: the invoke declarations in BaseLMInvoker
  // hide the inherited ones, so a one-argument call on this type would not find it.
  return invoke(std::move(messages), InvokeOptions{});
}

}  // namespace qorv_inference::lm_invoker
