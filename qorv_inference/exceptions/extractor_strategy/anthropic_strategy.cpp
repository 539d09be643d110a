/*
 * Supplies the lookup tables and raw-error readers that turn Anthropic client failures into
 * invoker errors. The base class runs the stages and calls these overrides: the body's error type
 * is tried first, then the message patterns, the status code and last the exception's type name.
 * The headers are read only for the retry wait.
 */
#include "qorv_inference/exceptions/extractor_strategy/anthropic_strategy.hpp"

namespace qorv_inference::exceptions::extractor_strategy {

const TextErrorTable& ANTHROPIC_EXCEPTION_MAPPING() {
  static const TextErrorTable table = {
      {"anthropic.AnthropicError", error_class<ModelNotFoundError>()},
      {"anthropic.AuthenticationError", error_class<ProviderAuthError>()},
      {"anthropic.BadRequestError", error_class<ProviderInvalidArgsError>()},
      {"anthropic.InternalServerError", error_class<ProviderInternalError>()},
      {"anthropic.NotFoundError", error_class<ModelNotFoundError>()},
      {"anthropic.RateLimitError", error_class<ProviderRateLimitError>()},
      {"anthropic.ServiceUnavailableError", error_class<ProviderOverloadedError>()},
      {"anthropic.UnprocessableEntityError", error_class<ProviderInvalidArgsError>()},
      // The client's transport failures, a stream cut before its end among them.
      {"anthropic.APITimeoutError", error_class<APITimeoutError>()},
      {"anthropic.APIConnectionError", error_class<APIConnectionError>()},
  };
  return table;
}

// Tried before the status code, so a 400 saying "prompt is too long: 210000 tokens > 200000
// maximum" becomes ContextOverflowError instead of ProviderInvalidArgsError.
const TextErrorTable& ANTHROPIC_MESSAGE_PATTERN_MAPPING() {
  static const TextErrorTable table = {
      {R"(.*prompt\s+is\s+too\s+long.*\d+\s+tokens\s*>\s*\d+\s+maximum.*)",
       error_class<ContextOverflowError>()},
      {R"(.*credit balance is too low.*)", error_class<ProviderBillingError>()},
  };
  return table;
}

// Lists only some error types. Another one, such as "rate_limit_error", finds no row here and is
// left to the later stages.
const TextErrorTable& ANTHROPIC_RESPONSE_DETAIL_MAPPING() {
  static const TextErrorTable table = {
      {"overloaded_error", error_class<ProviderOverloadedError>()},
      {"api_error", error_class<ProviderInternalError>()},
  };
  return table;
}

const TextErrorTable& AnthropicExtractionStrategy::exception_mapping() const {
  static const TextErrorTable table = ANTHROPIC_EXCEPTION_MAPPING();
  return table;
}
const PatternTable& AnthropicExtractionStrategy::message_pattern_mapping() const {
  // Compiles the patterns once, on the first call; later calls share the same table.
  static const PatternTable table(ANTHROPIC_MESSAGE_PATTERN_MAPPING());
  return table;
}
const TextErrorTable& AnthropicExtractionStrategy::response_detail_mapping() const {
  static const TextErrorTable table = ANTHROPIC_RESPONSE_DETAIL_MAPPING();
  return table;
}

std::optional<qorv_core::Json> AnthropicExtractionStrategy::_extract_response_detail(
    const RawError& error) const {
  // Each missing or misshapen level gives no value, so a body that is plain text or has no "error"
  // object passes the decision to the next stage.
  if (!error.body || !error.body->is_object()) return std::nullopt;
  const auto it = error.body->find("error");
  if (it == error.body->end() || !it->is_object()) return std::nullopt;
  const auto type = it->find("type");
  if (type == it->end()) return std::nullopt;
  return some(*type);
}

utils::HeaderPairs AnthropicExtractionStrategy::_extract_headers(const RawError& error) const {
  return detail::response_headers(error);
}

// Serves two callers: the status stage, and _apply_retry_after, which adds no wait when this gives
// no value.
std::optional<qorv_core::Json> AnthropicExtractionStrategy::_extract_status_code(
    const RawError& error) const {
  return error.status_code;
}

}  // namespace qorv_inference::exceptions::extractor_strategy
