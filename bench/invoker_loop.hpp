// One invocation per benchmark iteration through an invoker on a kept client, shared by the
// provider benchmarks so that their figures measure the same loop.
#pragma once

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.hpp"
#include "qorv_core/event.hpp"
#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"
#include "qorv_support/http/client.hpp"

namespace bench_support {

// The whole invocation: request configuration, formatting, the call, the output mapping (or,
// with `stream`, the stream assembly with one event per delta; a lost delta skips the run).
template <typename Invoker>
void run_invoker(benchmark::State& state, std::shared_ptr<Invoker> invoker,
                 std::shared_ptr<qorv_support::http::Client> http, bool stream,
                 std::int64_t deltas_per_call) {
  namespace lm = qorv_inference::lm_invoker;
  namespace qs = qorv_inference::schema;
  boost::asio::io_context io;
  std::int64_t deltas = 0;
  qorv_core::EventHandler count = [&deltas](const qorv_core::Event& e) -> qorv_core::Task<void> {
    if (e.type == "response") ++deltas;
    co_return;
  };
  auto emitter =
      std::make_shared<qorv_core::EventEmitter>(std::vector<qorv_core::EventHandler>{count});
  run_io(state, io, [&]() -> qorv_core::Task<void> {
    for (auto _ : state) {
      lm::InvokeOptions options;
      if (stream) options.event_emitter = emitter;
      qs::LMInput input = std::string("What is the weather in Oslo?");
      qs::LMOutput out = co_await invoker->invoke(std::move(input), std::move(options));
      benchmark::DoNotOptimize(out);
    }
  });
  set_items(state, stream, deltas, deltas_per_call);
  invoker.reset();
  http->close_now();
}

}  // namespace bench_support
