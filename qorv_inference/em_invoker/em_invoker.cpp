// Construction, identity, builders and the base hooks of BaseEMInvoker.
#include "qorv_inference/em_invoker/em_invoker.hpp"

#include "qorv_core/exceptions.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/em_invoker/vector_fuser/build_vector_fuser.hpp"
#include "qorv_inference/exceptions/error_translator.hpp"
#include "qorv_inference/schema/otel.hpp"

namespace qorv_inference::em_invoker {

using qorv_core::Json;

// The constructor only stores the options; finish_construction turns them into settings through
// the virtual _build_* methods. The steps cannot run here, because a virtual call made while the
// base is being constructed would not reach a provider's override. The builders accept several
// forms of one setting, such as a record, a mapping or a name, and reduce them to one. The parse
// hooks refuse their content until a provider overrides them, and the short invoke overloads
// forward to the three-argument ones.
BaseEMInvoker::BaseEMInvoker(Options options) : options_(std::move(options)) {}

BaseEMInvoker::~BaseEMInvoker() = default;

void BaseEMInvoker::finish_construction() {
  // The options are moved out and the member is reset, so the object does not hold a second set of
  // settings beside the resolved ones. A second call would therefore start from default options
  // and overwrite what the first one set.
  Options options = std::move(options_);
  options_ = Options{};

  // 1. An empty mapping counts as none: the object then holds a new one.
  if (options.default_hyperparameters && options.default_hyperparameters->is_object() &&
      !options.default_hyperparameters->empty()) {
    default_hyperparameters = std::move(*options.default_hyperparameters);
  } else if (options.default_hyperparameters && !options.default_hyperparameters->is_null() &&
             !options.default_hyperparameters->is_object()) {
    // A list, number or string ends construction here; JSON null does not and takes the branch
    // below, like an absent value.
    throw qorv_core::TypeError("default_hyperparameters must be a mapping, not " +
                               qorv_core::json_type_name(*options.default_hyperparameters));
  } else {
    default_hyperparameters = Json::object();
  }
  // 2-5.
  const qorv_core::RetryConfig built = _build_retry_config(options.retry_config);
  // The builders run before the retry configuration is installed and the client bound, so a
  // setting rejected here stops construction before either step.
  truncation_config = _build_truncation_config(options.truncation_config);
  vector_fuser = _build_vector_fuser(options.vector_fuser);
  content_policy = _build_content_policy(options.content_policy);
  // 6-7.
  _model_id = std::move(options.model_id);
  // 8-9. The configuration is validated and kept even where it is not honoured.
  _warn_unhonoured_client_config(options.client_config,
                                 "client_config is not supported by %r. Ignoring client_config.");
  client_config = _client_config_record(options.client_config);
  // 10-12. The invoker's own copy, with its translator after the caller's.
  _install_retry_config(built);
  _bind_persistent_client();
}

std::string BaseEMInvoker::model_name() const {
  return _model_id.name.value_or("");
}

qorv_core::RetryConfig BaseEMInvoker::_build_retry_config(
    const std::optional<RetryConfigArg>& value) const {
  return exceptions::build_retry_config(value);
}

std::optional<qorv_inference::schema::TruncationConfig> BaseEMInvoker::_build_truncation_config(
    const std::optional<TruncationConfigArg>& value) const {
  if (!value) return std::nullopt;
  if (const auto* record = std::get_if<qorv_inference::schema::TruncationConfig>(&*value)) {
    // A ready-made record has not passed through from_json, so it is validated here before it is
    // copied.
    record->validate();
    return *record;
  }
  const Json& mapping = std::get<Json>(*value);
  // JSON null means the same as leaving the option out, so null inside a configuration mapping
  // switches truncation off.
  if (mapping.is_null()) return std::nullopt;
  return qorv_inference::schema::TruncationConfig::from_json(mapping);
}

std::shared_ptr<vector_fuser::BaseVectorFuser> BaseEMInvoker::_build_vector_fuser(
    const std::optional<VectorFuserArg>& value) const {
  if (!value) return nullptr;
  if (const auto* fuser = std::get_if<std::shared_ptr<vector_fuser::BaseVectorFuser>>(&*value)) {
    // The caller's fuser is shared, not cloned, and a null pointer gives the same result as no
    // fuser.
    return *fuser;
  }
  if (const auto* type = std::get_if<qorv_inference::schema::VectorFuserType>(&*value)) {
    return vector_fuser::build_vector_fuser(*type);
  }
  if (const auto* text = std::get_if<std::string>(&*value)) {
    return vector_fuser::build_vector_fuser(*text);
  }
  const Json& mapping = std::get<Json>(*value);
  if (mapping.is_null()) return nullptr;
  // A JSON string is treated like a plain one: "sum" written in JSON takes the same path as
  // std::string("sum").
  if (mapping.is_string()) return vector_fuser::build_vector_fuser(mapping.get<std::string>());
  if (!mapping.is_object()) {
    throw qorv_core::ValueError("Invalid vector fuser type: " + qorv_core::py_repr(mapping) +
                                ". Valid options: {<VectorFuserType.AVERAGE: 'average'>, "
                                "<VectorFuserType.SUM: 'sum'>}");
  }
  // The caller's mapping keeps its "type".
  Json kwargs = mapping;
  const auto it = kwargs.find("type");
  if (it == kwargs.end()) {
    throw qorv_core::ValueError("Missing the 'type' key in the vector fuser configuration.");
  }
  // The value is copied before the erase, which destroys the element and invalidates the iterator.
  const Json type = *it;
  kwargs.erase(it);
  if (!type.is_string()) {
    throw qorv_core::ValueError("Invalid vector fuser type: " + qorv_core::py_repr(type) +
                                ". Valid options: {<VectorFuserType.AVERAGE: 'average'>, "
                                "<VectorFuserType.SUM: 'sum'>}");
  }
  // The other keys travel on as arguments: {"type": "average", "k": 1} becomes
  // build_vector_fuser("average", {"k": 1}).
  return vector_fuser::build_vector_fuser(type.get<std::string>(), kwargs);
}

std::optional<qorv_inference::schema::content_policy::ContentPolicy>
BaseEMInvoker::_build_content_policy(const std::optional<ContentPolicyArg>& value) const {
  return _content_policy_of(value);
}

Json BaseEMInvoker::_format_hyperparameters(Json hyperparameters, bool) const {
  return hyperparameters;
}

EMRequestContent BaseEMInvoker::_format_content(
    std::vector<qorv_inference::schema::EMContent> content) const {
  return content;
}

Json BaseEMInvoker::_parse_content(const qorv_inference::schema::EMContentPart& content) const {
  if (const auto* attachment = std::get_if<qorv_inference::schema::AttachmentPtr>(&content)) {
    // The null test must come first, since kind() is called through the pointer. A null attachment
    // falls through to _parse_attachment, so an override there can receive one unless the content
    // was validated before.
    if (*attachment &&
        (*attachment)->kind() == qorv_inference::schema::attachment::AttachmentKind::URL) {
      return _parse_url_attachment(*attachment);
    }
    return _parse_attachment(*attachment);
  }
  return _parse_text(std::get<std::string>(content));
}

Json BaseEMInvoker::_parse_url_attachment(const qorv_inference::schema::AttachmentPtr&) const {
  // There is no return statement although a Json is promised: _refuse_content leaves by throwing.
  // The two hooks below rely on this as well.
  _refuse_content("URLAttachment");
}

Json BaseEMInvoker::_parse_attachment(const qorv_inference::schema::AttachmentPtr&) const {
  _refuse_content("Attachment");
}

Json BaseEMInvoker::_parse_text(const std::string&) const {
  _refuse_content("");
}

// Out of line: inline, each moves its content into the full overload, which built the
// content variant's move constructor in every including unit.
qorv_core::Task<qorv_inference::schema::Vector> BaseEMInvoker::invoke(
    qorv_inference::schema::EMContent content) {
  // Passing all three arguments selects the full overload; fewer would pick a short one again.
  // This is a plain function, not a coroutine: it hands back the full overload's task, whose
  // by-value parameter has already taken over the content.
  return invoke(std::move(content), std::nullopt, std::nullopt);
}

qorv_core::Task<qorv_inference::schema::Vector> BaseEMInvoker::invoke(
    qorv_inference::schema::EMContent content, std::optional<qorv_core::Json> hyperparameters) {
  return invoke(std::move(content), std::move(hyperparameters), std::nullopt);
}

qorv_core::Task<std::vector<qorv_inference::schema::Vector>> BaseEMInvoker::invoke(
    std::vector<qorv_inference::schema::EMContent> content) {
  return invoke(std::move(content), std::nullopt, std::nullopt);
}

qorv_core::Task<std::vector<qorv_inference::schema::Vector>> BaseEMInvoker::invoke(
    std::vector<qorv_inference::schema::EMContent> content,
    std::optional<qorv_core::Json> hyperparameters) {
  return invoke(std::move(content), std::move(hyperparameters), std::nullopt);
}

}  // namespace qorv_inference::em_invoker
