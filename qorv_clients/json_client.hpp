// The small client of a provider whose API is a few JSON calls (embeddings endpoints, the
// decision services): JSON in and out over the REST client, with the provider's error table,
// its headers and credentials, and the caller's HTTP client when one is given. It makes no
// retries of its own unless `max_retries` asks for some (0 by default; each waits the retry
// configuration's back-off, or the server's Retry-After), and may bound how
// many requests are in flight at once, so a large batch waits for a connection instead of
// opening one per request.
//
//   qorv_clients::JsonClientOptions options{
//       .base_url = "https://api.example.com/v1",
//       .credentials = {{.header = "Authorization", .secret = key, .prefix = "Bearer "}},
//       .errors = table};
//   qorv_clients::JsonClient client(std::move(options));
//   qorv_core::Json body = {{"model", "m"}, {"input", {"a", "b"}}};
//   qorv_core::Json answer = co_await client.post("/embeddings", std::move(body));
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_clients/client_options.hpp"   // has_url_userinfo
#include "qorv_clients/request_limiter.hpp"  // DEFAULT_MAX_CONNECTIONS
#include "qorv_clients/rest.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"

namespace qorv_clients {

// The idle connections a JSON client keeps for reuse unless told otherwise.
inline constexpr std::size_t DEFAULT_MAX_KEEPALIVE_CONNECTIONS = 20;

struct JsonClientOptions {
  // Paths are appended to it. User information ("user:password@") is refused: it would
  // never be sent, and the URL is printed in places.
  std::string base_url{};
  // Bounds each wait of every request; none: unbounded.
  std::optional<std::chrono::milliseconds> timeout{};
  // The provider's own headers (Accept, Content-Type, ...).
  qorv_support::http::Headers headers{};
  std::vector<rest::Credential> credentials{};
  ErrorTable errors{};
  // Shared transport (ClientConfig.http_client); never closed by this client.
  std::shared_ptr<qorv_support::http::Client> http{};
  // Further attempts after a failure another attempt may cure (no answer, 408, 409, 429,
  // 5xx), each after the pause the invokers' retry would make (the exponential back-off
  // with jitter, or a Retry-After of whole seconds, at most its cap): never at once, so a
  // service that sheds load is not met with a burst. Only where the caller's options ask.
  int max_retries = 0;
  // Most requests in flight at once; none: unbounded. Others wait for a free one.
  std::optional<std::size_t> max_connections{};
  // Most idle connections kept per origin by the client's own HTTP client (none: the HTTP
  // client's default); a shared HTTP client keeps its own setting.
  std::optional<std::size_t> max_keepalive_connections{};
};

class JsonClient {
 public:
  // ValueError for a base URL with user information or a negative `max_retries` or a
  // `max_connections` of 0.
  explicit JsonClient(JsonClientOptions options);
  ~JsonClient();
  JsonClient(const JsonClient&) = delete;
  JsonClient& operator=(const JsonClient&) = delete;

  // POST `path` with `body`; the parsed JSON of a 2xx answer (null for an empty body), the
  // table's invalid-response error when it is not JSON.
  qorv_core::Task<qorv_core::Json> post(std::string path, qorv_core::Json body,
                                        rest::RequestOptions options);
  qorv_core::Task<qorv_core::Json> post(std::string path, qorv_core::Json body) {
    return post(std::move(path), std::move(body), rest::RequestOptions{});
  }
  // The same request; the 2xx body as received, for callers that read it themselves.
  qorv_core::Task<std::string> post_text(std::string path, qorv_core::Json body,
                                         rest::RequestOptions options);
  qorv_core::Task<std::string> post_text(std::string path, qorv_core::Json body) {
    return post_text(std::move(path), std::move(body), rest::RequestOptions{});
  }
  // A 2xx body read as post() reads it.
  qorv_core::Json parse(const std::string& body) const;

  // Closes the client's own connections (a shared HTTP client stays open). Idempotent.
  qorv_core::Task<void> close();
  bool is_closed() const noexcept;

  const std::string& base_url() const noexcept;
  int max_retries() const noexcept { return max_retries_; }
  std::optional<std::size_t> max_connections() const noexcept { return limiter_->limit(); }
  // Requests holding a connection slot now (for tests and diagnostics).
  std::size_t in_flight() const noexcept;
  const ErrorTable& errors() const noexcept;

 private:
  qorv_core::Task<qorv_support::http::Response> send(std::string path, qorv_core::Json body,
                                                     rest::RequestOptions options);

  int max_retries_ = 0;
  std::shared_ptr<qorv_support::http::Client> own_http_{};
  std::unique_ptr<RequestLimiter> limiter_;
  std::unique_ptr<rest::Client> rest_;
};

}  // namespace qorv_clients
