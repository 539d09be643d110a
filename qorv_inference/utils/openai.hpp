// Request helpers shared by the OpenAI-family invokers and their error translation.
//
//   throw qorv_inference::utils::build_openai_embedded_error(payload["message"], payload["code"]);
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json.hpp"

namespace qorv_inference::utils {

// An error a provider reported inside an otherwise successful response; the error
// translation reads its `code`, `status_code` and `body` like a client library's error.
class EmbeddedProviderError : public qorv_core::Exception {
 public:
  EmbeddedProviderError(std::string message, qorv_core::Json code,
                        std::optional<std::int64_t> status_code, qorv_core::Json body)
      : Exception(std::move(message)),
        code_(std::move(code)),
        status_code_(status_code),
        body_(std::move(body)) {}
  std::string class_name() const override { return "Exception"; }
  const qorv_core::Json& code() const noexcept { return code_; }
  std::optional<std::int64_t> status_code() const noexcept { return status_code_; }
  const qorv_core::Json& body() const noexcept { return body_; }

 private:
  qorv_core::Json code_;
  std::optional<std::int64_t> status_code_;
  qorv_core::Json body_;
};

// A numeric status from a provider code or status value: an integer as itself, a text of
// decimal digits as its value; a boolean, a float or any other text gives none.
std::optional<std::int64_t> coerce_openai_status_code(const qorv_core::Json& value);

// The error to raise for a provider error embedded in a response body.
EmbeddedProviderError build_openai_embedded_error(const qorv_core::Json& message,
                                                  qorv_core::Json code,
                                                  const qorv_core::Json& status_code = nullptr,
                                                  qorv_core::Json body = nullptr);

// The failure of a model call whose tool-call arguments are not JSON: the error the invoker's
// translation gives for the decode error (InvokerRuntimeError, that error as its cause), with
// the model's text and every tool call's raw arguments ({"id", "name", "arguments"} each) in
// its debug information, so nothing the call paid for is lost.
[[noreturn]] void raise_unparsed_tool_arguments(std::exception_ptr cause, std::string class_name,
                                                std::string text, qorv_core::Json tool_calls);

// The failure of a non-streamed call whose 200 body is not the response object the API always
// sends (empty, null, an array, a text, or without `required_member`): InvokerRuntimeError
// standing for `type_name` (the provider client's validation error), with the body's
// beginning in its debug information. A success with an empty answer would hide the fault,
// and no retry mends it.
[[noreturn]] void raise_invalid_response(
    std::string class_name, const qorv_core::Json& body, std::string_view required_member,
    std::string_view type_name = "openai.APIResponseValidationError");

// The model-id path of an OpenAI-compatible invoker: none on the default endpoint. A URL
// with user information is refused (refuse_url_userinfo).
std::optional<std::string> get_openai_model_id_path(std::string_view base_url);

// ValueError when `url` holds user information ("user:password@host"): it is never sent as
// authentication, and would otherwise show in the model id, warnings and errors. The message
// names `parameter`, never the URL.
void refuse_url_userinfo(std::string_view url, std::string_view parameter = "base_url");

}  // namespace qorv_inference::utils
