// WebSocket client over TCP (ws://) and TLS (wss://), used from coroutines on the caller's
// executor.
//
//   qorv_support::websocket::ConnectOptions options{.headers = {{"Authorization", "Bearer " + key}},
//                                              .subprotocols = {"realtime"}};
//   auto ws = co_await qorv_support::websocket::Connection::connect(
//       "wss://api.example.com/v1/realtime?model=m", std::move(options));
//   std::string update = R"({"type":"session.update"})";
//   co_await ws->send_text(std::move(update));
//   qorv_support::websocket::Message m = co_await ws->receive();
//   while (auto next = co_await ws->next()) { /* until the peer's close frame */ }
//   co_await ws->close(1000, "done");
//
// Several coroutines may send at once: writes wait in a first-come queue, so the frames of two
// messages never interleave; once close() has begun, new sends fail with CLOSED. One coroutine
// at a time may receive. Use one executor (thread or strand) for a connection. Pings from the peer
// are answered automatically. A time-out or a cancelled read or write closes the connection (a
// frame cut off midway cannot be recovered); a sender cancelled while still waiting in the queue
// leaves it intact. Destroying the connection closes its socket; operations still in flight end
// with an error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_support/net/tls.hpp"

namespace qorv_support::websocket {

template <typename T = void>
using Task = boost::asio::awaitable<T>;

enum class MessageKind { TEXT, BINARY };

struct Message {
  MessageKind kind = MessageKind::TEXT;
  std::string data;

  bool is_text() const noexcept { return kind == MessageKind::TEXT; }
  bool operator==(const Message&) const = default;
};

enum class ErrorKind {
  INVALID_URL,        // the URL is not ws:// or wss:// with a host
  CONNECT,            // name resolution, TCP connect or TLS handshake failed
  HANDSHAKE,          // the server refused or botched the upgrade (see http_status)
  TIMEOUT,            // an operation outlived its time-out; the connection is closed
  CLOSED,             // closed: by the peer's close frame (close_code, close_reason) or here;
                      // with a close frame it is the normal end of the stream (is_normal_close)
  PROTOCOL,           // the peer broke the WebSocket protocol
  MESSAGE_TOO_LARGE,  // an incoming message exceeded ConnectOptions::max_message_bytes
  IO,                 // the transport failed: reset, or dropped without a close frame
};

std::string_view to_string(ErrorKind kind) noexcept;

// Every failure of a connection. The message never contains the URL's query (it may hold a key).
// A cancelled operation is no Error: it ends with the error of `qorv_support::net::raise_cancelled`
// (qorv_core::CancelledError in the SDK); a cancelled read or write closes the connection.
// A bad argument (header text, close code, ping payload) is std::invalid_argument instead, and a
// second receive() while one is waiting is std::logic_error.
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

  ErrorKind kind() const noexcept { return kind_; }
  // The stream ended by a close handshake (the peer's close frame, or the answer to ours): a
  // receive loop ends here normally. CLOSED without a close frame, IO, PROTOCOL and TIMEOUT
  // are failures of the connection.
  bool is_normal_close() const noexcept {
    return kind_ == ErrorKind::CLOSED && close_code.has_value();
  }
  // HANDSHAKE: the HTTP status and body the server answered with, when it answered.
  std::optional<int> http_status;
  std::string http_body;
  // CLOSED: the close frame the peer sent; absent when the connection ended without one.
  std::optional<std::uint16_t> close_code;
  std::string close_reason;

 private:
  ErrorKind kind_;
};

enum class ControlKind { PING, PONG, CLOSE };

struct ConnectOptions {
  // Extra request headers of the upgrade, in this order (Authorization, provider headers).
  std::vector<std::pair<std::string, std::string>> headers{};
  // Offered in Sec-WebSocket-Protocol; a server choosing another one fails the handshake.
  std::vector<std::string> subprotocols{};
  // Bounds name resolution, connect, TLS and the upgrade together.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // When set, bounds each write once it has its turn (not the wait in the queue); a peer that
  // stops reading then fails the connection with TIMEOUT instead of stalling the sender.
  std::optional<std::chrono::milliseconds> write_timeout{};
  // Bounds the close handshake; after it the socket is closed regardless.
  std::chrono::milliseconds close_timeout{std::chrono::seconds(5)};
  // When set, a ping goes out after half this much silence and the connection fails with
  // TIMEOUT if nothing at all arrives within it. Frames are only read inside receive(), so use
  // this only with a coroutine that keeps receiving.
  std::optional<std::chrono::milliseconds> idle_timeout{};
  std::size_t max_message_bytes = std::size_t{64} << 20;
  // Roots trusted in addition to the system's (wss:// only). Verification is always on.
  net::TlsOptions tls{};
};

class Connection {
 public:
  // Connects, on the awaiting coroutine's executor. Throws Error. Build the options in a named
  // variable: g++ 12 corrupts an aggregate temporary written inside a co_await expression.
  static Task<std::unique_ptr<Connection>> connect(std::string url, ConnectOptions options);
  static Task<std::unique_ptr<Connection>> connect(std::string url);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Task<void> send_text(std::string text);
  Task<void> send_binary(std::string data);
  Task<void> send(Message message);
  Task<void> ping(std::string payload);
  Task<void> ping() { return ping(std::string{}); }
  Task<void> pong(std::string payload);
  Task<void> pong() { return pong(std::string{}); }

  // The next data message. `timeout`, when given, bounds the wait and closes the connection when
  // it passes. Throws Error with kind CLOSED once the peer has closed (close_code says how).
  Task<Message> receive(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // As receive(), for a loop over the stream: none once it ended by a close handshake
  // (Error::is_normal_close); every other end still throws.
  Task<std::optional<Message>> next(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Sends a close frame and waits for the peer's (bounded by close_timeout). Harmless when the
  // connection is closed already.
  Task<void> close(std::uint16_t code, std::string reason);
  Task<void> close() { return close(1000, std::string{}); }
  Task<void> close(std::uint16_t code) { return close(code, std::string{}); }

  // Called during receive() for each control frame that arrives.
  void set_control_callback(std::function<void(ControlKind, std::string_view payload)> callback);

  bool is_open() const noexcept;
  // The subprotocol the server chose, empty when none.
  const std::string& subprotocol() const noexcept;
  // The close frame the peer sent, once one arrived.
  std::optional<std::pair<std::uint16_t, std::string>> peer_close() const;

  struct Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  static Task<std::unique_ptr<Connection>> connect_moved(std::string url, ConnectOptions options);
  std::shared_ptr<Impl> impl_;
};

}  // namespace qorv_support::websocket
