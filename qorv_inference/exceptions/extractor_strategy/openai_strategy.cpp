/*
 * Classifies OpenAI-style errors from four kinds of evidence: exception type name, provider error
 * code, message wording and HTTP status. The `code` field serves two of them: a value that
 * converts to a status number goes to the status side, other values to the detail side. The
 * exception is `insufficient_quota` with throttle wording, which is withheld so that the message
 * patterns can class it as a rate limit and not as a billing error. Tables and compiled patterns
 * are built on first use and shared by all instances.
 */
#include "qorv_inference/exceptions/extractor_strategy/openai_strategy.hpp"

#include "qorv_core/py_regex.hpp"
#include "qorv_inference/utils/openai.hpp"

namespace qorv_inference::exceptions::extractor_strategy {

using qorv_core::Json;

// In the client library APITimeoutError derives from APIConnectionError, so the timeout has its
// own row, ahead of its parent's. A conflict is classed as overload here, unlike the gRPC table,
// which uses ProviderConflictError.
const TextErrorTable& OPENAI_EXCEPTION_MAPPING() {
  static const TextErrorTable table = {
      {"openai.AuthenticationError", error_class<ProviderAuthError>()},
      {"openai.BadRequestError", error_class<ProviderInvalidArgsError>()},
      {"openai.ConflictError", error_class<ProviderOverloadedError>()},
      {"openai.ContentFilterFinishReasonError", error_class<ProviderInvalidArgsError>()},
      {"openai.InternalServerError", error_class<ProviderInternalError>()},
      {"openai.NotFoundError", error_class<ModelNotFoundError>()},
      {"openai.PermissionDeniedError", error_class<ProviderAuthError>()},
      {"openai.RateLimitError", error_class<ProviderRateLimitError>()},
      {"openai.UnprocessableEntityError", error_class<ProviderInvalidArgsError>()},
      {"openai.APITimeoutError", error_class<APITimeoutError>()},
      {"openai.APIConnectionError", error_class<APIConnectionError>()},
  };
  return table;
}

// `no_organization` is built through a factory function of its own, where the other rows simply
// name a class.
const TextErrorTable& OPENAI_RESPONSE_DETAIL_MAPPING() {
  static const TextErrorTable table = {
      {"context_length_exceeded", error_class<ContextOverflowError>()},
      {"insufficient_quota", error_class<ProviderBillingError>()},
      {"model_not_found", error_class<ModelNotFoundError>()},
      {"no_organization", error_factory<ProviderAuthError, no_organization<ProviderAuthError>>()},
      {"rate_limit_exceeded", error_class<ProviderRateLimitError>()},
      // The API's code (Responses) or type (Chat Completions) of a failure on its side, also
      // when it arrives inside a stream.
      {"server_error", error_class<ProviderInternalError>()},
  };
  return table;
}

// Rows overlap, so keep specific ones ahead of general ones. "You exceeded your current quota,
// please check your plan and billing details" fits a billing row and also the later
// `exceeded.*quota` row, which means a rate limit. The negative lookahead in the `Requested ...
// max ...` row keeps throttles out of context overflow: "Requested 9000 tokens, max 8000 tokens"
// passes, but the same text followed by "per minute" does not.
const TextErrorTable& OPENAI_MESSAGE_PATTERN_MAPPING() {
  static const TextErrorTable table = {
      {R"((?i).*(invalid|incorrect|missing|expired|revoked).*api[\s_-]*key.*)",
       error_class<ProviderAuthError>()},
      {R"((?i).*(unauthorized|unauthenticated|could\s*not\s*authenticate|authentication\s*(fail(ed|ure)?|required)).*)",
       error_class<ProviderAuthError>()},
      {R"((?i).*access\s*token.*(missing|invalid|expired|incorrect\s*audience).*)",
       error_class<ProviderAuthError>()},
      {R"((?i).*maximum\s+context\s+length\s+is\s+\d+\s+tokens.*)",
       error_class<ContextOverflowError>()},
      {R"((?i).*maximum\s+context\s+length.*requested.*tokens.*)",
       error_class<ContextOverflowError>()},
      {R"((?i).*billing hard limit has been reached.*)", error_class<ProviderBillingError>()},
      {R"((?i).*exceeded your current quota.*plan and billing details.*)",
       error_class<ProviderBillingError>()},
      {R"((?i).*\benforced spend limit\b.*)", error_class<ProviderBillingError>()},
      {R"((?i).*\bspend (?:limit|cap)\b.*\b(?:reached|exceeded)\b.*)",
       error_class<ProviderBillingError>()},
      {R"((?i).*\binsufficient balance\b.*)", error_class<ProviderBillingError>()},
      {R"((?i).*\binsufficient credits\b.*)", error_class<ProviderBillingError>()},
      {R"((?i)(?=.*rate\s*limit)(?=.*\b(reached|exceeded|limited)\b).*)",
       error_class<ProviderRateLimitError>()},
      {R"((?i).*rate\s*limit.*not\s*set.*)", error_class<ProviderInvalidArgsError>()},
      {R"((?i).*exceeded.*(current )?quota.*)", error_class<ProviderRateLimitError>()},
      {R"((?i)(?=.*\b(?:usage|account)\b)(?=.*\blimit\b)(?=.*\b(?:rate|quota|tier|billing|organization)\b).*)",
       error_class<ProviderRateLimitError>()},
      {R"((?i).*\brate[\s_-]*limit(ed|ing)?\b.*)", error_class<ProviderRateLimitError>()},
      {R"((?i).*token.*(per\s*min(ute)?|tpm)\b.*)", error_class<ProviderRateLimitError>()},
      {R"((?i).*\b(context(?:\s+window)?|input|request|prompt)\b.*\b(exceed(?:s|ed)?|too\s*(?:long|large)|overflow|limit(?:ed)?|reached.*limit)\b.*)",
       error_class<ContextOverflowError>()},
      {R"((?i)(?!.*\b(per\s*minute|tokens\s*per\s*min|tpm)\b).*(Requested\s+(?P<requested>\d+)\s+tokens.*?max\s+(?P<max>\d+)\s+tokens).*)",
       error_class<ContextOverflowError>()},
      {R"((?i).*no\s+healthy\s+upstream.*)", error_class<ProviderInternalError>()},
  };
  return table;
}

const TextErrorTable& OpenAIExtractionStrategy::exception_mapping() const {
  static const TextErrorTable table = OPENAI_EXCEPTION_MAPPING();
  return table;
}
const TextErrorTable& OpenAIExtractionStrategy::response_detail_mapping() const {
  static const TextErrorTable table = OPENAI_RESPONSE_DETAIL_MAPPING();
  return table;
}
const PatternTable& OpenAIExtractionStrategy::message_pattern_mapping() const {
  static const PatternTable table(OPENAI_MESSAGE_PATTERN_MAPPING());
  return table;
}

std::optional<Json> OpenAIExtractionStrategy::_extract_response_detail(
    const RawError& error) const {
  if (!error.code) return std::nullopt;
  const Json& code = *error.code;
  // The type test must come first, because get_ref throws on a JSON value that is not a string.
  // With the message "Limit 30000 tokens per min" the code is dropped here; with other wording it
  // stays and maps to ProviderBillingError.
  if (code.is_string() && code.get_ref<const std::string&>() == "insufficient_quota" &&
      _matches_transient_throttle_prose(error)) {
    return std::nullopt;
  }
  // A code such as 429 is a status, which _extract_status_code reads, so it must not also be
  // offered as a detail.
  if (utils::coerce_openai_status_code(code)) return std::nullopt;
  return some(code);
}

bool OpenAIExtractionStrategy::_matches_transient_throttle_prose(const RawError& error) const {
  // Compiled once, on the first call, and reused for later errors.
  static const std::vector<qorv_core::PyRegex> patterns = [] {
    std::vector<qorv_core::PyRegex> out;
    for (auto p : OPENAI_TRANSIENT_THROTTLE_PROSE_PATTERNS) out.emplace_back(p);
    return out;
  }();
  const std::string message = _extract_message(error);
  for (const auto& p : patterns) {
    // A pattern that throws ends the search without trying the rest. The caller then keeps
    // `insufficient_quota` as the detail, so the error stays a billing one.
    try {
      if (p.match(message)) return true;
    } catch (const std::exception&) {
      return false;  // over the match limit: not recognisably a throttle
    }
  }
  return false;
}

utils::HeaderPairs OpenAIExtractionStrategy::_extract_headers(const RawError& error) const {
  return detail::response_headers(error);
}

std::optional<Json> OpenAIExtractionStrategy::_extract_status_code(const RawError& error) const {
  if (error.status_code) {
    const auto status = utils::coerce_openai_status_code(*error.status_code);
    // A zero or unconvertible `status_code` is no answer, so `code` gets its turn: `status_code` 0
    // with `code` 429 gives 429.
    if (status && *status != 0) return Json(*status);
  }
  if (!error.code) return std::nullopt;
  const auto code = utils::coerce_openai_status_code(*error.code);
  if (!code) return std::nullopt;
  return Json(*code);
}

}  // namespace qorv_inference::exceptions::extractor_strategy
