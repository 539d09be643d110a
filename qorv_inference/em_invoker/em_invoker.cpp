// Construction, identity, builders and the base hooks of BaseEMInvoker.
#include "qorv_inference/em_invoker/em_invoker.hpp"

#include "qorv_core/exceptions.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/em_invoker/vector_fuser/build_vector_fuser.hpp"
#include "qorv_inference/schema/otel.hpp"

namespace qorv_inference::em_invoker {

using qorv_core::Json;

BaseEMInvoker::BaseEMInvoker(Options options) : options_(std::move(options)) {}

BaseEMInvoker::~BaseEMInvoker() = default;

void BaseEMInvoker::finish_construction() {
  Options options = std::move(options_);
  options_ = Options{};

  // 1. An empty mapping counts as none: the object then holds a new one.
  if (options.default_hyperparameters && options.default_hyperparameters->is_object() &&
      !options.default_hyperparameters->empty()) {
    default_hyperparameters = std::move(*options.default_hyperparameters);
  } else if (options.default_hyperparameters && !options.default_hyperparameters->is_null() &&
             !options.default_hyperparameters->is_object()) {
    throw qorv_core::TypeError("default_hyperparameters must be a mapping, not " +
                               qorv_core::json_type_name(*options.default_hyperparameters));
  } else {
    default_hyperparameters = Json::object();
  }
  // 2-5.
  const qorv_core::RetryConfig built = _build_retry_config(options.retry_config);
  truncation_config = _build_truncation_config(options.truncation_config);
  vector_fuser = _build_vector_fuser(options.vector_fuser);
  content_policy = _build_content_policy(options.content_policy);
  // 6-7.
  _model_id = std::move(options.model_id);
  // 8-9. The configuration is validated and kept even where it is not honoured.
  std::shared_ptr<const schema::ClientConfig> config;
  if (options.client_config) {
    if (!_has_persistent_client()) {
      _logger().warning("client_config is not supported by %r. Ignoring client_config.",
                        class_name());
    }
    if (const auto* record =
            std::get_if<std::shared_ptr<const schema::ClientConfig>>(&*options.client_config)) {
      config = *record;
    } else {
      const Json& mapping = std::get<Json>(*options.client_config);
      if (!mapping.is_null() && !(mapping.is_object() && mapping.empty())) {
        config = schema::ClientConfig::from_json(mapping);
      }
    }
  }
  client_config = config ? config : schema::ClientConfig::create();
  // 10-12. The invoker's own copy, with its translator after the caller's.
  translator_.emplace(_model_id.provider, class_name());
  std::vector<qorv_core::ErrorTranslator> translators = built.error_translators;
  translators.emplace_back(*translator_);
  retry_config_ = built.model_copy({.error_translators = std::move(translators)});
}

qorv_core::Logger BaseEMInvoker::_logger() const {
  if (!logger_) logger_ = qorv_core::LoggerManager().get_logger(class_name());
  return *logger_;
}

std::string BaseEMInvoker::model_id() const { return _model_id.to_string(); }

std::string BaseEMInvoker::model_provider() const {
  return std::string(qorv_core::enum_text(_model_id.provider));
}

std::string BaseEMInvoker::model_name() const { return _model_id.name.value_or(""); }

qorv_core::RetryConfig BaseEMInvoker::_build_retry_config(
    const std::optional<RetryConfigArg>& value) const {
  return exceptions::build_retry_config(value);
}

std::optional<schema::TruncationConfig> BaseEMInvoker::_build_truncation_config(
    const std::optional<TruncationConfigArg>& value) const {
  if (!value) return std::nullopt;
  if (const auto* record = std::get_if<schema::TruncationConfig>(&*value)) {
    record->validate();
    return *record;
  }
  const Json& mapping = std::get<Json>(*value);
  if (mapping.is_null()) return std::nullopt;
  return schema::TruncationConfig::from_json(mapping);
}

std::shared_ptr<vector_fuser::BaseVectorFuser> BaseEMInvoker::_build_vector_fuser(
    const std::optional<VectorFuserArg>& value) const {
  if (!value) return nullptr;
  if (const auto* fuser = std::get_if<std::shared_ptr<vector_fuser::BaseVectorFuser>>(&*value)) {
    return *fuser;
  }
  if (const auto* type = std::get_if<schema::VectorFuserType>(&*value)) {
    return vector_fuser::build_vector_fuser(*type);
  }
  if (const auto* text = std::get_if<std::string>(&*value)) {
    return vector_fuser::build_vector_fuser(*text);
  }
  const Json& mapping = std::get<Json>(*value);
  if (mapping.is_null()) return nullptr;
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
  const Json type = *it;
  kwargs.erase(it);
  if (!type.is_string()) {
    throw qorv_core::ValueError("Invalid vector fuser type: " + qorv_core::py_repr(type) +
                                ". Valid options: {<VectorFuserType.AVERAGE: 'average'>, "
                                "<VectorFuserType.SUM: 'sum'>}");
  }
  return vector_fuser::build_vector_fuser(type.get<std::string>(), kwargs);
}

std::optional<schema::content_policy::ContentPolicy> BaseEMInvoker::_build_content_policy(
    const std::optional<ContentPolicyArg>& value) const {
  if (!value) return std::nullopt;
  if (const auto* record = std::get_if<schema::content_policy::ContentPolicy>(&*value)) {
    return *record;
  }
  const Json& mapping = std::get<Json>(*value);
  if (mapping.is_null()) return std::nullopt;
  return schema::content_policy::ContentPolicy::from_mapping(mapping);
}

Json BaseEMInvoker::_format_hyperparameters(Json hyperparameters, bool) const {
  return hyperparameters;
}

EMRequestContent BaseEMInvoker::_format_content(std::vector<schema::EMContent> content) const {
  return content;
}

std::string BaseEMInvoker::_get_otel_provider_name() const {
  return schema::otel_provider_name(_model_id.provider);
}

Json BaseEMInvoker::_parse_content(const schema::EMContentPart& content) const {
  if (const auto* attachment = std::get_if<schema::AttachmentPtr>(&content)) {
    if (*attachment && (*attachment)->kind() == schema::attachment::AttachmentKind::URL) {
      return _parse_url_attachment(*attachment);
    }
    return _parse_attachment(*attachment);
  }
  return _parse_text(std::get<std::string>(content));
}

Json BaseEMInvoker::_parse_url_attachment(const schema::AttachmentPtr&) const {
  throw qorv_core::ValueError("`URLAttachment` is not supported.");
}

Json BaseEMInvoker::_parse_attachment(const schema::AttachmentPtr&) const {
  throw qorv_core::ValueError("`Attachment` is not supported.");
}

Json BaseEMInvoker::_parse_text(const std::string&) const {
  throw qorv_core::ValueError("Text is not supported.");
}

qorv_core::Task<void> BaseEMInvoker::release_resources() { co_return; }

}  // namespace qorv_inference::em_invoker
