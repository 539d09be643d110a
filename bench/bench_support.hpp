// What every loopback benchmark needs: a scripted server that lasts the whole run and keeps
// no record, and a way to run one coroutine body over the benchmark's state.
//
//   auto options = bench_support::server_options([](const qorv_testing::ReceivedRequest&) {
//     return qorv_testing::ScriptedResponse::json(200, body);
//   });
//   bench_support::run_io(state, io, [&]() -> qorv_core::Task<void> { ... });
#pragma once

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "tests/testing/http_server.hpp"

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

// Runs `make()` on `io` to its end; a failure skips the benchmark with its text.
template <typename F>
void run_io(benchmark::State& state, boost::asio::io_context& io, F make) {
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
}

}  // namespace bench_support
