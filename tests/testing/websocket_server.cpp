#include "tests/testing/websocket_server.hpp"

#include <strings.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "qorv_support/websocket/detail/any_stream.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace qorv_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Kind = WebSocketScript::Step::Kind;
using AnyStream = qorv_support::websocket::detail::AnyStream;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::EXPECT_TEXT:
      return "expect_text";
    case Kind::EXPECT_BINARY:
      return "expect_binary";
    case Kind::RECEIVE:
      return "receive";
    case Kind::ECHO:
      return "echo";
    case Kind::SEND_TEXT:
      return "send_text";
    case Kind::SEND_BINARY:
      return "send_binary";
    case Kind::PING:
      return "ping";
    case Kind::DELAY:
      return "delay";
    case Kind::CLOSE:
      return "close";
    case Kind::EXPECT_CLOSE:
      return "expect_close";
    case Kind::EXPECT_DISCONNECT:
      return "expect_disconnect";
    case Kind::DROP:
      return "drop";
    case Kind::SEND_RAW:
      return "send_raw";
    case Kind::WAIT_FOR:
      return "wait_for";
  }
  return "?";
}

WebSocketScript::Step step(Kind kind, std::optional<std::string> data = std::nullopt) {
  WebSocketScript::Step s;
  s.kind = kind;
  s.data = std::move(data);
  return s;
}
}  // namespace

WebSocketScript& WebSocketScript::accept_subprotocol(std::string protocol) {
  subprotocol = std::move(protocol);
  return *this;
}
WebSocketScript& WebSocketScript::reject(int status, std::string body) {
  rejection.emplace(status, std::move(body));
  return *this;
}
WebSocketScript& WebSocketScript::expect_text(std::optional<std::string> expected) {
  steps.push_back(step(Kind::EXPECT_TEXT, std::move(expected)));
  return *this;
}
WebSocketScript& WebSocketScript::expect_binary(std::optional<std::string> expected) {
  steps.push_back(step(Kind::EXPECT_BINARY, std::move(expected)));
  return *this;
}
WebSocketScript& WebSocketScript::receive(std::size_t count) {
  steps.push_back(step(Kind::RECEIVE));
  steps.back().count = count;
  return *this;
}
WebSocketScript& WebSocketScript::echo(std::size_t count) {
  steps.push_back(step(Kind::ECHO));
  steps.back().count = count;
  return *this;
}
WebSocketScript& WebSocketScript::send_text(std::string text) {
  steps.push_back(step(Kind::SEND_TEXT, std::move(text)));
  return *this;
}
WebSocketScript& WebSocketScript::send_binary(std::string data) {
  steps.push_back(step(Kind::SEND_BINARY, std::move(data)));
  return *this;
}
WebSocketScript& WebSocketScript::ping(std::string payload) {
  steps.push_back(step(Kind::PING, std::move(payload)));
  return *this;
}
WebSocketScript& WebSocketScript::delay(std::chrono::milliseconds duration) {
  steps.push_back(step(Kind::DELAY));
  steps.back().delay = duration;
  return *this;
}
WebSocketScript& WebSocketScript::wait_for(std::shared_ptr<Gate> gate) {
  steps.push_back(step(Kind::WAIT_FOR));
  steps.back().gate = std::move(gate);
  return *this;
}
WebSocketScript& WebSocketScript::close(std::uint16_t code, std::string reason) {
  steps.push_back(step(Kind::CLOSE, std::move(reason)));
  steps.back().code = code;
  return *this;
}
WebSocketScript& WebSocketScript::expect_close(std::optional<std::uint16_t> code) {
  steps.push_back(step(Kind::EXPECT_CLOSE));
  steps.back().expected_code = code;
  return *this;
}
WebSocketScript& WebSocketScript::expect_disconnect() {
  steps.push_back(step(Kind::EXPECT_DISCONNECT));
  return *this;
}
WebSocketScript& WebSocketScript::drop() {
  steps.push_back(step(Kind::DROP));
  return *this;
}
WebSocketScript& WebSocketScript::send_raw(std::string bytes) {
  steps.push_back(step(Kind::SEND_RAW, std::move(bytes)));
  return *this;
}

std::string websocket_frame(std::uint8_t opcode, std::string_view payload, bool fin,
                            std::uint8_t rsv, bool masked) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | ((rsv & 7) << 4) | (opcode & 0x0F)));
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  const std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(mask_bit | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(mask_bit | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      f.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) f.append(key, 4);
  for (std::size_t i = 0; i < n; ++i)
    f.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  return f;
}

std::string WebSocketServerConnection::header(std::string_view name) const {
  for (const auto& [k, v] : request_headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return {};
}

struct WebSocketServer::State {
  // Declared before the I/O objects: coroutine frames still pending when the io_context goes
  // away refer to them.
  std::vector<WebSocketScript> scripts;
  WebSocketServerOptions options;
  std::optional<asio::ssl::context> tls;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer lifetime{io};
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<WebSocketServerConnection> records;
  std::vector<std::string> failures;
  std::size_t ended = 0;
  std::thread thread;

  template <typename F>
  void update(std::size_t i, F f) {
    std::lock_guard lock(mutex);
    f(records[i]);
  }
  void fail(std::size_t i, std::size_t step_index, const std::string& what) {
    std::lock_guard lock(mutex);
    failures.push_back("connection " + std::to_string(i) + " step " + std::to_string(step_index) +
                       ": " + what);
  }
  void end(std::size_t i, bool finished) {
    {
      std::lock_guard lock(mutex);
      records[i].finished = finished;
      ++ended;
    }
    changed.notify_all();
  }
};

namespace {

using State = WebSocketServer::State;

// Closes the socket if a step outlives its time-out. The flags outlive the step because the
// handler may already be queued when the step ends.
class StepDeadline {
 public:
  StepDeadline(asio::any_io_executor ex, std::chrono::milliseconds after, tcp::socket& socket)
      : timer_(ex, after) {
    timer_.async_wait([f = flags_, &socket](error_code ec) {
      if (ec || !f->armed) return;
      f->fired = true;
      error_code ignored;
      socket.close(ignored);
    });
  }
  ~StepDeadline() {
    flags_->armed = false;
    timer_.cancel();
  }
  bool fired() const { return flags_->fired; }

 private:
  struct Flags {
    bool armed = true;
    bool fired = false;
  };
  std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
  asio::steady_timer timer_;
};

struct StepError {
  std::string what;
};

// One WebSocket stream type for plain and TLS connections: its operations compile once.
using Ws = ws::stream<AnyStream>;

class Session {
 public:
  Session(State& s, std::size_t index, Ws& ws) : s_(s), i_(index), ws_(ws) {}

  asio::awaitable<void> run() {
    const WebSocketScript& script = s_.scripts[i_];
    bool finished = false;
    try {
      if (co_await handshake(script)) {
        for (step_ = 0; step_ < script.steps.size(); ++step_) {
          if (!co_await run_step(script.steps[step_])) break;
        }
        finished = step_ == script.steps.size();
      }
    } catch (const StepError& e) {
      s_.fail(i_, step_, std::string(step_name()) + ": " + e.what);
    } catch (const std::exception& e) {
      s_.fail(i_, step_, std::string(step_name()) + ": " + e.what());
    }
    error_code ignored;
    socket().close(ignored);
    s_.end(i_, finished);
  }

 private:
  tcp::socket& socket() { return ws_.next_layer().tcp().socket(); }
  const char* step_name() const {
    const auto& steps = s_.scripts[i_].steps;
    return step_ < steps.size() ? kind_name(steps[step_].kind) : "handshake";
  }
  void check(const error_code& ec, const StepDeadline& d, const char* what) {
    if (!ec) return;
    if (d.fired()) throw StepError{std::string("timed out during ") + what};
    throw StepError{std::string(what) + " failed: " + ec.message()};
  }

  asio::awaitable<bool> handshake(const WebSocketScript& script) {
    StepDeadline d(ws_.get_executor(), s_.options.step_timeout, socket());
    if (s_.tls) {
      auto [ec] =
          co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
      check(ec, d, "TLS handshake");
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rec, n] = co_await http::async_read(ws_.next_layer(), buffer, req, use_tuple);
    (void)n;
    check(rec, d, "reading the upgrade request");
    s_.update(i_, [&](WebSocketServerConnection& r) {
      r.target = std::string(req.target());
      for (const auto& f : req) r.request_headers.emplace_back(f.name_string(), f.value());
    });
    if (script.rejection) {
      http::response<http::string_body> res{static_cast<http::status>(script.rejection->first),
                                            req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = script.rejection->second;
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(ws_.next_layer(), res, use_tuple);
      (void)wn;
      check(wec, d, "writing the refusal");
      co_return false;
    }
    if (script.subprotocol) {
      ws_.set_option(ws::stream_base::decorator([p = *script.subprotocol](ws::response_type& res) {
        res.set(http::field::sec_websocket_protocol, p);
      }));
    }
    ws_.control_callback([this](ws::frame_type kind, beast::string_view payload) {
      if (kind == ws::frame_type::pong)
        s_.update(i_, [&](WebSocketServerConnection& r) { r.pongs.emplace_back(payload); });
    });
    ws_.read_message_max(std::size_t{256} << 20);
    auto [aec] = co_await ws_.async_accept(req, use_tuple);
    check(aec, d, "accepting the upgrade");
    co_return true;
  }

  // One message; false when the client closed the connection instead (recorded).
  asio::awaitable<std::optional<WebSocketServerMessage>> read_one(bool close_expected) {
    StepDeadline d(ws_.get_executor(), s_.options.step_timeout, socket());
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
    (void)n;
    if (ec == ws::error::closed) {
      auto reason = ws_.reason();
      s_.update(i_, [&](WebSocketServerConnection& r) {
        r.close_code = static_cast<std::uint16_t>(reason.code);
        r.close_reason.assign(reason.reason.data(), reason.reason.size());
        r.disconnected = true;
      });
      if (!close_expected) throw StepError{"the client closed the connection"};
      co_return std::nullopt;
    }
    if (ec && close_expected && !d.fired()) {
      s_.update(i_, [](WebSocketServerConnection& r) { r.disconnected = true; });
      co_return std::nullopt;
    }
    check(ec, d, "reading a message");
    WebSocketServerMessage m{ws_.got_text(), beast::buffers_to_string(buffer.data())};
    s_.update(i_, [&](WebSocketServerConnection& r) { r.received.push_back(m); });
    co_return m;
  }

  asio::awaitable<void> write(bool text, const std::string& data) {
    StepDeadline d(ws_.get_executor(), s_.options.step_timeout, socket());
    ws_.text(text);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), use_tuple);
    (void)n;
    check(ec, d, "writing a message");
  }

  asio::awaitable<bool> run_step(const WebSocketScript::Step& st) {
    switch (st.kind) {
      case Kind::EXPECT_TEXT:
      case Kind::EXPECT_BINARY: {
        auto m = co_await read_one(false);
        const bool want_text = st.kind == Kind::EXPECT_TEXT;
        if (m->text != want_text)
          throw StepError{std::string("got a ") + (m->text ? "text" : "binary") + " message"};
        if (st.data && m->data != *st.data)
          throw StepError{"got '" + m->data.substr(0, 200) + "', expected '" + *st.data + "'"};
        co_return true;
      }
      case Kind::RECEIVE:
        for (std::size_t k = 0; k < st.count; ++k) co_await read_one(false);
        co_return true;
      case Kind::ECHO:
        for (std::size_t k = 0; k < st.count; ++k) {
          auto m = co_await read_one(false);
          co_await write(m->text, m->data);
        }
        co_return true;
      case Kind::SEND_TEXT:
      case Kind::SEND_BINARY:
        co_await write(st.kind == Kind::SEND_TEXT, *st.data);
        co_return true;
      case Kind::PING: {
        StepDeadline d(ws_.get_executor(), s_.options.step_timeout, socket());
        auto [ec] =
            co_await ws_.async_ping(ws::ping_data(st.data->data(), st.data->size()), use_tuple);
        check(ec, d, "sending a ping");
        co_return true;
      }
      case Kind::DELAY: {
        asio::steady_timer t(ws_.get_executor(), st.delay);
        co_await t.async_wait(use_tuple);
        co_return true;
      }
      case Kind::WAIT_FOR: {
        asio::steady_timer t(ws_.get_executor());
        while (!st.gate->is_open()) {
          t.expires_after(std::chrono::milliseconds(1));
          co_await t.async_wait(use_tuple);
        }
        co_return true;
      }
      case Kind::CLOSE: {
        StepDeadline d(ws_.get_executor(), s_.options.step_timeout, socket());
        auto [ec] = co_await ws_.async_close(
            ws::close_reason(static_cast<ws::close_code>(st.code), *st.data), use_tuple);
        check(ec, d, "the close handshake");
        auto reason = ws_.reason();
        s_.update(i_, [&](WebSocketServerConnection& r) {
          r.close_code = static_cast<std::uint16_t>(reason.code);
          r.close_reason.assign(reason.reason.data(), reason.reason.size());
        });
        co_return false;
      }
      case Kind::EXPECT_CLOSE:
      case Kind::EXPECT_DISCONNECT: {
        // Bounded: each read has its own time-out, and the client must end within the count.
        for (int k = 0; k < 10000; ++k) {
          if (!co_await read_one(true)) break;
        }
        WebSocketServerConnection rec;
        s_.update(i_, [&](WebSocketServerConnection& r) { rec = r; });
        if (st.kind == Kind::EXPECT_CLOSE) {
          if (!rec.close_code) throw StepError{"the connection ended without a close frame"};
          if (st.expected_code && *rec.close_code != *st.expected_code)
            throw StepError{"close code " + std::to_string(*rec.close_code) + ", expected " +
                            std::to_string(*st.expected_code)};
        }
        ++step_;
        co_return false;
      }
      case Kind::DROP:
        ++step_;
        co_return false;
      case Kind::SEND_RAW: {
        StepDeadline d(ws_.get_executor(), s_.options.step_timeout, socket());
        auto [ec, n] =
            co_await asio::async_write(ws_.next_layer(), asio::buffer(*st.data), use_tuple);
        (void)n;
        check(ec, d, "writing raw bytes");
        co_return true;
      }
    }
    co_return false;
  }

  State& s_;
  std::size_t i_;
  Ws& ws_;
  std::size_t step_ = 0;
};

asio::awaitable<void> session(State& s, std::size_t index, tcp::socket socket) {
  Ws stream(s.tls ? AnyStream::make<beast::ssl_stream<beast::tcp_stream>>(std::move(socket), *s.tls)
                  : AnyStream::make<beast::tcp_stream>(std::move(socket)));
  Session session(s, index, stream);
  co_await session.run();
}

asio::awaitable<void> accept_all(State& s) {
  for (std::size_t i = 0; i < s.scripts.size(); ++i) {
    auto [ec, socket] = co_await s.acceptor.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(s.io, session(s, i, std::move(socket)), asio::detached);
  }
}

}  // namespace

WebSocketServer::WebSocketServer(std::vector<WebSocketScript> connections,
                                 WebSocketServerOptions options)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.scripts = std::move(connections);
  s.options = options;
  s.records.resize(s.scripts.size());
  if (options.tls) {
    const auto& cert = TlsCertificate::self_signed();
    s.tls.emplace(asio::ssl::context::tls_server);
    s.tls->use_certificate_chain(asio::buffer(cert.cert_pem));
    s.tls->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();

  asio::co_spawn(s.io, accept_all(s), asio::detached);
  s.lifetime.expires_after(options.lifetime);
  s.lifetime.async_wait([&s](error_code ec) {
    if (!ec) s.io.stop();
  });
  s.thread = std::thread([&s] { s.io.run(); });
}

WebSocketServer::~WebSocketServer() {
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::uint16_t WebSocketServer::port() const {
  return state_->port;
}

std::string WebSocketServer::url(std::string_view path) const {
  return std::string(state_->options.tls ? "wss" : "ws") +
         "://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

bool WebSocketServer::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout,
                                  [&] { return state_->ended == state_->scripts.size(); });
}

std::vector<std::string> WebSocketServer::failures() const {
  std::lock_guard lock(state_->mutex);
  return state_->failures;
}

WebSocketServerConnection WebSocketServer::connection(std::size_t index) const {
  std::lock_guard lock(state_->mutex);
  return state_->records.at(index);
}

}  // namespace qorv_testing
