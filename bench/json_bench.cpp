// The JSON reader on the answers the invokers parse, beside nlohmann's own parser into the
// same ordered type, in the same run. Parse and destruction are both counted: a caller pays
// for both (destruction by the value's destructor, or by release()).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "qorv_core/json.hpp"
#include "qorv_support/json/reader.hpp"
#include "qorv_support/json/release.hpp"
#include "tests/testing/chunk_fixtures.hpp"

namespace {

const char* const FIXTURES[] = {"openai_chat_completions/text.json", "openai/text.json"};

// Parses the fixture of `state.range(0)` with `parse` once per iteration.
template <typename F>
void parse_loop(benchmark::State& state, F parse) {
  const std::string body = qorv_testing::read_fixture(FIXTURES[state.range(0)]);
  for (auto _ : state) parse(body);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_Loads(benchmark::State& state) {
  parse_loop(state, [](const std::string& body) {
    qorv_core::Json v = qorv_support::json::loads(body);
    benchmark::DoNotOptimize(v);
  });
}

void BM_LoadsAndRelease(benchmark::State& state) {
  parse_loop(state, [](const std::string& body) {
    qorv_core::Json v = qorv_support::json::loads(body);
    benchmark::DoNotOptimize(v);
    qorv_support::json::release(v);
  });
}

void BM_NlohmannOrdered(benchmark::State& state) {
  parse_loop(state, [](const std::string& body) {
    auto v = nlohmann::ordered_json::parse(body);
    benchmark::DoNotOptimize(v);
  });
}

BENCHMARK(BM_Loads)->ArgName("fixture")->Arg(0)->Arg(1);
BENCHMARK(BM_LoadsAndRelease)->ArgName("fixture")->Arg(0)->Arg(1);
BENCHMARK(BM_NlohmannOrdered)->ArgName("fixture")->Arg(0)->Arg(1);

}  // namespace
BENCHMARK_MAIN();
