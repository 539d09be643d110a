// The one error record every provider client fails with, and its builders for HTTP.
//
//   auto http = std::make_shared<qorv_support::http::Client>();
//   std::optional<qorv_support::http::Error> failure;
//   try {
//     qorv_support::http::Response r = co_await http->send(std::move(req));
//     if (!r.is_success()) throw qorv_clients::status_error("openai.BadRequestError", r);
//   } catch (const qorv_support::http::Error& e) {
//     failure = e;  // no co_await in a handler: leave it first
//   }
//   if (failure) qorv_clients::throw_transport_error(*failure);  // "httpx.ReadTimeout", ...
#pragma once

#include <optional>
#include <string>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json.hpp"
#include "qorv_support/http/client.hpp"
#include "qorv_support/http/error.hpp"
#include "qorv_support/http/headers.hpp"

namespace qorv_clients {

// The HTTP response an error came with, as the error tables read it.
struct ProviderResponse {
  int status_code = 0;
  qorv_support::http::Headers headers{};  // wire order
};

// `type_name` is the fully qualified name the provider's own SDK would raise
// ("openai.RateLimitError", "httpx.ReadTimeout"); the message's first line is the
// provider's message. The attributes are named as the extraction strategies read them;
// each client fills those its provider has.
class ProviderError : public qorv_core::Exception {
 public:
  ProviderError(std::string type_name, std::string message);

  const std::string& type_name() const noexcept { return type_name_; }
  // For the error tables, which may name an error from a header or the body.
  void set_type_name(std::string type_name) { type_name_ = std::move(type_name); }
  using qorv_core::Exception::set_message;
  // The unqualified name ("RateLimitError").
  std::string class_name() const override;
  // The attributes that are set, in declaration order (for debug information).
  qorv_core::Json attributes() const;

  std::optional<qorv_core::Json> code;
  std::optional<int> status_code;
  std::optional<qorv_core::Json> status;
  std::optional<qorv_core::Json> body;  // parsed JSON, or the text when it is not JSON
  std::optional<qorv_core::Json> error_code;
  std::optional<ProviderResponse> response;
  std::optional<int> grpc_code;

 private:
  std::string type_name_;
};

// The name a transport failure of qorv_support::http carries: "httpx.ConnectError", ...
std::string transport_type_name(qorv_support::http::ErrorKind kind);

// A transport failure as a ProviderError. A cancelled request is never a qorv_support::http::Error
// (it ends with qorv_core::CancelledError), so no cancellation becomes a provider error.
ProviderError transport_error(const qorv_support::http::Error& error);

// Throws the ProviderError of transport_error.
[[noreturn]] void throw_transport_error(const qorv_support::http::Error& error);

// The provider's own message in a JSON error body: error.message, message, error (text),
// detail (text) or error_description, the first present; nullopt when none is.
std::optional<std::string> provider_message(const qorv_core::Json& body);

// An error built from a failed HTTP response: status_code, response (status and headers)
// and body set; the message is `message`, else the provider's message from the body, else
// the body text, else "HTTP <status>".
ProviderError status_error(std::string type_name, const qorv_support::http::Response& response,
                           std::optional<std::string> message = std::nullopt);

// The HTTP client's own status error for a non-2xx response ("httpx.HTTPStatusError"),
// with a message naming the status and the URL without its query.
ProviderError http_status_error(const qorv_support::http::Response& response);

}  // namespace qorv_clients
