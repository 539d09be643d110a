// Server-Sent Events parse throughput on one core, fed in network-sized chunks.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "qorv_support/sse/parser.hpp"

namespace {

// Token deltas as a chat model streams them, plus a few larger events and keep-alives.
std::string transcript() {
  std::string s;
  for (int i = 0; i < 20000; ++i) {
    s += "event: response.output_text.delta\n";
    s += "data: {\"type\":\"response.output_text.delta\",\"item_id\":\"msg_0123456789\","
         "\"output_index\":0,\"content_index\":0,\"delta\":\"tok" +
         std::to_string(i) + " caf\xC3\xA9\",\"sequence_number\":" + std::to_string(i) + "}\n\n";
    if (i % 100 == 0) s += ": keep-alive\n\n";
    if (i % 500 == 0) s += "data: {\"partial\":\"" + std::string(4000, 'A') + "\"}\n\n";
  }
  return s;
}

void BM_SseParse(benchmark::State& state) {
  const std::string input = transcript();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::vector<qorv_support::sse::Event> events;
  std::size_t count = 0;
  for (auto _ : state) {
    qorv_support::sse::Parser parser;
    for (std::size_t i = 0; i < input.size(); i += chunk) {
      parser.feed(std::string_view(input).substr(i, chunk), events);
      count += events.size();
      events.clear();
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["events"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SseParse)->Arg(1460)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
