// Asynchronous HTTP/1.1 client over TCP or TLS, run on the awaiting coroutine's executor.
// Connections are kept per (scheme, host, port) and reused; TLS peers are always verified.
// A request is sent again only when its kept-alive connection failed before any byte of it
// was written: one that may have reached the server (a paid generation) ends with the error.
// Bodies sent with Content-Encoding gzip or deflate are decoded (the size limit applies to the
// decoded bytes, and a decompression ratio may be bounded); any other encoding fails with
// DECODING_ERROR. A caller value that would split the request (CR, LF or NUL in a header or
// the URL, a bad method or header name) is InvalidRequestValue, raised before connecting.
// Cancelling the awaiting coroutine (Asio's cancellation slot, qorv_core's time-outs and task
// groups) aborts the connection at once and raises `qorv_support::net::raise_cancelled`'s error,
// never an Error.
// Connections belong to the execution context they were made on: a client used on another
// context (a second io_context, one after the other or at once from its own thread) connects
// again there; a context's shutdown closes its idle connections, and a client may outlive the
// contexts it ran on. Within one context, use a client from one executor (thread or strand) at a
// time. A ResponseStream is that context's I/O object: drop it before the context.
//
//   auto http = std::make_shared<qorv_support::http::Client>();
//   qorv_support::http::Request req{.method = "POST", .url = url,
//       .headers = {{"Content-Type", "application/json"}}, .body = payload};
//   qorv_support::http::Response r = co_await http->send(std::move(req));
//   qorv_support::http::ResponseStream s = co_await http->stream(std::move(events_req));
//   while (auto piece = co_await s.next()) parser.feed(*piece);
//
// Build the Request as a named variable: g++ 12 miscompiles a braced temporary inside a
// co_await expression (it is destroyed twice).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_support/http/error.hpp"
#include "qorv_support/http/headers.hpp"
#include "qorv_support/net/tls.hpp"

namespace qorv_support::http {

using Duration = std::chrono::milliseconds;

inline constexpr std::uint64_t DECOMPRESSION_RATIO_GRACE = 1024 * 1024;

// Produces the next piece of a streamed request body; nullopt ends the body.
using BodyReader = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

struct Request {
  std::string method = "GET";
  std::string url{};
  // Sent in this order and spelling after Host; framing headers (Content-Length,
  // Transfer-Encoding) are always set by the client.
  Headers headers{};
  std::string body{};
  // A streamed body; when set, `body` is ignored. Sent chunked unless `body_length` is set.
  BodyReader body_reader{};
  std::optional<std::uint64_t> body_length{};
  // Bounds each wait: connecting (with TLS), each write, each read. Absent: the client's.
  // A wait that the deadline the caller runs under (qorv_support::net::deadline_of) ends no
  // later is left to that deadline, whose owner cancels it.
  std::optional<Duration> timeout{};
  bool follow_redirects = false;
  int max_redirects = 20;
  // Called with every URL a redirect leads to, before it is requested; throw to refuse.
  std::function<void(const std::string& url)> check_redirect{};
  // Most body bytes accepted; absent: the client's limit.
  std::optional<std::uint64_t> max_body_size{};
  // Further headers that carry credentials. These and Authorization, Proxy-Authorization,
  // Cookie, api-key and x-api-key are never sent on to another origin by a redirect.
  std::vector<std::string> credential_headers{};
  // Most decoded bytes per received byte of a compressed body; absent: the client's.
  std::optional<double> max_decompression_ratio{};
};

// The Content-Length the client writes for a request: none for a streamed body without a
// declared length (sent chunked), and none for an empty body of a method other than POST,
// PUT and PATCH. What a request signer must sign as the client frames it.
std::optional<std::uint64_t> written_content_length(std::string_view method, bool streamed,
                                                    std::optional<std::uint64_t> body_length,
                                                    std::uint64_t body_size);
std::optional<std::uint64_t> written_content_length(const Request& request);

// True for a header that carries credentials: Authorization, Proxy-Authorization, Cookie,
// api-key, x-api-key, or one of the request's `credential_headers`.
bool is_credential_header(std::string_view name, const Request& request);

struct Response {
  int status = 0;
  std::string reason{};
  Headers headers{};  // wire order, names as the server spelled them
  std::string body{};
  std::string url{};  // of the final hop

  bool is_success() const noexcept { return status >= 200 && status < 300; }
};

class StreamState;

// A response whose body is read piece by piece. Dropping it before the end closes its
// connection; reading to the end returns the connection to the pool.
class ResponseStream {
 public:
  explicit ResponseStream(std::unique_ptr<StreamState> state);
  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  ~ResponseStream();

  int status() const noexcept;
  const std::string& reason() const noexcept;
  const Headers& headers() const noexcept;
  const std::string& url() const noexcept;

  // The next piece of the body as it arrives (chunk framing removed); nullopt at the end.
  boost::asio::awaitable<std::optional<std::string>> next();
  // The rest of the body, with status and headers.
  boost::asio::awaitable<Response> read_all();
  // Abandons the body and closes the connection.
  void close() noexcept;

 private:
  std::unique_ptr<StreamState> state_{};
};

struct ClientOptions {
  net::TlsOptions tls{};
  std::optional<Duration> timeout = std::chrono::seconds(5);
  std::optional<std::uint64_t> max_body_size{};
  // A compressed body that decodes to more than this many bytes per received byte ends with
  // RESPONSE_TOO_LARGE (a bomb under the size limit). Judged once the decoded body passes
  // `DECOMPRESSION_RATIO_GRACE` bytes: small bodies of repeated text compress further.
  std::optional<double> max_decompression_ratio{};
  // An idle connection older than this is not reused.
  Duration keepalive_expiry = std::chrono::seconds(5);
  std::size_t max_idle_per_origin = 10;
};

class ClientState;

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  boost::asio::awaitable<Response> send(Request request);
  boost::asio::awaitable<ResponseStream> stream(Request request);

  // Closes idle connections and aborts requests in flight (they end cancelled).
  // Further requests fail with CLIENT_CLOSED.
  boost::asio::awaitable<void> close();
  void close_now() noexcept;
  bool is_closed() const noexcept;

  std::size_t idle_connections() const noexcept;
  const ClientOptions& options() const noexcept;

 private:
  std::shared_ptr<ClientState> state_{};
};

}  // namespace qorv_support::http
