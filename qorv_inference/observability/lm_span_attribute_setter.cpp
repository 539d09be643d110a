#include "qorv_inference/observability/lm_span_attribute_setter.hpp"

#include "qorv_core/async_sync.hpp"
#include "qorv_core/exceptions.hpp"
#include "support/json/writer.hpp"

namespace qorv_inference::observability {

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
