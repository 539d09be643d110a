#include "tests/testing/http_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tests/testing/tls_certificate.hpp"

namespace qorv_testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

const char* reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 529:
      return "Site Overloaded";
    default:
      return "Status";
  }
}

std::string chunk_of(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

}  // namespace

std::string ScriptedResponse::head(int status, const qorv_support::http::Headers& headers,
                                   std::optional<std::size_t> content_length, bool chunked) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  if (content_length) out += "Content-Length: " + std::to_string(*content_length) + "\r\n";
  return out + "\r\n";
}

ScriptedResponse ScriptedResponse::json(int status, std::string body,
                                        qorv_support::http::Headers extra) {
  return text(status, std::move(body), "application/json", std::move(extra));
}

ScriptedResponse ScriptedResponse::text(int status, std::string body, std::string content_type,
                                        qorv_support::http::Headers extra) {
  qorv_support::http::Headers h{{"Content-Type", std::move(content_type)}};
  for (auto& e : extra) h.add(e.first, e.second);
  ScriptedResponse r;
  r.writes.push_back({head(status, h, body.size()) + body, {}});
  return r;
}

ScriptedResponse ScriptedResponse::streamed(int status, qorv_support::http::Headers headers,
                                            std::vector<std::string> pieces, milliseconds delay,
                                            bool chunked) {
  ScriptedResponse r;
  r.writes.push_back({head(status, headers, std::nullopt, chunked), {}});
  for (auto& p : pieces) {
    if (p.empty()) continue;  // an empty chunk would end the body
    r.writes.push_back({chunked ? chunk_of(p) : std::move(p), delay});
  }
  if (chunked) {
    r.writes.push_back({"0\r\n\r\n", delay});
  } else {
    r.end = End::CLOSE;
  }
  return r;
}

ScriptedResponse ScriptedResponse::sse(const std::string& transcript, std::vector<std::size_t> cuts,
                                       milliseconds delay, bool chunked) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    if (cut <= at || cut >= transcript.size()) continue;
    pieces.push_back(transcript.substr(at, cut - at));
    at = cut;
  }
  pieces.push_back(transcript.substr(at));
  return streamed(200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}},
                  std::move(pieces), delay, chunked);
}

std::string ScriptedResponse::sse_transcript(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) out += "data: " + p + "\n\n";
  return out;
}

ScriptedResponse ScriptedResponse::raw(std::string bytes, End end) {
  ScriptedResponse r;
  r.writes.push_back({std::move(bytes), {}});
  r.end = end;
  return r;
}

ScriptedResponse ScriptedResponse::stall(milliseconds limit) {
  ScriptedResponse r;
  r.end = End::STALL;
  r.stall_limit = limit;
  return r;
}

ScriptedResponse& ScriptedResponse::truncate(std::size_t bytes, End e) {
  std::vector<Write> kept;
  for (auto& w : writes) {
    if (bytes == 0) break;
    if (w.bytes.size() > bytes) w.bytes.resize(bytes);
    bytes -= w.bytes.size();
    kept.push_back(std::move(w));
  }
  writes = std::move(kept);
  end = e;
  return *this;
}

ScriptedResponse& ScriptedResponse::delay_first(milliseconds delay) {
  if (writes.empty()) writes.push_back({"", delay});
  writes.front().delay = delay;
  return *this;
}

struct ScriptedHttpServer::State {
  ServerOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  asio::steady_timer lifetime{io};

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<Exchange> script;
  std::vector<ReceivedRequest> received;
  std::vector<std::string> failures;
  std::size_t connections = 0;
  std::size_t open_connections = 0;
  std::size_t peak_connections = 0;
  std::size_t peer_closes = 0;
  std::size_t resumed_handshakes = 0;
  bool stopped = false;

  void note_peer_close() {
    std::lock_guard lock(mutex);
    ++peer_closes;
    changed.notify_all();
  }
  void fail(std::string what) {
    std::lock_guard lock(mutex);
    failures.push_back(std::move(what));
  }

  // The exchange for a request: the next in the script or the fallback.
  ScriptedResponse answer(const ReceivedRequest& req) {
    std::optional<Exchange> ex;
    {
      std::lock_guard lock(mutex);
      if (options.record_requests) received.push_back(req);
      if (!script.empty()) {
        ex = std::move(script.front());
        script.pop_front();
      }
    }
    if (!ex) {
      if (options.fallback) return options.fallback(req);
      fail("unexpected request " + req.method + " " + req.target);
      return ScriptedResponse::text(500, "unexpected request").then(ScriptedResponse::End::CLOSE);
    }
    if (!ex->method.empty() && ex->method != req.method) {
      fail("expected method " + ex->method + ", got " + req.method + " " + req.target);
    }
    if (!ex->target.empty() && ex->target != req.target) {
      fail("expected target " + ex->target + ", got " + req.target);
    }
    if (ex->check) ex->check(req);
    return ex->respond ? ex->respond(req) : std::move(ex->response);
  }

  template <typename Stream>
  asio::awaitable<void> session(Stream& stream, tcp::socket& socket, std::size_t id) {
    boost::beast::flat_buffer buffer;
    for (std::size_t n = 0; n < options.max_requests_per_connection; ++n) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(options.max_request_body);
      auto [ec, _] = co_await bhttp::async_read(stream, buffer, parser, tuple_awaitable);
      if (ec) {
        // The client ended the connection (or sent garbage) between requests.
        if (ec != asio::error::operation_aborted) note_peer_close();
        co_return;
      }
      ReceivedRequest req;
      const auto& msg = parser.get();
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg)
        req.headers.add(std::string(f.name_string()), std::string(f.value()));
      req.body = msg.body();
      req.chunked = parser.chunked();
      req.connection = id;
      ScriptedResponse resp = answer(req);

      asio::steady_timer timer(io);
      for (const auto& w : resp.writes) {
        if (w.delay.count() > 0) {
          timer.expires_after(w.delay);
          co_await timer.async_wait(tuple_awaitable);
        }
        while (w.gate && !w.gate->is_open()) {
          timer.expires_after(milliseconds(1));
          co_await timer.async_wait(tuple_awaitable);
        }
        if (w.bytes.empty()) continue;
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(w.bytes), tuple_awaitable);
        (void)wn;
        if (wec) {
          note_peer_close();
          co_return;
        }
      }
      switch (resp.end) {
        case ScriptedResponse::End::KEEP_ALIVE:
          if (!msg.keep_alive()) co_return;
          continue;
        case ScriptedResponse::End::CLOSE: {
          error_code ignored;
          socket.shutdown(tcp::socket::shutdown_send, ignored);
          co_return;
        }
        case ScriptedResponse::End::RESET: {
          ::linger l{1, 0};
          ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
          error_code ignored;
          socket.close(ignored);
          co_return;
        }
        case ScriptedResponse::End::STALL: {
          // Wait for the peer to give up: a read that ends is the close the test expects.
          timer.expires_after(resp.stall_limit);
          bool timed_out = false;
          timer.async_wait([&](error_code e) {
            if (!e) {
              timed_out = true;
              error_code ignored;
              socket.cancel(ignored);
            }
          });
          char sink[1024];
          for (;;) {
            auto [rec, rn] = co_await socket.async_read_some(asio::buffer(sink), tuple_awaitable);
            (void)rn;
            if (rec) break;
          }
          timer.cancel();
          if (!timed_out) note_peer_close();
          co_return;
        }
      }
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, std::size_t id) {
    if (tls) {
      asio::ssl::stream<tcp::socket&> stream(socket, *tls);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
      if (ec) {
        note_peer_close();
        co_return;
      }
      if (SSL_session_reused(stream.native_handle()) == 1) {
        std::lock_guard lock(mutex);
        ++resumed_handshakes;
      }
      co_await session(stream, socket, id);
    } else {
      co_await session(socket, socket, id);
    }
  }

  // Counted from the accept until the server is done with the socket, however it ended.
  asio::awaitable<void> serve_counted(tcp::socket socket, std::size_t id) {
    co_await serve(std::move(socket), id);
    std::lock_guard lock(mutex);
    --open_connections;
  }

  asio::awaitable<void> accept_loop() {
    for (std::size_t n = 0; n < options.max_connections; ++n) {
      auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
      // Linux's accept takes the descriptor before it looks for a connection: while a test has
      // every descriptor taken, an accept that merely starts then fails. Try again after it.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        asio::steady_timer pause(io, std::chrono::milliseconds(5));
        co_await pause.async_wait(tuple_awaitable);
        --n;
        continue;
      }
      if (ec) co_return;
      std::size_t id;
      {
        std::lock_guard lock(mutex);
        id = ++connections;
        peak_connections = std::max(peak_connections, ++open_connections);
      }
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(io, serve_counted(std::move(socket), id), asio::detached);
    }
  }
};

ScriptedHttpServer::ScriptedHttpServer(std::vector<Exchange> script, ServerOptions options)
    : state_(std::make_shared<State>()) {
  auto& st = *state_;
  st.options = std::move(options);
  for (auto& e : script) st.script.push_back(std::move(e));
  if (st.options.tls) {
    const auto& cert =
        st.options.certificate ? *st.options.certificate : TlsCertificate::self_signed();
    st.tls.emplace(asio::ssl::context::tls_server);
    st.tls->use_certificate_chain(asio::buffer(cert.cert_pem));
    st.tls->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    if (!st.options.tls_resumption) {
      SSL_CTX* native = st.tls->native_handle();
      SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
      SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
      SSL_CTX_set_num_tickets(native, 0);
    }
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  st.acceptor.open(ep.protocol());
  st.acceptor.set_option(tcp::acceptor::reuse_address(true));
  st.acceptor.bind(ep);
  st.acceptor.listen();
  port_ = st.acceptor.local_endpoint().port();
  st.lifetime.expires_after(st.options.lifetime);
  st.lifetime.async_wait([s = state_.get()](error_code ec) {
    if (!ec) s->io.stop();
  });
  asio::co_spawn(st.io, st.accept_loop(), asio::detached);
  thread_ = std::thread([s = state_] { s->io.run(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  stop();
}

std::unique_ptr<ScriptedHttpServer> ScriptedHttpServer::elsewhere(std::uint16_t port, bool tls) {
  return std::unique_ptr<ScriptedHttpServer>(new ScriptedHttpServer(Elsewhere{}, port, tls));
}

void ScriptedHttpServer::stop() {
  if (!state_) return;  // a stand-in
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
  }
  state_->io.stop();
  if (thread_.joinable()) thread_.join();
}

std::string ScriptedHttpServer::url(const std::string& path) const {
  const bool tls = state_ ? state_->options.tls : elsewhere_tls_;
  return std::string(tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_) + path;
}

void ScriptedHttpServer::add(Exchange exchange) {
  std::lock_guard lock(state_->mutex);
  state_->script.push_back(std::move(exchange));
}

std::vector<ReceivedRequest> ScriptedHttpServer::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::vector<std::string> ScriptedHttpServer::failures() const {
  std::lock_guard lock(state_->mutex);
  return state_->failures;
}

std::size_t ScriptedHttpServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::size_t ScriptedHttpServer::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->open_connections;
}

std::size_t ScriptedHttpServer::peak_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->peak_connections;
}

std::size_t ScriptedHttpServer::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->script.size();
}

std::size_t ScriptedHttpServer::resumed_handshakes() const {
  std::lock_guard lock(state_->mutex);
  return state_->resumed_handshakes;
}

std::size_t ScriptedHttpServer::peer_closes() const {
  std::lock_guard lock(state_->mutex);
  return state_->peer_closes;
}

bool ScriptedHttpServer::wait_for_peer_closes(std::size_t count, milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->peer_closes >= count; });
}

void ScriptedHttpServer::verify() const {
  std::lock_guard lock(state_->mutex);
  for (const auto& f : state_->failures) ADD_FAILURE() << "scripted server: " << f;
  for (const auto& e : state_->script) {
    ADD_FAILURE() << "scripted server: exchange not served: " << e.method << " " << e.target;
  }
}

}  // namespace qorv_testing
