/*
 * Sorts Google Gen AI client errors into invoker error classes by message, status and exception
 * name. The status comes from the error's own code, while headers come from its response, so the
 * two can be present independently. The status table starts from the shared default and changes
 * one entry, so edits to the default carry over. Tables are static, built on first use, and never
 * change afterwards.
 */
#include "qorv_inference/exceptions/extractor_strategy/google_strategy.hpp"

namespace qorv_inference::exceptions::extractor_strategy {

// GatewayTimeout and DeadlineExceeded both become APITimeoutError, in line with the 504 row of the
// status table.
const TextErrorTable& GOOGLE_EXCEPTION_MAPPING() {
  static const TextErrorTable table = {
      {"google.genai.errors.Aborted", error_class<ProviderInvalidArgsError>()},
      {"google.genai.errors.AlreadyExists", error_class<ProviderInvalidArgsError>()},
      {"google.genai.errors.BadGateway", error_class<ProviderInternalError>()},
      {"google.genai.errors.DataLoss", error_class<ProviderInternalError>()},
      {"google.genai.errors.DeadlineExceeded", error_class<APITimeoutError>()},
      {"google.genai.errors.FailedPrecondition", error_class<ProviderInvalidArgsError>()},
      {"google.genai.errors.Forbidden", error_class<ProviderAuthError>()},
      {"google.genai.errors.GatewayTimeout", error_class<APITimeoutError>()},
      {"google.genai.errors.InternalServerError", error_class<ProviderInternalError>()},
      {"google.genai.errors.InvalidArgument", error_class<ProviderInvalidArgsError>()},
      {"google.genai.errors.NotFound", error_class<ModelNotFoundError>()},
      {"google.genai.errors.OutOfRange", error_class<ProviderInvalidArgsError>()},
      {"google.genai.errors.PermissionDenied", error_class<ProviderAuthError>()},
      {"google.genai.errors.ResourceExhausted", error_class<ProviderRateLimitError>()},
      {"google.genai.errors.TooManyRequests", error_class<ProviderRateLimitError>()},
      {"google.genai.errors.Unauthenticated", error_class<ProviderAuthError>()},
  };
  return table;
}

// "input token count (1200) exceeds the maximum number of tokens" meets the second row, which
// requires a number in parentheses before "exceeds". The quota row needs both of its phrases on
// one line and gives ProviderBillingError, although the type name ResourceExhausted alone would
// give ProviderRateLimitError. Its (?i) repeats the case-insensitive matching PatternTable already
// applies.
const TextErrorTable& GOOGLE_MESSAGE_PATTERN_MAPPING() {
  static const TextErrorTable table = {
      {R"(.*(payload size exceeds the limit|exceeds the limit:\s*\d+\s*bytes).*)",
       error_class<ContextOverflowError>()},
      {R"(.*input\s+token\s.*\(\d+\).*exceeds.*maximum.*tokens.*)",
       error_class<ContextOverflowError>()},
      {R"((?i).*exceeded your current quota.*plan and billing details.*)",
       error_class<ProviderBillingError>()},
  };
  return table;
}

// overlay takes its base by value, so the shared default table is left untouched. A 504 row is
// replaced in place if present and appended if not; either way 504 ends as APITimeoutError.
const StatusErrorTable& GOOGLE_STATUS_CODE_MAPPING() {
  static const StatusErrorTable table =
      overlay(HTTP_STATUS_TO_EXCEPTION_MAP(), {{504, error_class<APITimeoutError>()}});
  return table;
}

const TextErrorTable& GoogleExtractionStrategy::exception_mapping() const {
  static const TextErrorTable table = GOOGLE_EXCEPTION_MAPPING();
  return table;
}
const PatternTable& GoogleExtractionStrategy::message_pattern_mapping() const {
  static const PatternTable table(GOOGLE_MESSAGE_PATTERN_MAPPING());
  return table;
}
const StatusErrorTable& GoogleExtractionStrategy::status_code_mapping() const {
  static const StatusErrorTable table = GOOGLE_STATUS_CODE_MAPPING();
  return table;
}

std::optional<qorv_core::Json> GoogleExtractionStrategy::_extract_status_code(
    const RawError& error) const {
  // Does not go through the response, so no null check is needed here.
  return error.code;
}

utils::HeaderPairs GoogleExtractionStrategy::_extract_headers(const RawError& error) const {
  // An absent response gives an empty list, not an error.
  return detail::response_headers(error);
}

}  // namespace qorv_inference::exceptions::extractor_strategy
