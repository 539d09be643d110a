// What every loopback benchmark needs: a scripted server that lasts the whole run and keeps
// no record, a way to run one coroutine body over the benchmark's state, and the raw Beast
// floor each client is compared with: the same exchange written by hand.
//
//   auto options = bench_support::server_options([](const qorv_testing::ReceivedRequest&) {
//     return qorv_testing::ScriptedResponse::json(200, body);
//   });
//   bench_support::run_io(state, io, [&]() -> qorv_core::Task<void> { ... });
//
//   bench_support::run_raw_beast(
//       state, {.port = server().port()},
//       [&] { return bench_support::raw_post("/v1/responses", body.dump(), {{"x-api-key", "k"}});
//       },
//       [&](const std::string& answer) { benchmark::DoNotOptimize(nlohmann::json::parse(answer));
//       });
#pragma once

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "qorv_support/net/tls.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace bench_support {

// Unbounded connections and requests, nothing recorded: the server must never be the limit.
template <typename F>
qorv_testing::ServerOptions server_options(F fallback) {
  qorv_testing::ServerOptions options;
  options.lifetime = std::chrono::hours(4);
  options.max_connections = 100000000;
  options.max_requests_per_connection = 100000000;
  options.record_requests = false;
  options.fallback = std::move(fallback);
  return options;
}

// Set by bench/counting_new.hpp in a program that counts its allocations.
inline std::uint64_t (*allocation_count)() = nullptr;

// MinTime(seconds), or with CALL_COST_ITERATIONS set that many iterations (a profiler
// subtracts two runs of N and 2N calls).
inline void min_time_or_iterations(benchmark::internal::Benchmark* b, double seconds) {
  if (const char* iterations = std::getenv("CALL_COST_ITERATIONS")) {
    b->Iterations(std::atoll(iterations));
    return;
  }
  b->MinTime(seconds);
}

// Runs `make()` on `io` to its end; a failure skips the benchmark with its text. In a program
// that counts allocations, "allocs" is the run's count over its iterations (set-up included)
// unless the benchmark reports its own.
template <typename F>
void run_io(benchmark::State& state, boost::asio::io_context& io, F make) {
  const std::uint64_t allocs0 = allocation_count ? allocation_count() : 0;
  std::string error;
  boost::asio::co_spawn(io, make(), [&](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      error = ex.what();
    }
  });
  io.run();
  if (!error.empty()) state.SkipWithError(error.c_str());
  if (allocation_count && state.iterations() > 0 && state.counters.count("allocs") == 0) {
    state.counters["allocs"] = static_cast<double>(allocation_count() - allocs0) /
                               static_cast<double>(state.iterations());
  }
}

// Items per iteration: with `stream` the deltas each call streams (a run that lost one is
// skipped), else the one answer.
inline void set_items(benchmark::State& state, bool stream, std::int64_t deltas,
                      std::int64_t deltas_per_call) {
  if (stream && deltas != state.iterations() * deltas_per_call) state.SkipWithError("deltas lost");
  state.SetItemsProcessed(state.iterations() * (stream ? deltas_per_call : 1));
}

using RawRequest = boost::beast::http::request<boost::beast::http::string_body>;

// A JSON POST to the loopback server as a raw floor writes it, with the provider's headers.
inline RawRequest raw_post(
    std::string target, std::string body,
    std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}) {
  namespace bhttp = boost::beast::http;
  RawRequest req{bhttp::verb::post, std::move(target), 11};
  req.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) req.set(name, value);
  req.set(bhttp::field::content_type, "application/json");
  req.body() = std::move(body);
  req.prepare_payload();
  return req;
}

// Calls `on_event` with the JSON of each event's "data: " line in a whole SSE body whose
// events end with `separator` ("\n\n", or "\r\n\r\n" for servers that frame with CRLF).
template <typename F>
void for_each_sse_json(const std::string& body, std::string_view separator, F on_event) {
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t end = body.find(separator, at);
    if (end == std::string::npos) break;
    const std::size_t data = body.find("data: ", at);
    if (data != std::string::npos && data < end) {
      on_event(nlohmann::json::parse(body.begin() + static_cast<std::ptrdiff_t>(data + 6),
                                     body.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    at = end + separator.size();
  }
}

// How a raw floor reaches the loopback server.
struct RawFloor {
  std::uint16_t port = 0;
  // TLS, trusting the test certificate, with the client's session preparation.
  bool tls = false;
  // A connection of its own per call, shut down after it, instead of one kept for the run.
  bool connection_per_call = false;
  // The largest answer body read (embedding answers run to megabytes).
  std::size_t body_limit = 256 * 1024 * 1024;
};

namespace raw_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

inline asio::awaitable<void> connect(beast::tcp_stream& s, std::uint16_t port) {
  const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  co_await s.async_connect(ep, asio::use_awaitable);
  s.socket().set_option(asio::ip::tcp::no_delay(true));
}

inline asio::awaitable<void> connect(beast::ssl_stream<beast::tcp_stream>& s, std::uint16_t port) {
  co_await connect(beast::get_lowest_layer(s), port);
  qorv_support::net::prepare_client_session(s.native_handle(), "127.0.0.1");
  co_await s.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
}

template <typename Stream, typename Request, typename Read>
asio::awaitable<void> exchange(Stream& s, beast::flat_buffer& buffer, std::size_t body_limit,
                               Request& request, Read& read) {
  RawRequest req = request();
  co_await bhttp::async_write(s, req, asio::use_awaitable);
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(body_limit);
  co_await bhttp::async_read(s, buffer, parser, asio::use_awaitable);
  read(parser.get().body());
}

template <typename Stream, typename Open, typename Request, typename Read>
asio::awaitable<void> calls(benchmark::State& state, const RawFloor& floor, Open open,
                            Request& request, Read& read) {
  if (!floor.connection_per_call) {
    Stream s = open();
    co_await connect(s, floor.port);
    beast::flat_buffer buffer;
    for (auto _ : state) co_await exchange(s, buffer, floor.body_limit, request, read);
    co_return;
  }
  for (auto _ : state) {
    Stream s = open();
    co_await connect(s, floor.port);
    beast::flat_buffer buffer;
    co_await exchange(s, buffer, floor.body_limit, request, read);
    beast::error_code ignored;
    beast::get_lowest_layer(s).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
}

}  // namespace raw_detail

// The floor a client is measured against: per iteration, `request()` (a RawRequest) written
// with Beast and the whole answer read, its body given to `read`, which checks and parses
// it as the client would. A failure skips the benchmark with its text.
template <typename Request, typename Read>
void run_raw_beast(benchmark::State& state, const RawFloor& floor, Request request, Read read) {
  namespace beast = boost::beast;
  boost::asio::io_context io;
  if (!floor.tls) {
    run_io(state, io, [&] {
      return raw_detail::calls<beast::tcp_stream>(
          state, floor, [&] { return beast::tcp_stream(io); }, request, read);
    });
    return;
  }
  const auto ctx = qorv_support::net::make_client_tls_context(
      {.ca_pem = qorv_testing::TlsCertificate::self_signed().cert_pem});
  run_io(state, io, [&] {
    return raw_detail::calls<beast::ssl_stream<beast::tcp_stream>>(
        state, floor, [&] { return beast::ssl_stream<beast::tcp_stream>(io, *ctx); }, request,
        read);
  });
}

}  // namespace bench_support
