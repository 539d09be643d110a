#include "qorv_inference/invoker_core/invoker_core.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_core/string_enum.hpp"
#include "qorv_inference/client_management/persistent_client_capability.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/exceptions/error_translator.hpp"
#include "qorv_inference/observability/tracing.hpp"
#include "qorv_inference/schema/otel.hpp"
#include "qorv_support/trace/span.hpp"
#include "qorv_support/trace/tracer.hpp"

namespace qorv_inference::invoker_core {

using observability::SpanAttribute;
using qorv_core::Json;

InvokerCore::InvokerCore() = default;

InvokerCore::~InvokerCore() = default;

std::string InvokerCore::model_id() const {
  return _model_id.to_string();
}

std::string InvokerCore::model_provider() const {
  return std::string(qorv_core::enum_text(_model_id.provider));
}

std::string InvokerCore::_get_otel_provider_name() const {
  return schema::otel_provider_name(model_provider());
}

qorv_core::Logger InvokerCore::_logger() const {
  if (!logger_) logger_ = qorv_core::LoggerManager().get_logger(class_name());
  return *logger_;
}

bool InvokerCore::_has_persistent_client() const {
  return dynamic_cast<const client_management::PersistentClientCapability*>(this) != nullptr;
}

bool InvokerCore::_client_config_given(const std::optional<ClientConfigArg>& value) {
  if (!value) return false;
  if (const auto* record = std::get_if<std::shared_ptr<const schema::ClientConfig>>(&*value)) {
    return static_cast<bool>(*record);
  }
  return !std::get<Json>(*value).is_null();
}

std::shared_ptr<const schema::ClientConfig> InvokerCore::_client_config_record(
    const std::optional<ClientConfigArg>& value) {
  if (value) {
    if (const auto* record = std::get_if<std::shared_ptr<const schema::ClientConfig>>(&*value)) {
      if (*record) return *record;
    } else {
      const Json& mapping = std::get<Json>(*value);
      if (!mapping.is_null() && !(mapping.is_object() && mapping.empty())) {
        return schema::ClientConfig::from_json(mapping);
      }
    }
  }
  return schema::ClientConfig::create();
}

void InvokerCore::_warn_unhonoured_client_config(const std::optional<ClientConfigArg>& value,
                                                 std::string_view text) const {
  if (_client_config_given(value) && !_has_persistent_client()) {
    _logger().warning(std::string(text), class_name());
  }
}

std::optional<schema::content_policy::ContentPolicy> InvokerCore::_content_policy_of(
    const std::optional<ContentPolicyArg>& value) {
  if (!value) return std::nullopt;
  if (const auto* record = std::get_if<schema::content_policy::ContentPolicy>(&*value)) {
    return *record;
  }
  const Json& mapping = std::get<Json>(*value);
  if (mapping.is_null()) return std::nullopt;
  return schema::content_policy::ContentPolicy::from_mapping(mapping);
}

void InvokerCore::_install_retry_config(const qorv_core::RetryConfig& built) {
  translator_ =
      std::make_shared<const exceptions::InvokerErrorTranslator>(_model_id.provider, class_name());
  std::vector<qorv_core::ErrorTranslator> translators = built.error_translators;
  translators.emplace_back(*translator_);
  retry_config_ = built.model_copy({.error_translators = std::move(translators)});
}

void InvokerCore::_bind_persistent_client() {
  auto* capability = dynamic_cast<client_management::PersistentClientCapability*>(this);
  if (capability == nullptr) return;
  capability->client_config = client_config;
  capability->_model_id = _model_id;
}

std::string InvokerCore::_attachment_type_of(std::string top_level) {
  if (std::find(constants::DOCUMENT_MIME_TYPES.begin(), constants::DOCUMENT_MIME_TYPES.end(),
                top_level) != constants::DOCUMENT_MIME_TYPES.end()) {
    return std::string(qorv_core::enum_text(schema::AttachmentType::DOCUMENT));
  }
  return top_level;
}

std::string InvokerCore::_attachment_type_of_mime(const std::string& mime) {
  const auto slash = mime.find('/');
  if (slash == std::string::npos || mime.find('/', slash + 1) != std::string::npos) {
    throw qorv_core::ValueError("Invalid MIME type " + qorv_core::py_repr(mime) +
                                ": expected a top-level type and a subtype separated by '/'.");
  }
  return _attachment_type_of(mime.substr(0, slash));
}

std::string InvokerCore::_supported_types_text(const std::set<schema::AttachmentType>& types) {
  if (types.empty()) return "None";
  std::string out;
  for (const auto t : types) {
    if (!out.empty()) out += ", ";
    out += qorv_core::enum_text(t);
  }
  return out;
}

bool InvokerCore::_supports_type(const std::set<schema::AttachmentType>& types,
                                 std::string_view type) {
  return std::any_of(types.begin(), types.end(),
                     [type](schema::AttachmentType t) { return qorv_core::enum_text(t) == type; });
}

void InvokerCore::_refuse_content(std::string_view kind) {
  if (kind.empty()) throw qorv_core::ValueError("Text is not supported.");
  throw qorv_core::ValueError("`" + std::string(kind) + "` is not supported.");
}

std::shared_ptr<qorv_support::trace::Span> InvokerCore::_start_invoke_span(
    std::string_view operation, const qorv_support::trace::Attributes& trace_attributes,
    std::optional<bool> stream, const qorv_support::trace::SpanContext* parent) const {
  qorv_support::trace::Tracer& tracer = observability::get_tracer();
  // Untraced: the span keeps only its parent's context, so its name and attributes are not built.
  if (!tracer.records()) {
    if (parent) return qorv_support::trace::make_non_recording_span(*parent);
    // Without a parent every such span is the same and keeps nothing: one per thread serves
    // every call, so an untraced call allocates none.
    thread_local const std::shared_ptr<qorv_support::trace::Span> untraced =
        qorv_support::trace::make_non_recording_span(qorv_support::trace::SpanContext{});
    return untraced;
  }
  qorv_support::trace::SpanOptions span_options;
  span_options.kind = qorv_support::trace::SpanKind::CLIENT;
  if (parent) span_options.parent = *parent;
  span_options.attributes = trace_attributes;
  span_options.attributes.set(SpanAttribute::OPERATION_NAME, std::string(operation));
  span_options.attributes.set(SpanAttribute::PROVIDER_NAME, _get_otel_provider_name());
  if (stream) span_options.attributes.set(SpanAttribute::REQUEST_STREAM, *stream);
  const std::string name = _model_id.name.value_or("");
  if (!name.empty()) span_options.attributes.set(SpanAttribute::REQUEST_MODEL, name);
  std::string span_name(operation);
  if (!name.empty()) span_name += " " + name;
  return tracer.start_span(std::move(span_name), std::move(span_options));
}

void InvokerCore::_fail_span(qorv_support::trace::Span& span, const std::exception_ptr& failure) {
  observability::record_span_failure(span, failure);
  span.end();
  std::rethrow_exception(failure);
}

qorv_core::LoopOwner::Admission InvokerCore::_admit_caller(const boost::asio::any_io_executor& ex) {
  std::optional<qorv_core::LoopOwner::Admission> admitted = loop_owner_.try_admit(ex);
  if (!admitted) throw qorv_core::RuntimeError(qorv_core::LoopOwner::refusal(class_name()));
  return std::move(*admitted);
}

}  // namespace qorv_inference::invoker_core
