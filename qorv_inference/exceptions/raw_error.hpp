// What the extraction strategies read of a raised error: its fully qualified type name, its
// text and the optional attributes a provider client library sets.
//
//   RawError raw = inspect_error(std::current_exception());
//   if (raw.status_code) ...;  // present, possibly null (Python's None)
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv_core/json.hpp"

namespace qorv_inference::exceptions {

// The HTTP response an error carries.
struct RawResponse {
  std::optional<qorv_core::Json> status_code;
  // Headers in wire order; absent when the response has no header object.
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;
};

// An attribute that is absent is std::nullopt; one that holds Python's None is a null Json.
struct RawError {
  std::exception_ptr error;
  // Module path, ".", class name: "openai.RateLimitError", "builtins.ValueError".
  std::string type_name;
  // The error's text form.
  std::string message;
  std::optional<qorv_core::Json> code;
  std::optional<qorv_core::Json> status_code;
  std::optional<qorv_core::Json> status;
  std::optional<qorv_core::Json> body;
  std::optional<qorv_core::Json> error_code;
  std::optional<RawResponse> response;
  // The text form of a gRPC status ("StatusCode.UNAVAILABLE").
  std::optional<std::string> grpc_code;
};

// The view of any raised error. Errors of the SDK itself report the Python built-in names
// ("builtins.ValueError"); a non-standard exception is "builtins.Exception" with no text.
RawError inspect_error(const std::exception_ptr& error);

// For an error raised on a 2xx answer the client could not read (a login page, a proxy's
// notice), adds "status_code" and the body's beginning as "body" to `debug_info` (an object
// or null), unless it has them: enough to tell what answered, never the whole body.
void add_answer_beginning(const RawError& error, qorv_core::Json& debug_info);

}  // namespace qorv_inference::exceptions
