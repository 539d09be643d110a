/*
 * Sorts TwelveLabs and Voyage AI client errors into invoker error classes, with one table of
 * exception names and one of message patterns for each provider. The two strategies share no rows
 * and differ only in their tables; the resolution itself is inherited. Each override holds a
 * static copy of its provider's table, built on first call, so references handed out stay valid
 * until the program ends.
 */
#include "qorv_inference/exceptions/extractor_strategy/embedding_strategies.hpp"

namespace qorv_inference::exceptions::extractor_strategy {

// The general "twelvelabs.APIError" row cannot shadow the specific ones, because keys are compared
// whole. A not-found error is reported as ModelNotFoundError.
const TextErrorTable& TWELVELABS_EXCEPTION_MAPPING() {
  static const TextErrorTable table = {
      {"twelvelabs.APIConnectionError", error_class<APIConnectionError>()},
      {"twelvelabs.APIError", error_class<ProviderInternalError>()},
      {"twelvelabs.APITimeoutError", error_class<APITimeoutError>()},
      {"twelvelabs.AuthenticationError", error_class<ProviderAuthError>()},
      {"twelvelabs.BadRequestError", error_class<ProviderInvalidArgsError>()},
      {"twelvelabs.ConflictError", error_class<ProviderInvalidArgsError>()},
      {"twelvelabs.InternalServerError", error_class<ProviderInternalError>()},
      {"twelvelabs.NotFoundError", error_class<ModelNotFoundError>()},
      {"twelvelabs.PermissionDeniedError", error_class<ProviderAuthError>()},
      {"twelvelabs.RateLimitError", error_class<ProviderRateLimitError>()},
      {"twelvelabs.UnprocessableEntityError", error_class<ProviderInvalidArgsError>()},
  };
  return table;
}

// The second row catches limits worded as a requirement: "text token length must be less than 500"
// contains none of the first row's phrases, yet still means ContextOverflowError. Its three parts
// must appear in that order.
const TextErrorTable& TWELVELABS_MESSAGE_PATTERN_MAPPING() {
  static const TextErrorTable table = {
      {R"(.*(too\s+long|exceeds?\s+.*length|maximum.*tokens?).*)",
       error_class<ContextOverflowError>()},
      {R"(.*(text|input).*(token\s+length).*(less\s+than).*)", error_class<ContextOverflowError>()},
  };
  return table;
}

// TryAgain shares ProviderRateLimitError with RateLimitError. ServiceUnavailableError becomes
// ProviderOverloadedError, while ServerError and the general APIError become
// ProviderInternalError.
const TextErrorTable& VOYAGE_EXCEPTION_MAPPING() {
  static const TextErrorTable table = {
      {"voyageai.error.APIConnectionError", error_class<APIConnectionError>()},
      {"voyageai.error.APIError", error_class<ProviderInternalError>()},
      {"voyageai.error.AuthenticationError", error_class<ProviderAuthError>()},
      {"voyageai.error.InvalidRequestError", error_class<ProviderInvalidArgsError>()},
      {"voyageai.error.MalformedRequestError", error_class<ProviderInvalidArgsError>()},
      {"voyageai.error.RateLimitError", error_class<ProviderRateLimitError>()},
      {"voyageai.error.ServerError", error_class<ProviderInternalError>()},
      {"voyageai.error.ServiceUnavailableError", error_class<ProviderOverloadedError>()},
      {"voyageai.error.Timeout", error_class<APITimeoutError>()},
      {"voyageai.error.TryAgain", error_class<ProviderRateLimitError>()},
  };
  return table;
}

// "exceeds the token limit" and "maximum of 100 tokens" both match. In the last two alternatives
// the word token must come after exceeds or maximum, on the same line, because "." does not cross
// a line break.
const TextErrorTable& VOYAGE_MESSAGE_PATTERN_MAPPING() {
  static const TextErrorTable table = {
      {R"(.*(too\s+long|exceeds?\s+.*token|maximum.*token).*)",
       error_class<ContextOverflowError>()},
  };
  return table;
}

const TextErrorTable& TwelveLabsExtractionStrategy::exception_mapping() const {
  static const TextErrorTable table = TWELVELABS_EXCEPTION_MAPPING();
  return table;
}
// Compiles the rows once, on the first call. Later calls share the same read-only table.
const PatternTable& TwelveLabsExtractionStrategy::message_pattern_mapping() const {
  static const PatternTable table(TWELVELABS_MESSAGE_PATTERN_MAPPING());
  return table;
}
const TextErrorTable& VoyageExtractionStrategy::exception_mapping() const {
  static const TextErrorTable table = VOYAGE_EXCEPTION_MAPPING();
  return table;
}
const PatternTable& VoyageExtractionStrategy::message_pattern_mapping() const {
  static const PatternTable table(VOYAGE_MESSAGE_PATTERN_MAPPING());
  return table;
}

}  // namespace qorv_inference::exceptions::extractor_strategy
