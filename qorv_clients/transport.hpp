// The one path every provider client sends its requests through, so each provider states
// only its error table: the client's time-out on every request, a non-2xx status to the
// provider's error class, transport failures to qorv_clients::ProviderError, and cancellation
// passed through untouched as qorv_core::CancelledError.
//
//   qorv_clients::Transport transport({.timeout = std::chrono::seconds(30), .errors = table});
//   qorv_support::http::Request req{.method = "POST", .url = url, .body = payload};
//   qorv_support::http::Response r = co_await transport.send(std::move(req));  // 2xx only
//   qorv_clients::SseStream events = co_await transport.open_sse(std::move(stream_req));
//   while (auto event = co_await events.next()) handle(event->data);
//
// A transport time-out is a ProviderError named by `ErrorTable::timeout_type_name` (the
// error tables map it to APITimeoutError); a cancellation is never a ProviderError.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv_clients/provider_error.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_support/http/client.hpp"
#include "qorv_support/sse/parser.hpp"

namespace qorv_clients {

// How one provider names its failures.
struct ErrorTable {
  // The provider SDK's class name for a non-2xx status.
  std::function<std::string(int status)> status_type_name{};
  // The class names of a transport time-out and of any other transport failure; absent:
  // the HTTP layer's own names ("httpx.ReadTimeout", "httpx.ConnectError", ...).
  std::optional<std::string> timeout_type_name{};
  std::optional<std::string> connection_type_name{};
  // Moves the provider's fields of a parsed error body into the error (code, message, ...).
  // The body is already set on `error`; called only when the body is JSON.
  std::function<void(ProviderError& error, const qorv_core::Json& body)> read_body{};
};

struct TransportOptions {
  // Shared with others and never closed by the transport; none: one of its own.
  std::shared_ptr<qorv_support::http::Client> http{};
  // Bounds each wait of every request (connect, each write, each read); none: unbounded.
  std::optional<std::chrono::milliseconds> timeout{};
  ErrorTable errors{};
  // The client's credentials: a provider that echoes one in an error body has it replaced by
  // Secret::MASK before the body is read, so it reaches no message, body or debug information.
  // Ones shorter than MIN_SCRUBBED_SECRET are left alone (no real key; scrubbing them would
  // mangle the text).
  std::vector<qorv_core::Secret> secrets{};
};

inline constexpr std::size_t MIN_SCRUBBED_SECRET = 8;

// A Server-Sent Events body read event by event. Destroying or closing it closes the
// connection at once.
class SseStream {
 public:
  SseStream(qorv_support::http::ResponseStream stream, std::shared_ptr<const ErrorTable> errors);
  SseStream(SseStream&&) noexcept;
  SseStream& operator=(SseStream&&) noexcept;
  ~SseStream();

  // The next event; none once the body has ended. Transport failures while reading come
  // as ProviderError (or CancelledError), like those of the request.
  qorv_core::Task<std::optional<qorv_support::sse::Event>> next();
  // True when the body ended inside an event (the connection was cut mid-event).
  bool truncated() const noexcept;
  bool ended() const noexcept;
  void close() noexcept;

  int status() const noexcept;
  const qorv_support::http::Headers& headers() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class Transport {
 public:
  explicit Transport(TransportOptions options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The response of a 2xx status; a status error from the table otherwise.
  qorv_core::Task<qorv_support::http::Response> send(qorv_support::http::Request request) const;
  // A response whose body is still to be read, once its status is 2xx; an error status is
  // read whole and raised like send's.
  qorv_core::Task<qorv_support::http::ResponseStream> open_stream(qorv_support::http::Request request) const;
  // open_stream, read as Server-Sent Events.
  qorv_core::Task<SseStream> open_sse(qorv_support::http::Request request) const;

  // The error the table gives for a failed response (status, headers and body kept).
  ProviderError status_error(const qorv_support::http::Response& response) const;
  // Rethrows `error` in this transport's terms: qorv_support::http::Error as ProviderError or
  // CancelledError, a cancelled Asio operation as CancelledError, anything else unchanged.
  [[noreturn]] void rethrow(std::exception_ptr error) const;

  // Closes the transport's own HTTP client (a shared one is left open); later requests
  // fail like those of a closed client.
  qorv_core::Task<void> close();
  bool is_closed() const noexcept;

  const std::shared_ptr<qorv_support::http::Client>& http() const noexcept { return http_; }
  std::optional<std::chrono::milliseconds> timeout() const noexcept { return timeout_; }
  const ErrorTable& errors() const noexcept { return *errors_; }

 private:
  std::shared_ptr<qorv_support::http::Client> http_;
  bool owns_http_ = false;
  bool closed_ = false;
  std::optional<std::chrono::milliseconds> timeout_;
  std::shared_ptr<const ErrorTable> errors_;
  std::vector<qorv_core::Secret> secrets_;
};

// The same translation for code that holds only the table (stream readers).
[[noreturn]] void rethrow_transport(const ErrorTable& errors, std::exception_ptr error);
ProviderError table_status_error(const ErrorTable& errors, const qorv_support::http::Response& response);

}  // namespace qorv_clients
