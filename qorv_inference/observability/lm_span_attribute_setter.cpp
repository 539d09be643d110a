#include "qorv_inference/observability/lm_span_attribute_setter.hpp"

#include <limits>

#include "qorv_core/async_sync.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_inference/observability/schema.hpp"
#include "qorv_inference/observability/tracing.hpp"
#include "support/json/writer.hpp"

namespace qorv_inference::observability {

namespace {

using qorv_core::Json;

// Present and not none, false, zero or an empty text or collection.
bool is_set(const Json* value) {
  if (!value || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0.0;
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  if (value->is_array() || value->is_object()) return !value->empty();
  return true;
}

const Json* entry(const Json& mapping, std::string_view key) {
  if (!mapping.is_object()) return nullptr;
  auto it = mapping.find(key);
  return it == mapping.end() ? nullptr : &*it;
}

// The span's form of a metadata value; none for a value spans cannot hold.
std::optional<support::trace::AttributeValue> scalar(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<double>(u);
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return value.get<double>();
  return std::nullopt;
}

}  // namespace

void LMSpanAttributeSetter::set_system_instructions(
    support::trace::Span& span, const LMTraceContext& trace_context,
    const std::vector<qorv_inference::schema::Message>& messages) const {
  const auto& config = trace_context.trace_config();
  const auto& instruction = trace_context.system_instruction();
  if (!config.system_instructions || !instruction || instruction->empty()) return;
  for (const auto& message : messages) {
    if (message.role == qorv_inference::schema::MessageRole::SYSTEM) return;
  }
  Json part = Json::object();
  part[std::string(schema::Key::TYPE)] = schema::OutputType::TEXT;
  part[std::string(schema::Key::CONTENT)] = *instruction;
  _set_content_attribute(span, SpanAttribute::SYSTEM_INSTRUCTIONS, config,
                         Json::array({std::move(part)}));
}

void LMSpanAttributeSetter::set_usage(support::trace::Span& span,
                                      const qorv_inference::schema::LMOutput& output) const {
  const Json* status = entry(output.metadata, SpanAttribute::USAGE_STATUS);
  if (status && *status == schema::OutputType::INVALID) {
    span.set_attribute(SpanAttribute::USAGE_STATUS, schema::OutputType::INVALID);
    const Json* reason = entry(output.metadata, SpanAttribute::USAGE_INVALID_REASON);
    if (is_set(reason)) {
      if (auto value = scalar(*reason)) span.set_attribute(SpanAttribute::USAGE_INVALID_REASON, *value);
    }
    return;
  }
  if (!output.token_usage) return;
  const auto& usage = *output.token_usage;
  span.set_attribute(SpanAttribute::USAGE_INPUT_TOKENS, usage.input_tokens);
  span.set_attribute(SpanAttribute::USAGE_OUTPUT_TOKENS, usage.output_tokens);
  if (usage.input_token_details) {
    span.set_attribute(SpanAttribute::USAGE_CACHE_READ_INPUT_TOKENS,
                       usage.input_token_details->cached_tokens);
    span.set_attribute(SpanAttribute::USAGE_CACHE_WRITE_INPUT_TOKENS,
                       usage.input_token_details->cache_write_tokens);
  }
  if (usage.output_token_details) {
    span.set_attribute(SpanAttribute::USAGE_REASONING_OUTPUT_TOKENS,
                       usage.output_token_details->thinking_tokens);
  }
}

void LMSpanAttributeSetter::set_response_metadata(
    support::trace::Span& span, const qorv_inference::schema::LMOutput& output) const {
  const Json* provider = entry(output.metadata, schema::Key::PROVIDER);
  if (is_set(provider)) {
    if (auto value = scalar(*provider)) {
      span.set_attribute(SpanAttribute::RESPONSE_PROVIDER_NAME, *value);
    }
  }
  const Json* is_byok = entry(output.metadata, schema::Key::IS_BYOK);
  if (is_byok && is_byok->is_boolean()) {
    span.set_attribute(SpanAttribute::RESPONSE_IS_BYOK, is_byok->get<bool>());
  }
}

std::string LMSpanAttributeSetter::_serialize_json(
    const qorv_core::Json& content, std::optional<std::int64_t> max_attribute_bytes) {
  std::string text = support::json::dumps_compact(content);
  if (max_attribute_bytes && static_cast<std::int64_t>(text.size()) > *max_attribute_bytes) {
    throw qorv_core::ValueError(
        "Serialized trace content exceeds the configured attribute size limit.");
  }
  return text;
}

void LMSpanAttributeSetter::_set_content_attribute(support::trace::Span& span,
                                                   std::string_view attribute,
                                                   const LMTraceContentConfig& config,
                                                   const qorv_core::Json& content) const {
  if (content.empty()) return;
  try {
    span.set_attribute(attribute, _serialize_json(content, config.max_attribute_bytes));
  } catch (const std::exception&) {
    // Cancellation is no content failure: it ends the call.
    if (qorv_core::is_cancellation(std::current_exception())) throw;
    _logger.exception("Failed to serialize optional LM trace content for " +
                      std::string(attribute) + ".");
  }
}

}  // namespace qorv_inference::observability
