// The small client of Perplexity's decisions endpoint: one JSON POST per call.
// The wire form: POST <base_url>/v1/decisions with "Authorization: Bearer <key>" on every
// request (a shared transport never holds the key) and a JSON body; a 2xx answer is a JSON object,
// any other status fails with the plain HTTP client's status error ("httpx.HTTPStatusError",
// status_code and body kept), a 2xx body that is not JSON with "json.decoder.JSONDecodeError".
//
//   qorv_clients::perplexity::Client client({.api_key = key, .timeout = 30.0});
//   qorv_core::Json body = {{"model", "pplx-decider"}, {"state", "..."}, {"questions", {}}};
//   qorv_core::Json answer = co_await client.post_decisions(body);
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

namespace qorv_clients::perplexity {

inline constexpr std::string_view DEFAULT_BASE_URL = "https://api.perplexity.ai";
inline constexpr std::string_view DECISIONS_PATH = "/v1/decisions";

struct ClientOptions {
  qorv_core::Secret api_key{};
  std::string base_url = std::string(DEFAULT_BASE_URL);
  // Seconds bounding each wait; none: unbounded.
  std::optional<double> timeout = 5.0;
  // Shared transport (ClientConfig.http_client); never closed by this client.
  std::shared_ptr<qorv_support::http::Client> http_client{};
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // POST <base_url>/v1/decisions with `body`; the parsed JSON of a 2xx answer.
  qorv_core::Task<qorv_core::Json> post_decisions(qorv_core::Json body);

  qorv_core::Task<void> aclose();
  bool is_closed() const noexcept;

  const std::string& base_url() const noexcept { return base_url_; }
  std::optional<double> timeout() const noexcept { return timeout_; }

 private:
  std::string base_url_;
  std::optional<double> timeout_;
  std::unique_ptr<rest::Client> rest_;
};

}  // namespace qorv_clients::perplexity
