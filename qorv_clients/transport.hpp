// The one path every provider client sends its requests through, so each provider states
// only its error table: the client's time-out and body limit on every request, a non-2xx
// response to the provider's error class, transport failures to qorv_clients::ProviderError,
// and cancellation passed through untouched as qorv_core::CancelledError.
//
//   qorv_clients::TransportOptions options{.timeout = std::chrono::seconds(30), .errors = table};
//   qorv_clients::Transport transport(std::move(options));
//   qorv_support::http::Request req{.method = "POST", .url = url, .body = payload};
//   qorv_support::http::Response r = co_await transport.send(std::move(req));  // 2xx only
//   qorv_support::http::Request stream_req{.method = "POST", .url = url, .body = payload};
//   qorv_clients::FrameStream events = co_await transport.open_sse(std::move(stream_req));
//   while (auto event = co_await events.next()) handle(event->data);
//
// A transport time-out is a ProviderError named by `ErrorTable::timeout_type_name` (the
// error tables map it to APITimeoutError); a cancellation is never a ProviderError. Under a
// bounded call (a retry's attempt) whose deadline falls no later than the time-out would end
// a wait, the deadline alone ends it: its cancellation closes the socket and the caller sees
// qorv_core::TimeoutError, so a client whose time-out is the retry's never races the retry.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv_clients/auth.hpp"
#include "qorv_clients/frames.hpp"
#include "qorv_clients/provider_error.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_support/http/client.hpp"

namespace qorv_clients {

// Most decoded body bytes a provider client accepts by default: 256 MiB, some fifty times the
// largest real answer (ten base64 images of a generation call are about 40 MB). Raise it per
// client (`max_body_size` of the client's options) or per call (RequestOptions).
inline constexpr std::uint64_t DEFAULT_MAX_BODY_SIZE = std::uint64_t{256} << 20;
// Raw downloads (file contents) may be larger than any answer: 1 GiB.
inline constexpr std::uint64_t DEFAULT_MAX_DOWNLOAD_SIZE = std::uint64_t{1} << 30;
// Most decoded bytes per received byte of a compressed body, judged past the HTTP layer's
// first MiB: JSON answers compress 3-20 times, a gzip bomb about 1000 times.
inline constexpr double DEFAULT_MAX_DECOMPRESSION_RATIO = 100.0;

// A failed response as an error table reads it.
struct ErrorResponse {
  int status = 0;
  const qorv_support::http::Headers& headers;  // wire order
  // The parsed JSON body, or its text when it is not JSON; none for an empty body.
  const std::optional<qorv_core::Json>& body;
};

// How one provider names its failures.
struct ErrorTable {
  // The provider SDK's class name for a non-2xx status; none: "httpx.HTTPStatusError".
  std::function<std::string(int status)> status_type_name{};
  // The class names of a transport time-out and of any other transport failure; absent:
  // the HTTP layer's own names ("httpx.ReadTimeout", "httpx.ConnectError", ...).
  std::optional<std::string> timeout_type_name{};
  std::optional<std::string> connection_type_name{};
  // The class name of a 2xx body that is not the JSON the call expects; absent:
  // "json.decoder.JSONDecodeError", what a plain client's response.json() raises.
  std::optional<std::string> invalid_response_type_name{};
  // Reads the whole failed response into the error built from the status (status_code,
  // response, body and the body's message are set): may rename it (`set_type_name`, e.g.
  // from a header or the body's own error type), set its code and message.
  std::function<void(ProviderError& error, const ErrorResponse& response)> read_response{};
};

// The gRPC counterpart of ErrorTable, for the first provider spoken over gRPC (declared
// here so every wire family meets the same seams; the call helper is built with it):
// - a status other than OK is a ProviderError named `status_type_name(code)`, its message the
//   status message, `grpc_code` set, `read_status` given the trailing metadata;
// - DEADLINE_EXCEEDED is `timeout_type_name`, UNAVAILABLE `connection_type_name`;
// - each call's deadline is the transport's time-out (the invoker's retry configuration),
//   set on the call's context, so the server sees the deadline too;
// - a cancelled coroutine cancels the call on the wire (the peer sees the stream reset with
//   CANCELLED) and ends with qorv_core::CancelledError, never a ProviderError.
struct GrpcErrorTable {
  std::function<std::string(int grpc_code)> status_type_name{};
  std::optional<std::string> timeout_type_name{};
  std::optional<std::string> connection_type_name{};
  std::function<void(ProviderError& error, const qorv_support::http::Headers& trailers)>
      read_status{};
};

struct TransportOptions {
  // Shared with others and never closed by the transport; none: one of its own.
  std::shared_ptr<qorv_support::http::Client> http{};
  // Bounds each wait of every request (connect, each write, each read), except a wait that
  // the caller's deadline ends first; none: unbounded.
  std::optional<std::chrono::milliseconds> timeout{};
  ErrorTable errors{};
  // A table built once and shared by every client of a provider: used instead of `errors`
  // when set, so a client made per call holds no copy of its own.
  std::shared_ptr<const ErrorTable> shared_errors{};
  // Most decoded body bytes, and decoded bytes per received byte of a compressed body, of
  // a request that sets no limit of its own; none: unbounded.
  std::optional<std::uint64_t> max_body_size = DEFAULT_MAX_BODY_SIZE;
  std::optional<double> max_decompression_ratio = DEFAULT_MAX_DECOMPRESSION_RATIO;
  // The client's credentials: a provider that echoes one in an error body has it replaced by
  // Secret::MASK before the body is read, so it reaches no message, body or debug information.
  // Ones shorter than MIN_SCRUBBED_SECRET are left alone (no real key; scrubbing them would
  // mangle the text).
  std::vector<qorv_core::Secret> secrets{};
  // Authorizes every request once per attempt, just before it is sent (its fixed secrets are
  // masked like `secrets`, and so are the header values it sets on a request); none: the
  // requests go as they are.
  std::shared_ptr<Authorizer> authorizer{};
};

inline constexpr std::size_t MIN_SCRUBBED_SECRET = 8;

// The HTTP client a transport makes for itself when given none, except that it keeps no
// connection idle: each one closes as soon as its request is done with it. For a provider
// client that several calls share while each call must leave no connection open behind it.
std::shared_ptr<qorv_support::http::Client> make_unpooled_http();

// A streamed body read frame by frame through a FrameDecoder. Destroying or closing it
// closes the connection at once.
class FrameStream {
 public:
  FrameStream(qorv_support::http::ResponseStream stream, std::unique_ptr<FrameDecoder> decoder,
              std::shared_ptr<const ErrorTable> errors);
  FrameStream(FrameStream&&) noexcept;
  FrameStream& operator=(FrameStream&&) noexcept;
  ~FrameStream();

  // The next frame; none once the body has ended. Transport failures while reading and a
  // broken framing come as ProviderError (or CancelledError), like those of the request.
  qorv_core::Task<std::optional<Frame>> next();
  // True when the body ended inside a frame (the connection was cut mid-event).
  bool truncated() const noexcept;
  bool ended() const noexcept;
  void close() noexcept;

  int status() const noexcept;
  const qorv_support::http::Headers& headers() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Base of a provider's event reader over a FrameStream: what it tells of the body, and
// closing it, which closes the connection at once.
class FrameReader {
 public:
  explicit FrameReader(FrameStream stream) : stream_(std::move(stream)) {}

  // True when the body ended inside a frame (the connection was cut mid-event).
  bool truncated() const noexcept { return stream_.truncated(); }
  void close() noexcept { stream_.close(); }
  int status() const noexcept { return stream_.status(); }
  const qorv_support::http::Headers& headers() const noexcept { return stream_.headers(); }

 protected:
  FrameStream stream_;
};

class Transport {
 public:
  explicit Transport(TransportOptions options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The response of a 2xx status; a status error from the table otherwise. `body`, when
  // given, tells the authorizer about a streamed body (it must outlive the call); a
  // rewindable one is sent from a fresh pass (the request's own reader is then unused).
  qorv_core::Task<qorv_support::http::Response> send(qorv_support::http::Request request,
                                                     const StreamedBody* body = nullptr) const;
  // A response whose body is still to be read, once its status is 2xx; an error status is
  // read whole and raised like send's.
  qorv_core::Task<qorv_support::http::ResponseStream> open_stream(
      qorv_support::http::Request request, const StreamedBody* body = nullptr) const;
  // open_stream, read through `decoder`.
  qorv_core::Task<FrameStream> open_frames(qorv_support::http::Request request,
                                           std::unique_ptr<FrameDecoder> decoder) const;
  // open_stream, read as Server-Sent Events.
  qorv_core::Task<FrameStream> open_sse(qorv_support::http::Request request) const;

  // The error the table gives for a failed response (status, headers and body kept).
  ProviderError status_error(const qorv_support::http::Response& response) const;
  // Rethrows `error` in this transport's terms: a cancellation (qorv_core::is_cancellation)
  // as CancelledError, qorv_support::http::Error and a broken framing as ProviderError, a
  // request value the HTTP layer refuses (CR, LF or NUL in a header) as the caller's
  // qorv_core::ValueError, anything else unchanged.
  [[noreturn]] void rethrow(std::exception_ptr error) const;

  // Closes the transport's own HTTP client (a shared one is left open); later requests
  // fail like those of a closed client.
  qorv_core::Task<void> close();
  bool is_closed() const noexcept;

  const std::shared_ptr<qorv_support::http::Client>& http() const noexcept { return http_; }
  std::optional<std::chrono::milliseconds> timeout() const noexcept { return timeout_; }
  std::optional<std::uint64_t> max_body_size() const noexcept { return max_body_size_; }
  const ErrorTable& errors() const noexcept { return *errors_; }
  const std::shared_ptr<Authorizer>& authorizer() const noexcept { return authorizer_; }

 private:
  void prepare(qorv_support::http::Request& request) const;
  // The asynchronous half of the prepare step: the authorizer awaited on the finished
  // request (an authorizer that never waits is applied in place, without it), and a
  // rewindable body's fresh pass. `sent` receives the credential values to mask.
  qorv_core::Task<void> authorize(qorv_support::http::Request& request, const StreamedBody* body,
                                  std::vector<std::string>& sent) const;
  ProviderError status_error(const qorv_support::http::Response& response,
                             const std::vector<std::string>& sent) const;

  std::shared_ptr<qorv_support::http::Client> http_;
  bool owns_http_ = false;
  bool closed_ = false;
  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<std::uint64_t> max_body_size_;
  std::optional<double> max_decompression_ratio_;
  std::shared_ptr<const ErrorTable> errors_;
  std::vector<qorv_core::Secret> secrets_;
  std::shared_ptr<Authorizer> authorizer_;
};

// The same translation for code that holds only the table (stream readers).
[[noreturn]] void rethrow_transport(const ErrorTable& errors, std::exception_ptr error);
ProviderError table_status_error(const ErrorTable& errors,
                                 const qorv_support::http::Response& response);

}  // namespace qorv_clients
