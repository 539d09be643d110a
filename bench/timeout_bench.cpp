// What bounding an operation by a time-out costs per call, beside awaiting it unbounded: the
// operation is one wait on the event loop (a posted completion), as a socket read is.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/bench_support.hpp"
#include "qorv_core/timeout.hpp"

namespace {

namespace asio = boost::asio;
using qorv_core::Task;

Task<void> one_wait() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

void BM_Unbounded(benchmark::State& state) {
  asio::io_context io;
  bench_support::run_io(state, io, [&]() -> Task<void> {
    for (auto _ : state) co_await one_wait();
  });
}

void BM_WithTimeout(benchmark::State& state) {
  asio::io_context io;
  bench_support::run_io(state, io, [&]() -> Task<void> {
    for (auto _ : state) co_await qorv_core::with_timeout(one_wait(), 30.0);
  });
}

}  // namespace

BENCHMARK(BM_Unbounded);
BENCHMARK(BM_WithTimeout);
BENCHMARK_MAIN();
