#include "qorv_support/websocket/client.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <stdexcept>

#include "qorv_support/http/headers.hpp"
#include "qorv_support/websocket/detail/any_stream.hpp"
#include "qorv_support/net/cancellation.hpp"
#include "qorv_support/net/reactor.hpp"
#include "qorv_support/net/tls.hpp"
#include "qorv_support/net/url.hpp"

namespace qorv_support::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

std::string_view to_string(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::INVALID_URL:
      return "INVALID_URL";
    case ErrorKind::CONNECT:
      return "CONNECT";
    case ErrorKind::HANDSHAKE:
      return "HANDSHAKE";
    case ErrorKind::TIMEOUT:
      return "TIMEOUT";
    case ErrorKind::CLOSED:
      return "CLOSED";
    case ErrorKind::PROTOCOL:
      return "PROTOCOL";
    case ErrorKind::MESSAGE_TOO_LARGE:
      return "MESSAGE_TOO_LARGE";
    case ErrorKind::IO:
      return "IO";
  }
  return "IO";
}

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// For the stream's own operations: they get no cancellation slot (see `guarded`).
inline auto op_token() {
  return asio::bind_cancellation_slot(asio::cancellation_slot(), use_tuple);
}

struct Target {
  bool tls = false;
  std::string host;  // for the resolver and certificate checks, IPv6 without brackets
  std::string host_header;
  std::string port;
  std::string path_and_query;
  std::string shown;  // for messages: no user info, no query
};

Target parse_target(const std::string& url) {
  net::Endpoint ep;
  try {
    ep = net::parse_endpoint(url);
  } catch (const net::UrlError& e) {
    throw Error(ErrorKind::INVALID_URL, std::string("WebSocket URL: ") + e.what());
  }
  if (ep.scheme != "ws" && ep.scheme != "wss")
    throw Error(ErrorKind::INVALID_URL,
                "WebSocket URL scheme must be ws or wss, not '" + ep.scheme + "'");
  Target t;
  t.tls = ep.secure();
  t.host = ep.host;
  t.host_header = ep.host_header();
  t.port = std::to_string(ep.port);
  t.path_and_query = ep.target;
  t.shown = ep.origin() + ep.target.substr(0, ep.target.find('?'));
  return t;
}

std::string truncate_utf8(std::string s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

// A CR or LF in a caller's header would let it write headers of its own choosing.
void check_request(const ConnectOptions& options) {
  for (const auto& [name, value] : options.headers) {
    if (!http::is_header_token(name))
      throw std::invalid_argument("invalid header name '" + name + "'");
    // The value is not echoed: it may be a credential.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      throw std::invalid_argument("invalid value of header '" + name + "'");
  }
  for (const auto& p : options.subprotocols)
    if (!http::is_header_token(p)) throw std::invalid_argument("invalid subprotocol '" + p + "'");
}

bool valid_close_code(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

}  // namespace

// State shared by the connection and every operation in flight, so that destroying the
// Connection while a coroutine still waits on it is safe.
struct Connection::Impl {
  explicit Impl(asio::any_io_executor ex) : executor(std::move(ex)), resolver(executor) {}
  virtual ~Impl() = default;

  virtual Task<error_code> write(bool text, std::string_view data) = 0;
  virtual Task<error_code> read(beast::flat_buffer& buffer, bool& text) = 0;
  virtual Task<error_code> control(ControlKind kind, std::string payload) = 0;
  virtual Task<error_code> close_handshake(ws::close_reason reason) = 0;
  virtual ws::close_reason peer_reason() const = 0;
  virtual bool stream_open() const = 0;
  virtual tcp::socket& socket() = 0;

  // Ends the transport now; pending operations finish with an error.
  void abort() noexcept {
    open = false;
    resolver.cancel();
    error_code ignored;
    socket().close(ignored);
  }

  // A timer that aborts the connection when `after` passes, unless disarmed first. The flags are
  // shared with the handler, which may already be queued when the deadline is disarmed.
  struct Deadline {
    struct Flags {
      bool armed = true;
      bool fired = false;
    };
    std::shared_ptr<Flags> flags = std::make_shared<Flags>();
    std::optional<asio::steady_timer> timer;
    Deadline(Impl& impl, std::optional<std::chrono::milliseconds> after) {
      if (!after) return;
      timer.emplace(impl.executor, *after);
      timer->async_wait([weak = impl.weak_from_self(), f = flags](error_code ec) {
        if (ec || !f->armed) return;
        f->fired = true;
        if (auto self = weak.lock()) self->abort();
      });
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() {
      flags->armed = false;
      if (timer) timer->cancel();
    }
    bool expired() const { return flags->fired; }
  };

  std::weak_ptr<Impl> weak_from_self() { return self_weak; }

  asio::any_io_executor executor;
  tcp::resolver resolver;
  std::weak_ptr<Impl> self_weak;
  std::string shown;
  ConnectOptions options;
  std::string subprotocol;
  bool open = false;
  bool reading = false;
  bool closing = false;     // close() was called here
  bool destroyed = false;   // the Connection is gone; only operations in flight hold this
  std::optional<std::pair<std::uint16_t, std::string>> peer_close;
  std::function<void(ControlKind, std::string_view)> control_callback;

  // First-come queue of writers; frames of one message never interleave with another's.
  struct Waiter {
    asio::steady_timer timer;
    bool granted = false;
  };
  bool writer_busy = false;
  std::deque<Waiter*> waiters;

  void release_writer() noexcept {
    if (waiters.empty()) {
      writer_busy = false;
      return;
    }
    Waiter* next = waiters.front();
    waiters.pop_front();
    next->granted = true;
    next->timer.cancel();
  }
};

namespace {

using Impl = Connection::Impl;

using detail::AnyStream;
// One WebSocket stream type for plain and TLS connections: its operations compile once.
using WsStream = ws::stream<AnyStream>;

AnyStream make_transport(const asio::any_io_executor& ex, asio::ssl::context* tls) {
  // Asio's TLS stream, not beast::ssl_stream: clang 16 finds two async_teardown overloads for
  // the latter (its friend declaration and definition differ in their constraint).
  if (tls) return AnyStream::make<asio::ssl::stream<beast::tcp_stream>>(ex, *tls);
  return AnyStream::make<beast::tcp_stream>(ex);
}

struct StreamImpl : Impl {
  StreamImpl(asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> tls_context)
      : Impl(ex), tls(std::move(tls_context)), ws(make_transport(executor, tls.get())) {}

  Task<error_code> write(bool text, std::string_view data) override {
    ws.text(text);
    auto [ec, n] = co_await ws.async_write(asio::buffer(data.data(), data.size()), op_token());
    (void)n;
    co_return ec;
  }
  Task<error_code> read(beast::flat_buffer& buffer, bool& text) override {
    auto [ec, n] = co_await ws.async_read(buffer, op_token());
    (void)n;
    text = ws.got_text();
    co_return ec;
  }
  Task<error_code> control(ControlKind kind, std::string payload) override {
    ws::ping_data data(payload.data(), payload.size());
    auto [ec] = kind == ControlKind::PING ? co_await ws.async_ping(data, op_token())
                                          : co_await ws.async_pong(data, op_token());
    co_return ec;
  }
  Task<error_code> close_handshake(ws::close_reason reason) override {
    auto [ec] = co_await ws.async_close(reason, op_token());
    co_return ec;
  }
  ws::close_reason peer_reason() const override { return ws.reason(); }
  bool stream_open() const override { return ws.is_open(); }
  tcp::socket& socket() override { return ws.next_layer().tcp().socket(); }

  std::shared_ptr<asio::ssl::context> tls;  // null for ws://; outlives the stream using it
  WsStream ws;
};

std::shared_ptr<asio::ssl::context> tls_context(const net::TlsOptions& options) {
  try {
    return net::make_client_tls_context(options);
  } catch (const net::TlsError& e) {
    throw Error(ErrorKind::CONNECT, e.what());
  }
}

std::string reason_text(const ws::close_reason& r) {
  return std::string(r.reason.data(), r.reason.size());
}

bool is_cancel(const error_code& ec) {
  return ec == asio::error::operation_aborted;
}

// Turns a failed operation into the error the caller sees, and ends the connection.
[[noreturn]] void fail(Impl& impl, const error_code& ec, const char* what, bool timed_out) {
  const bool was_closing = impl.closing;
  if (ec == ws::error::closed) {
    auto reason = impl.peer_reason();
    impl.peer_close.emplace(static_cast<std::uint16_t>(reason.code), reason_text(reason));
    impl.abort();
    Error e(ErrorKind::CLOSED, "WebSocket closed by the peer with code " +
                                   std::to_string(reason.code) +
                                   (reason.reason.empty() ? "" : ": " + reason_text(reason)));
    e.close_code = static_cast<std::uint16_t>(reason.code);
    e.close_reason = reason_text(reason);
    throw e;
  }
  impl.abort();
  if (timed_out)
    throw Error(ErrorKind::TIMEOUT,
                std::string("WebSocket ") + what + " timed out on " + impl.shown);
  // Ended here, by close() or by destroying the Connection.
  if (was_closing) throw Error(ErrorKind::CLOSED, "WebSocket connection is closed");
  // Ended by the other operation under way, which met the peer's close frame: this one ends
  // with the same close.
  if (impl.peer_close && !is_cancel(ec)) {
    Error e(ErrorKind::CLOSED, "WebSocket closed by the peer with code " +
                                   std::to_string(impl.peer_close->first) +
                                   (impl.peer_close->second.empty() ? "" : ": " + impl.peer_close->second));
    e.close_code = impl.peer_close->first;
    e.close_reason = impl.peer_close->second;
    throw e;
  }
  if (ec == beast::error::timeout)
    throw Error(ErrorKind::TIMEOUT,
                std::string("WebSocket ") + what + " timed out on " + impl.shown);
  if (ec == ws::error::message_too_big || ec == ws::error::buffer_overflow)
    throw Error(ErrorKind::MESSAGE_TOO_LARGE, "WebSocket message exceeds " +
                                                  std::to_string(impl.options.max_message_bytes) +
                                                  " bytes on " + impl.shown);
  if (is_cancel(ec)) net::raise_cancelled(std::string("WebSocket ") + what + " cancelled");
  if (ec == ws::condition::protocol_violation)
    throw Error(ErrorKind::PROTOCOL,
                "WebSocket protocol error from " + impl.shown + ": " + ec.message());
  throw Error(ErrorKind::IO, std::string("WebSocket connection lost during ") + what + " on " +
                                 impl.shown + ": " + ec.message());
}

// `or_closing`: also refuse when close() has begun (new sends, not those already queued).
void require_open(const Impl& impl, bool or_closing = false) {
  if (!impl.open || (or_closing && impl.closing)) {
    Error e(ErrorKind::CLOSED,
            impl.open ? "WebSocket connection is closing" : "WebSocket connection is closed");
    if (impl.peer_close) {
      e.close_code = impl.peer_close->first;
      e.close_reason = impl.peer_close->second;
    }
    throw e;
  }
}

// Holds the writer's place; the next waiter gets it when this goes away.
class WriterTurn {
 public:
  explicit WriterTurn(Impl& impl) : impl_(impl) {}
  WriterTurn(const WriterTurn&) = delete;
  WriterTurn& operator=(const WriterTurn&) = delete;
  ~WriterTurn() {
    if (held_) impl_.release_writer();
  }
  Task<void> acquire() {
    if (!impl_.writer_busy) {
      impl_.writer_busy = true;
      held_ = true;
      co_return;
    }
    Impl::Waiter waiter{asio::steady_timer(impl_.executor, asio::steady_timer::time_point::max())};
    impl_.waiters.push_back(&waiter);
    struct Unlink {
      WriterTurn& turn;
      Impl::Waiter& waiter;
      ~Unlink() {
        if (waiter.granted)
          turn.held_ = true;
        else
          std::erase(turn.impl_.waiters, &waiter);
      }
    } unlink{*this, waiter};
    std::exception_ptr cancelled;
    try {
      auto [ec] = co_await waiter.timer.async_wait(use_tuple);
      (void)ec;
    } catch (const boost::system::system_error&) {
      cancelled = std::current_exception();
    }
    if (!waiter.granted) {
      // Nothing was written: the connection stays usable.
      (co_await asio::this_coro::cancellation_state).clear();
      net::raise_cancelled("WebSocket send cancelled while waiting to write");
    }
  }

 private:
  Impl& impl_;
  bool held_ = false;
};

// Awaits `op` (operations of the stream, which get no cancellation slot of their own) and
// reports a cancellation of the awaiting coroutine as operation_aborted, so that the clean-up
// after it runs outside any catch block. The cancellation handler sits in the coroutine's slot
// for the whole operation and aborts the connection: a multi-step Beast operation would lose a
// signal that falls between two of its steps, and one that arrives after the operation completed
// (its handler not yet run) still counts. The cancellation is then observed: the coroutine's
// record of it is cleared, so that its clean-up may await. One recorded before the operation
// starts raises at once and leaves the connection untouched.
template <typename F>
Task<error_code> guarded(Impl& impl, F op) {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    cs.clear();
    net::raise_cancelled("WebSocket operation cancelled");
  }
  struct Scope {
    asio::cancellation_slot slot;
    ~Scope() {
      if (slot.is_connected()) slot.clear();
    }
  } scope{cs.slot()};
  // Per operation: a reader and a writer may be under way at once, and only the one whose
  // own coroutine was cancelled ends as cancelled.
  auto hit = std::make_shared<bool>(false);
  if (scope.slot.is_connected()) {
    scope.slot.assign([weak = impl.weak_from_self(), hit](asio::cancellation_type) {
      if (auto self = weak.lock()) {
        *hit = true;
        self->abort();
      }
    });
  }
  error_code ec;
  try {
    ec = co_await op();
  } catch (const boost::system::system_error& e) {
    // A multi-step operation met the recorded cancellation at one of its own co_awaits.
    if (!is_cancel(e.code())) throw;
    *hit = true;
    impl.abort();
  }
  if (scope.slot.is_connected()) scope.slot.clear();
  if (*hit) {
    cs.clear();
    ec = asio::error::operation_aborted;
  } else if (is_cancel(ec)) {
    // Not cancelled: the other side of this connection ended it under us (the reader met the
    // peer's close or a failure), so this operation fails as the connection did.
    ec = asio::error::connection_aborted;
  }
  co_return ec;
}

Task<void> do_write(std::shared_ptr<Impl> impl, bool text, std::string data) {
  require_open(*impl, true);
  WriterTurn turn(*impl);
  co_await turn.acquire();
  require_open(*impl);
  Impl::Deadline deadline(*impl, impl->options.write_timeout);
  auto ec = co_await guarded(*impl, [&] { return impl->write(text, data); });
  if (ec) fail(*impl, ec, "send", deadline.expired());
}

Task<void> do_control(std::shared_ptr<Impl> impl, ControlKind kind, std::string payload) {
  if (payload.size() > 125)
    throw std::invalid_argument("WebSocket ping/pong payload exceeds 125 bytes");
  require_open(*impl, true);
  WriterTurn turn(*impl);
  co_await turn.acquire();
  require_open(*impl);
  Impl::Deadline deadline(*impl, impl->options.write_timeout);
  auto ec = co_await guarded(*impl, [&] { return impl->control(kind, std::move(payload)); });
  if (ec) fail(*impl, ec, kind == ControlKind::PING ? "ping" : "pong", deadline.expired());
}

Task<Message> do_receive(std::shared_ptr<Impl> impl,
                         std::optional<std::chrono::milliseconds> timeout) {
  if (impl->reading) throw std::logic_error("WebSocket receive() is already in progress");
  require_open(*impl);
  impl->reading = true;
  struct Reset {
    Impl& impl;
    ~Reset() { impl.reading = false; }
  } reset{*impl};
  beast::flat_buffer buffer;
  bool text = false;
  Impl::Deadline deadline(*impl, timeout);
  auto ec = co_await guarded(*impl, [&] { return impl->read(buffer, text); });
  if (ec) fail(*impl, ec, "receive", deadline.expired());
  co_return Message{text ? MessageKind::TEXT : MessageKind::BINARY,
                    beast::buffers_to_string(buffer.data())};
}

Task<void> do_close(std::shared_ptr<Impl> impl, std::uint16_t code, std::string reason) {
  if (!valid_close_code(code))
    throw std::invalid_argument("invalid WebSocket close code " + std::to_string(code));
  if (!impl->open || impl->closing) co_return;
  // From here on new sends are refused; those already queued go out before the close frame.
  impl->closing = true;
  // Also bounds the wait behind a stalled writer.
  Impl::Deadline deadline(*impl, impl->options.close_timeout);
  WriterTurn turn(*impl);
  try {
    co_await turn.acquire();
  } catch (...) {
    impl->abort();  // a close that is cancelled still leaves the connection closed
    throw;
  }
  if (!impl->open) co_return;
  ws::close_reason cr(static_cast<ws::close_code>(code), truncate_utf8(std::move(reason), 123));
  auto ec = co_await guarded(*impl, [&] { return impl->close_handshake(cr); });
  if (!ec) {
    auto peer = impl->peer_reason();
    impl->peer_close.emplace(static_cast<std::uint16_t>(peer.code), reason_text(peer));
  }
  impl->abort();
  if (is_cancel(ec) && !deadline.expired() && !impl->destroyed)
    net::raise_cancelled("WebSocket close cancelled");
  // A peer that does not answer the close, or drops the line instead, still leaves us closed.
}

template <typename Ws>
void configure(Ws& stream, Impl& impl, const ConnectOptions& options) {
  stream.read_message_max(options.max_message_bytes);
  stream.set_option(ws::stream_base::decorator([&options](ws::request_type& req) {
    if (!options.subprotocols.empty()) {
      std::string offered;
      for (const auto& p : options.subprotocols) offered += (offered.empty() ? "" : ", ") + p;
      req.set(beast::http::field::sec_websocket_protocol, offered);
    }
    for (const auto& [name, value] : options.headers) req.insert(name, value);
  }));
  stream.control_callback([&impl](ws::frame_type kind, beast::string_view payload) {
    if (!impl.control_callback) return;
    ControlKind k = kind == ws::frame_type::ping   ? ControlKind::PING
                    : kind == ws::frame_type::pong ? ControlKind::PONG
                                                   : ControlKind::CLOSE;
    impl.control_callback(k, std::string_view(payload.data(), payload.size()));
  });
}

template <typename Ws>
void set_session_timeouts(Ws& stream, const ConnectOptions& options) {
  ws::stream_base::timeout t{};
  t.handshake_timeout = options.close_timeout;
  t.idle_timeout = options.idle_timeout
                       ? beast::websocket::stream_base::duration(*options.idle_timeout)
                       : ws::stream_base::none();
  t.keep_alive_pings = options.idle_timeout.has_value();
  stream.set_option(t);
}

// Connects and upgrades; returns the error code of the failing step and names the step.
template <typename Ws>
Task<error_code> open_stream(Ws& stream, Impl& impl, const Target& target, const char*& step,
                             ws::response_type& response, std::string& tls_failure) {
  step = "name resolution";
  auto [rec, endpoints] =
      co_await impl.resolver.async_resolve(target.host, target.port, op_token());
  if (rec) co_return rec;
  step = "connect";
  // Each address in turn, its socket opened here: Asio's range connect reports a socket it
  // could not open (no descriptor left) as operation_aborted, which hides the cause.
  error_code cec = asio::error::host_not_found;
  auto& tcp = stream.next_layer().tcp();
  for (const auto& entry : endpoints) {
    error_code ignored;
    tcp.socket().close(ignored);
    tcp.socket().open(entry.endpoint().protocol(), cec);
    if (cec) co_return cec;
    auto [ec] = co_await tcp.async_connect(entry.endpoint(), op_token());
    cec = ec;
    if (!cec || is_cancel(cec)) break;  // cancelled, or out of time (the socket was aborted)
  }
  if (cec) co_return cec;
  if (SSL* ssl = stream.next_layer().tls_handle()) {
    step = "TLS handshake";
    auto& tls = stream.next_layer();
    bool prepared = true;
    try {
      net::prepare_client_session(ssl, target.host);
    } catch (const net::TlsError& e) {
      tls_failure = e.what();
      prepared = false;
    }
    if (!prepared) co_return asio::error::invalid_argument;
    auto [tec] = co_await tls.async_handshake(asio::ssl::stream_base::client, op_token());
    if (tec) {
      tls_failure = net::verify_failure_reason(ssl);
      co_return tec;
    }
  }
  step = "upgrade";
  auto [hec] = co_await stream.async_handshake(response, target.host_header, target.path_and_query,
                                               op_token());
  co_return hec;
}

template <typename Ws>
Task<void> connect_stream(Ws& stream, Impl& impl, const Target& target) {
  configure(stream, impl, impl.options);
  ws::stream_base::timeout t{};
  t.handshake_timeout = impl.options.connect_timeout;
  t.idle_timeout = ws::stream_base::none();
  t.keep_alive_pings = false;
  stream.set_option(t);

  const char* step = "connect";
  std::string tls_failure;
  ws::response_type response;
  Impl::Deadline deadline(impl, impl.options.connect_timeout);
  auto ec = co_await guarded(
      impl, [&] { return open_stream(stream, impl, target, step, response, tls_failure); });
  const bool expired = deadline.expired();
  if (ec) {
    impl.abort();
    if (expired || ec == beast::error::timeout)
      throw Error(ErrorKind::TIMEOUT,
                  std::string("WebSocket ") + step + " to " + target.shown + " timed out");
    if (is_cancel(ec)) net::raise_cancelled("WebSocket connect cancelled");
    if (std::string_view(step) == "upgrade") {
      Error e(ErrorKind::HANDSHAKE,
              "WebSocket upgrade to " + target.shown + " failed: " +
                  (response.result_int() != 0 ? "HTTP " + std::to_string(response.result_int())
                                              : ec.message()));
      if (response.result_int() != 0) {
        e.http_status = static_cast<int>(response.result_int());
        e.http_body = response.body().substr(0, 64 * 1024);
      }
      throw e;
    }
    throw Error(ErrorKind::CONNECT,
                std::string("WebSocket ") + step + " to " + target.shown +
                    " failed: " + (tls_failure.empty() ? ec.message() : tls_failure));
  }
  std::string chosen(response[beast::http::field::sec_websocket_protocol]);
  if (!chosen.empty() &&
      std::find(impl.options.subprotocols.begin(), impl.options.subprotocols.end(), chosen) ==
          impl.options.subprotocols.end()) {
    impl.abort();
    throw Error(ErrorKind::HANDSHAKE, "WebSocket server at " + target.shown +
                                          " chose a subprotocol that was not offered: " + chosen);
  }
  impl.subprotocol = std::move(chosen);
  set_session_timeouts(stream, impl.options);
  impl.open = true;
}

}  // namespace

Task<std::unique_ptr<Connection>> Connection::connect(std::string url, ConnectOptions options) {
  return connect_moved(std::move(url), std::move(options));
}

// An overload rather than a default argument: a defaulted aggregate would be a temporary inside
// the caller's co_await expression, which g++ 12 miscompiles.
Task<std::unique_ptr<Connection>> Connection::connect(std::string url) {
  return connect_moved(std::move(url), ConnectOptions());
}

Task<std::unique_ptr<Connection>> Connection::connect_moved(std::string url,
                                                            ConnectOptions options) {
  Target target = parse_target(url);
  check_request(options);
  auto executor = co_await asio::this_coro::executor;
  // The first socket of an event loop builds its reactor, which takes descriptors of its own.
  if (error_code ec = net::open_reactor(executor)) {
    throw Error(ErrorKind::CONNECT,
                "WebSocket connect to " + target.shown + " failed: " + ec.message());
  }
  auto stream_impl =
      std::make_shared<StreamImpl>(executor, target.tls ? tls_context(options.tls) : nullptr);
  std::shared_ptr<Impl> impl = stream_impl;
  impl->self_weak = impl;
  impl->shown = target.shown;
  impl->options = std::move(options);
  co_await connect_stream(stream_impl->ws, *impl, target);
  co_return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

Connection::~Connection() {
  try {
    if (impl_) {
      impl_->control_callback = nullptr;
      impl_->closing = true;
      impl_->destroyed = true;
      impl_->abort();
    }
  } catch (...) {
  }
}

Task<void> Connection::send_text(std::string text) {
  return do_write(impl_, true, std::move(text));
}
Task<void> Connection::send_binary(std::string data) {
  return do_write(impl_, false, std::move(data));
}
Task<void> Connection::send(Message message) {
  return do_write(impl_, message.is_text(), std::move(message.data));
}
Task<void> Connection::ping(std::string payload) {
  return do_control(impl_, ControlKind::PING, std::move(payload));
}
Task<void> Connection::pong(std::string payload) {
  return do_control(impl_, ControlKind::PONG, std::move(payload));
}
Task<Message> Connection::receive(std::optional<std::chrono::milliseconds> timeout) {
  return do_receive(impl_, timeout);
}
Task<std::optional<Message>> Connection::next(std::optional<std::chrono::milliseconds> timeout) {
  std::optional<Message> message;
  try {
    message = co_await do_receive(impl_, timeout);
  } catch (const Error& e) {
    if (!e.is_normal_close()) throw;
  }
  co_return message;
}
Task<void> Connection::close(std::uint16_t code, std::string reason) {
  return do_close(impl_, code, std::move(reason));
}
void Connection::set_control_callback(std::function<void(ControlKind, std::string_view)> callback) {
  impl_->control_callback = std::move(callback);
}
bool Connection::is_open() const noexcept {
  return impl_->open;
}
const std::string& Connection::subprotocol() const noexcept {
  return impl_->subprotocol;
}
std::optional<std::pair<std::uint16_t, std::string>> Connection::peer_close() const {
  return impl_->peer_close;
}

}  // namespace qorv_support::websocket
