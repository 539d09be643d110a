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
                        std::optional<std::int64_t> status_code, qorv_core::Json body);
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
                                                  qorv_core::Json body = qorv_core::null_json());

// The model-id path of an OpenAI-compatible invoker: none on the default endpoint. A URL
// with user information is refused (refuse_url_userinfo).
std::optional<std::string> get_openai_model_id_path(std::string_view base_url);

// ValueError when `url` holds user information ("user:password@host"): it is never sent as
// authentication, and would otherwise show in the model id, warnings and errors. The message
// names `parameter`, never the URL.
void refuse_url_userinfo(std::string_view url, std::string_view parameter = "base_url");

}  // namespace qorv_inference::utils
