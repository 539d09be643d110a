// The OpenAI embedding invoker embedding a batch of texts in one call against the loopback
// server (1,000 texts of 256 dimensions, and 64 of 1,536), next to raw Boost.Beast + nlohmann
// doing the same exchange in the same run, to nlohmann reading the answer into vectors, to the
// invoker's own reader of the answer, and to the floor: the same body's numbers read with
// std::from_chars and nothing else; and the Cohere invoker with the same numbers in its own
// answer shape. CPU time is the benchmark thread's (the server has its own thread); items are
// vectors. The invoker cases count allocations and bytes per call (the whole process's, the
// server's copy of the answer included).
//
//   ./bench_em_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

#include "bench/bench_support.hpp"
#include "bench/counting_new.hpp"
#include "qorv_clients/rest.hpp"
#include "qorv_inference/em_invoker/cohere_em_invoker.hpp"
#include "qorv_inference/em_invoker/openai_em_invoker.hpp"
#if __has_include("qorv_inference/em_invoker/embeddings_answer.hpp")
#include "qorv_inference/em_invoker/embeddings_answer.hpp"
#define QORV_BENCH_HAS_NUMBER_READER 1
#endif
#include "qorv_support/http/client.hpp"
#include "tests/testing/http_server.hpp"

namespace em_bench {

namespace asio = boost::asio;
namespace em = qorv_inference::em_invoker;
namespace qs = qorv_inference::schema;
using qorv_core::Task;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

// The batch shapes measured: {texts, dimensions}.
constexpr int TEXTS = 1000;
constexpr int DIMENSIONS = 256;
constexpr int WIDE_TEXTS = 64;
constexpr int WIDE_DIMENSIONS = 1536;

std::vector<std::string> texts(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("document number " + std::to_string(i));
  return out;
}

// The answer as the API writes it: one entry per input with its index, numbers as floats.
const std::string& answer(int count, int dimensions) {
  static std::map<std::pair<int, int>, std::string> bodies;
  auto [it, inserted] = bodies.try_emplace({count, dimensions});
  if (!inserted) return it->second;
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (int i = 0; i < count; ++i) {
    std::vector<double> v(dimensions);
    for (int j = 0; j < dimensions; ++j) v[j] = -0.05 + 0.0001 * ((i * 31 + j * 7) % 997);
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", v}});
  }
  it->second =
      nlohmann::ordered_json{{"object", "list"},
                             {"data", data},
                             {"model", "text-embedding-3-small"},
                             {"usage", {{"prompt_tokens", 4 * count}, {"total_tokens", 4 * count}}}}
          .dump();
  return it->second;
}

// The same numbers as Cohere's v2 embed answer writes them.
const std::string& cohere_answer(int count, int dimensions) {
  static std::map<std::pair<int, int>, std::string> bodies;
  auto [it, inserted] = bodies.try_emplace({count, dimensions});
  if (!inserted) return it->second;
  const auto openai = nlohmann::ordered_json::parse(answer(count, dimensions));
  nlohmann::ordered_json floats = nlohmann::ordered_json::array();
  for (const auto& entry : openai["data"]) floats.push_back(entry["embedding"]);
  it->second =
      nlohmann::ordered_json{
          {"id", "emb-bench"},
          {"embeddings", {{"float", floats}}},
          {"texts", texts(count)},
          {"meta",
           {{"api_version", {{"version", "2"}}}, {"billed_units", {{"input_tokens", 4 * count}}}}},
          {"response_type", "embeddings_by_type"}}
          .dump();
  return it->second;
}

// Each shape under its own path: /<texts>x<dimensions>/v1/embeddings (Cohere's under
// /cohere/<texts>x<dimensions>/v2/embed).
std::string shape(int count, int dimensions) {
  return "/" + std::to_string(count) + "x" + std::to_string(dimensions);
}
std::string shape_path(int count, int dimensions) {
  return shape(count, dimensions) + "/v1";
}

ScriptedHttpServer& server() {
  static ScriptedHttpServer* s = [] {
    // Built before the server answers from its own thread.
    const std::string& narrow = answer(TEXTS, DIMENSIONS);
    const std::string& wide = answer(WIDE_TEXTS, WIDE_DIMENSIONS);
    const std::string& cohere_narrow = cohere_answer(TEXTS, DIMENSIONS);
    const std::string& cohere_wide = cohere_answer(WIDE_TEXTS, WIDE_DIMENSIONS);
    auto options = bench_support::server_options([&](const qorv_testing::ReceivedRequest& r) {
      const bool cohere = r.target.rfind("/cohere/", 0) == 0;
      const bool is_narrow =
          r.target.rfind((cohere ? "/cohere" : "") + shape(TEXTS, DIMENSIONS) + "/", 0) == 0;
      return ScriptedResponse::json(
          200, cohere ? (is_narrow ? cohere_narrow : cohere_wide) : (is_narrow ? narrow : wide));
    });
    options.max_request_body = 64 * 1024 * 1024;
    return new ScriptedHttpServer({}, std::move(options));
  }();
  return *s;
}

// Embeds `batch` in one call per iteration; allocations and bytes per call as counters.
void embed_batches(benchmark::State& state, asio::io_context& io, em::BaseEMInvoker& invoker,
                   const std::vector<std::string>& batch) {
  std::uint64_t allocs0 = 0;
  std::uint64_t bytes0 = 0;
  bench_support::run_io(state, io, [&]() -> Task<void> {
    allocs0 = bench_support::allocations.load();
    bytes0 = bench_support::allocated_bytes.load();
    for (auto _ : state) {
      std::vector<qs::EMContent> input(batch.begin(), batch.end());
      std::vector<qs::Vector> vectors = co_await invoker.invoke(std::move(input));
      if (vectors.size() != batch.size()) throw std::runtime_error("vectors lost");
      benchmark::DoNotOptimize(vectors);
    }
  });
  const double calls =
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["allocs"] =
      static_cast<double>(bench_support::allocations.load() - allocs0) / calls;
  state.counters["alloc_MB"] =
      static_cast<double>(bench_support::allocated_bytes.load() - bytes0) / calls / 1e6;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch.size()));
}

void BM_OpenAIEMInvoker(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const int dimensions = static_cast<int>(state.range(1));
  const std::vector<std::string> batch = texts(count);
  asio::io_context io;
  auto http = std::make_shared<qorv_support::http::Client>();
  em::OpenAIEMInvokerOptions options;
  options.model_name = "text-embedding-3-small";
  options.api_key = qorv_core::Secret("sk-bench");
  options.base_url = server().url(shape_path(count, dimensions));
  qs::ClientConfigOptions config;
  config.lifecycle = qs::ClientLifecycle::PERSISTENT;
  config.http_client = http;
  options.client_config = qs::ClientConfig::create(std::move(config));
  auto invoker = std::make_shared<em::OpenAIEMInvoker>(std::move(options));
  embed_batches(state, io, *invoker, batch);
  invoker.reset();
  http->close_now();
}

void BM_CohereEMInvoker(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const int dimensions = static_cast<int>(state.range(1));
  const std::vector<std::string> batch = texts(count);
  asio::io_context io;
  em::CohereEMInvoker::Options options;
  options.model_name = "embed-english-v3.0";
  options.api_key = qorv_core::Secret("co-bench");
  options.base_url = server().url("/cohere" + shape(count, dimensions));
  options.default_hyperparameters = qorv_core::Json{{"truncate", "END"}};
  auto invoker = std::make_shared<em::CohereEMInvoker>(std::move(options));
  embed_batches(state, io, *invoker, batch);
}

std::vector<std::vector<double>> read_vectors(const std::string& body) {
  auto parsed = nlohmann::json::parse(body);
  std::vector<std::vector<double>> out;
  out.reserve(parsed["data"].size());
  for (auto& entry : parsed["data"]) out.push_back(entry["embedding"].get<std::vector<double>>());
  return out;
}

// The same exchange by hand on one kept connection.
void BM_RawBeast(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const int dimensions = static_cast<int>(state.range(1));
  const std::vector<std::string> batch = texts(count);
  const std::string target = shape_path(count, dimensions) + "/embeddings";
  bench_support::run_raw_beast(
      state, {.port = server().port()},
      [&] {
        nlohmann::json body = {{"input", batch}, {"model", "text-embedding-3-small"}};
        return bench_support::raw_post(target, body.dump(), {{"Authorization", "Bearer sk-bench"}});
      },
      [&](const std::string& answer) {
        auto vectors = read_vectors(answer);
        if (vectors.size() != static_cast<std::size_t>(count))
          throw std::runtime_error("vectors lost");
        benchmark::DoNotOptimize(vectors);
      });
  state.SetItemsProcessed(state.iterations() * count);
}

// The parse alone: the share of either call that is JSON.
void BM_ParseOnly(benchmark::State& state) {
  const std::string& body =
      answer(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto vectors = read_vectors(body);
    benchmark::DoNotOptimize(vectors);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The invoker's reading before the number reader: the body as a bounded JSON tree, then
// each entry's list converted to a vector.
void BM_TreeReader(benchmark::State& state) {
  const std::string& body =
      answer(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    std::optional<qorv_core::Json> tree = qorv_clients::rest::read_json(body);
    std::vector<qs::Vector> vectors;
    vectors.reserve((*tree)["data"].size());
    for (const auto& entry : (*tree)["data"]) {
      const auto& numbers = entry["embedding"];
      qs::Vector v;
      v.reserve(numbers.size());
      for (const auto& x : numbers) v.push_back(x.get<double>());
      vectors.push_back(std::move(v));
    }
    benchmark::DoNotOptimize(vectors);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

#ifdef QORV_BENCH_HAS_NUMBER_READER
// The invoker's own reading of the same body: number lists straight into the vectors.
void BM_NumberReader(benchmark::State& state) {
  namespace detail = qorv_inference::em_invoker::detail;
  const std::string& body =
      answer(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const qorv_clients::ErrorTable errors;
  for (auto _ : state) {
    detail::EmbeddingsAnswer read = detail::read_embeddings_answer(body, errors);
    std::vector<qs::Vector> vectors;
    vectors.reserve(read.read.size());
    for (std::size_t i = 0; i < read.read.size(); ++i)
      vectors.push_back(*read.vector(i, "embedding"));
    benchmark::DoNotOptimize(vectors);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
#endif

// The floor: every number of the body read with std::from_chars and nothing else (strings
// passed over), into one vector.
void BM_FromCharsFloor(benchmark::State& state) {
  const std::string& body =
      answer(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    std::vector<double> numbers;
    numbers.reserve(static_cast<std::size_t>(state.range(0) * state.range(1)) + 16);
    const char* at = body.data();
    const char* const end = at + body.size();
    while (at < end) {
      const char c = *at;
      if (c == '"') {
        for (++at; at < end && *at != '"'; ++at) at += *at == '\\';
        ++at;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        double value = 0;
        at = std::from_chars(at, end, value).ptr;
        numbers.push_back(value);
      } else {
        ++at;
      }
    }
    benchmark::DoNotOptimize(numbers);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_OpenAIEMInvoker)
    ->Args({TEXTS, DIMENSIONS})
    ->Args({WIDE_TEXTS, WIDE_DIMENSIONS})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CohereEMInvoker)
    ->Args({TEXTS, DIMENSIONS})
    ->Args({WIDE_TEXTS, WIDE_DIMENSIONS})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawBeast)
    ->Args({TEXTS, DIMENSIONS})
    ->Args({WIDE_TEXTS, WIDE_DIMENSIONS})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseOnly)
    ->Args({TEXTS, DIMENSIONS})
    ->Args({WIDE_TEXTS, WIDE_DIMENSIONS})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeReader)
    ->Args({TEXTS, DIMENSIONS})
    ->Args({WIDE_TEXTS, WIDE_DIMENSIONS})
    ->Unit(benchmark::kMillisecond);
#ifdef QORV_BENCH_HAS_NUMBER_READER
BENCHMARK(BM_NumberReader)
    ->Args({TEXTS, DIMENSIONS})
    ->Args({WIDE_TEXTS, WIDE_DIMENSIONS})
    ->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_FromCharsFloor)
    ->Args({TEXTS, DIMENSIONS})
    ->Args({WIDE_TEXTS, WIDE_DIMENSIONS})
    ->Unit(benchmark::kMillisecond);

}  // namespace em_bench

BENCHMARK_MAIN();
