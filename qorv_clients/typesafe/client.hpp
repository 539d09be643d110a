// The small TypeSafe System One client the decision-model invokers use (TypeSafe itself and
// OpenRouter's System One API). TypeSafe publishes no API reference, so the wire form is
// this project's choice, kept plain:
//   POST <base_url>/v1/system-one, "Authorization: Bearer <key>", a JSON body
//   {"model": ..., "state": ..., "questions": {name: {"type", "instructions", "criteria"}},
//    then each request option as a top-level field, the entries of "extra_body" too};
//   the answer {"answers": {name: answer}, "usage": {"input_tokens", "output_tokens"},
//   "provider", "is_byok"}; an error status carries {"error": {"message", "type", ...}}.
// Failures are ProviderErrors named as the vendor client names them
// ("typesafe_sdk._core.errors.TypeSafeAPIStatusError", with `status` set; ...Timeout...,
// ...Connection..., ...ResponseValidation... for a 2xx body that is not a JSON object).
//
//   qorv_clients::typesafe::Client client({.api_key = key, .model = "jev-latest"});
//   qorv_core::Json questions = {{"urgent", qorv_clients::typesafe::question("noul", "Urgent?")}};
//   qorv_core::Json answer = co_await client.system_one("Server down", questions);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_support/http/client.hpp"

namespace qorv_clients::rest {
class Client;
}  // namespace qorv_clients::rest

namespace qorv_clients::typesafe {

inline constexpr std::string_view DEFAULT_BASE_URL = "https://api.typesafe.ai";
inline constexpr std::string_view SYSTEM_ONE_PATH = "/v1/system-one";

// The client's own retries; the invokers set 0 and retry themselves.
struct RetryPolicy {
  int max_retries = 0;
};

struct ClientOptions {
  qorv_core::Secret api_key{};
  std::string base_url = std::string(DEFAULT_BASE_URL);
  std::string model{};
  RetryPolicy retry{};
  // Seconds bounding each wait; none: unbounded.
  std::optional<double> timeout = 60.0;
  // Shared transport (ClientConfig.http_client); never closed by this client.
  std::shared_ptr<qorv_support::http::Client> http_client{};
};

// The wire form of one question: `type` "noul", "choice" or "score"; criteria null when
// the question has none.
qorv_core::Json question(std::string_view type, qorv_core::Json instructions,
                         qorv_core::Json criteria = nullptr);

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One System One request; the parsed answer body (a JSON object). `options` entries
  // become top-level body fields, "extra_body" spread into the body (null: nothing).
  qorv_core::Task<qorv_core::Json> system_one(qorv_core::Json state, qorv_core::Json questions,
                                              qorv_core::Json options = qorv_core::Json::object());

  qorv_core::Task<void> aclose();
  bool is_closed() const noexcept;

  const std::string& base_url() const noexcept { return base_url_; }
  const std::string& model() const noexcept { return model_; }
  const RetryPolicy& retry() const noexcept { return retry_; }
  std::optional<double> timeout() const noexcept { return timeout_; }
  bool has_shared_http_client() const noexcept { return shared_http_; }

 private:
  std::string base_url_;
  std::string model_;
  RetryPolicy retry_;
  std::optional<double> timeout_;
  bool shared_http_ = false;
  std::unique_ptr<rest::Client> rest_;
};

}  // namespace qorv_clients::typesafe
