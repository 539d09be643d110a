/*
 * Classifies TypeSafe client errors from the JSON error body, the integer status, the exception
 * type name and one message pattern. The body is read with the OpenRouter helpers, so the detail
 * table joins OpenRouter's limit sources and error types. Status and exception tables start from
 * the shared HTTP ones and add rows for this client.
 */
#include "qorv_inference/exceptions/extractor_strategy/typesafe_strategy.hpp"

#include "qorv_inference/exceptions/extractor_strategy/common_strategy.hpp"
#include "qorv_inference/exceptions/extractor_strategy/openrouter_strategy.hpp"

namespace qorv_inference::exceptions::extractor_strategy {

using qorv_core::Json;

// The overlaid rows give 413 the meaning of a context overflow and 504 that of a time-out, whereas
// the Jina table treats 504 as overload.
const StatusErrorTable& TYPESAFE_STATUS_CODE_MAPPING() {
  static const StatusErrorTable table =
      overlay(HTTP_STATUS_TO_EXCEPTION_MAP(), {{402, error_class<ProviderBillingError>()},
                                               {408, error_class<APITimeoutError>()},
                                               {413, error_class<ContextOverflowError>()},
                                               {504, error_class<APITimeoutError>()}});
  return table;
}

const TextErrorTable& TYPESAFE_EXCEPTION_MAPPING() {
  static const TextErrorTable table = [] {
    TextErrorTable t;
    for (const auto& [name, factory] : HTTP_ERROR_MAPPING()) {
      std::string key = name;
      // The shared keys name `httpx`, but this client's errors come from `httpx2`. The 6 is the
      // length of "httpx.", so a key "httpx.ReadTimeout" becomes "httpx2.ReadTimeout"; a key
      // without that text is kept as it is.
      if (const auto pos = key.find("httpx."); pos != std::string::npos) {
        key.replace(pos, 6, "httpx2.");
      }
      t.emplace_back(std::move(key), factory);
    }
    t.emplace_back("typesafe_sdk._core.errors.TypeSafeAPIConnectionError",
                   error_class<APIConnectionError>());
    t.emplace_back("typesafe_sdk._core.errors.TypeSafeAPITimeoutError",
                   error_class<APITimeoutError>());
    t.emplace_back("typesafe_sdk._core.errors.TypeSafeInternalServerError",
                   error_class<ProviderInternalError>());
    t.emplace_back("typesafe_sdk._core.errors.TypeSafeAPIResponseValidationError",
                   error_class<ProviderInternalError>());
    return t;
  }();
  return table;
}

// Both tables are needed because the extractor can return either a limit source or an error type.
const TextErrorTable& TypeSafeExtractionStrategy::response_detail_mapping() const {
  static const TextErrorTable table =
      overlay(OPENROUTER_RESPONSE_DETAIL_MAPPING(), OPENROUTER_ERROR_TYPE_MAPPING());
  return table;
}
const PatternTable& TypeSafeExtractionStrategy::message_pattern_mapping() const {
  // Catches the overflow when its type name appears in the message text.
  static const PatternTable table(
      TextErrorTable{{".*max_tokens_exceeded", error_class<ContextOverflowError>()}});
  return table;
}
const StatusErrorTable& TypeSafeExtractionStrategy::status_code_mapping() const {
  static const StatusErrorTable table = TYPESAFE_STATUS_CODE_MAPPING();
  return table;
}
const TextErrorTable& TypeSafeExtractionStrategy::exception_mapping() const {
  static const TextErrorTable table = TYPESAFE_EXCEPTION_MAPPING();
  return table;
}

std::optional<Json> TypeSafeExtractionStrategy::_extract_response_detail(
    const RawError& error) const {
  // A missing body becomes JSON null, for which both readers return nothing.
  const Json body = error.body ? *error.body : Json();
  const auto source = extract_openrouter_limit_source(body);
  if (source && !source->empty()) return Json(*source);
  if (auto type = extract_openrouter_error_type(body)) return Json(*type);
  return std::nullopt;
}

std::optional<Json> TypeSafeExtractionStrategy::_extract_status_code(const RawError& error) const {
  // The integer 429 is accepted, but 429.0 and "429" are not, and they leave the error without a
  // status.
  if (error.status && error.status->is_number_integer()) return error.status;
  return std::nullopt;
}

}  // namespace qorv_inference::exceptions::extractor_strategy
