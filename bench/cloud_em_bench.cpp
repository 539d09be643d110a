// The Bedrock (Cohere family, SigV4-signed InvokeModel) and Google (Gemini API
// batchEmbedContents) embedding invokers against the loopback server, one text and 64 texts
// per call, next to raw Boost.Beast + nlohmann doing the same exchange in the same run. The
// Bedrock invoker makes a client per call from the factory it built once, over the
// connections it keeps; its raw twin opens a connection per call. The Google invoker's
// clients share one transport, and its twin keeps one connection. CPU time
// is the benchmark thread's (the server has its own); items are vectors. Allocations are
// counted per call (the server's too); CALL_COST_ITERATIONS fixes the number of calls, so that
// a profiler can subtract a run of N calls from one of 2N.
//
//   ./bench_cloud_em_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
//
// Client folders under test: qorv_clients/aws (InvokeModel) and qorv_clients/google_genai.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "bench/aws_signed_request.hpp"
#include "bench/bench_support.hpp"
#include "bench/counting_new.hpp"
#include "qorv_clients/aws/sigv4.hpp"
#include "qorv_inference/em_invoker/bedrock_em_invoker.hpp"
#include "qorv_inference/em_invoker/google_em_invoker.hpp"
#include "qorv_support/http/client.hpp"
#include "tests/testing/http_server.hpp"

namespace cloud_em_bench {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace em = qorv_inference::em_invoker;
namespace qs = qorv_inference::schema;
namespace aws = qorv_clients::aws;
using qorv_core::Json;
using qorv_core::Task;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

constexpr int DIMENSIONS = 1024;
constexpr const char* BEDROCK_MODEL = "cohere.embed-english-v3";
constexpr const char* GOOGLE_MODEL = "gemini-embedding-001";
constexpr const char* KEY_ID = "AKIDBENCH";
constexpr const char* SECRET = "bench/secret";

std::vector<std::string> texts(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("document number " + std::to_string(i));
  return out;
}

nlohmann::ordered_json vector_json(int seed) {
  nlohmann::ordered_json v = nlohmann::ordered_json::array();
  for (int d = 0; d < DIMENSIONS; ++d) v.push_back(0.0001 * ((seed * 131 + d * 17) % 20000) - 1.0);
  return v;
}

// The answers as the services write them, by the number of texts the request carried.
const std::string& bedrock_answer(std::size_t count) {
  static std::map<std::size_t, std::string> bodies;
  auto [it, inserted] = bodies.try_emplace(count);
  if (inserted) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back(vector_json(static_cast<int>(i)));
    it->second = nlohmann::ordered_json({{"id", "e-1"},
                                         {"embeddings", std::move(list)},
                                         {"response_type", "embeddings_floats"}})
                     .dump();
  }
  return it->second;
}

const std::string& google_answer(std::size_t count) {
  static std::map<std::size_t, std::string> bodies;
  auto [it, inserted] = bodies.try_emplace(count);
  if (inserted) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < count; ++i) {
      list.push_back({{"values", vector_json(static_cast<int>(i))}});
    }
    it->second = nlohmann::ordered_json({{"embeddings", std::move(list)}}).dump();
  }
  return it->second;
}

ScriptedHttpServer& server() {
  static ScriptedHttpServer* s = new ScriptedHttpServer(
      {}, bench_support::server_options([](const qorv_testing::ReceivedRequest& r) {
        const auto body = nlohmann::json::parse(r.body);
        if (r.target.ends_with("/invoke")) {
          return ScriptedResponse::json(200, bedrock_answer(body["texts"].size()));
        }
        return ScriptedResponse::json(200, google_answer(body["requests"].size()));
      }));
  return *s;
}

void BM_BedrockEMInvoker(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::vector<std::string> batch = texts(count);
  asio::io_context io;
  em::BedrockEMInvokerOptions options;
  options.model_name = BEDROCK_MODEL;
  options.access_key_id = qorv_core::Secret(KEY_ID);
  options.secret_access_key = qorv_core::Secret(SECRET);
  options.model_kwargs = Json{{"endpoint_url", server().url("")}};
  auto invoker = std::make_shared<em::BedrockEMInvoker>(std::move(options));
  bench_support::run_io(state, io, [&]() -> Task<void> {
    for (auto _ : state) {
      std::vector<qs::EMContent> input(batch.begin(), batch.end());
      std::vector<qs::Vector> vectors = co_await invoker->invoke(std::move(input));
      if (vectors.size() != static_cast<std::size_t>(count)) {
        throw std::runtime_error("vectors lost");
      }
      benchmark::DoNotOptimize(vectors);
    }
  });
  state.SetItemsProcessed(state.iterations() * count);
}

// The same signed exchange by hand: a connection per call, the request signed with the same
// SigV4 code, the answer read with nlohmann.
void BM_BedrockRawBeast(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::vector<std::string> batch = texts(count);
  const aws::Credentials keys{.access_key_id = qorv_core::Secret(KEY_ID),
                              .secret_access_key = qorv_core::Secret(SECRET)};
  const std::string host = "127.0.0.1:" + std::to_string(server().port());
  const std::string target = std::string("/model/") + BEDROCK_MODEL + "/invoke";
  bench_support::run_raw_beast(
      state, {.port = server().port(), .connection_per_call = true},
      [&] {
        nlohmann::ordered_json body = {{"texts", batch}, {"input_type", "search_document"}};
        auto req = bench_support::signed_bedrock_post(target, host, body.dump(), keys);
        req.set(bhttp::field::accept, "*/*");
        return req;
      },
      [&](const std::string& answer) {
        auto parsed = nlohmann::json::parse(answer);
        std::vector<std::vector<double>> vectors;
        for (auto& v : parsed["embeddings"]) vectors.push_back(v.get<std::vector<double>>());
        if (vectors.size() != static_cast<std::size_t>(count)) {
          throw std::runtime_error("vectors lost");
        }
        benchmark::DoNotOptimize(vectors);
      });
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_GoogleEMInvoker(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::vector<std::string> batch = texts(count);
  asio::io_context io;
  auto http = std::make_shared<qorv_support::http::Client>();
  em::GoogleEMInvokerOptions options;
  options.model_name = GOOGLE_MODEL;
  options.api_key = qorv_core::Secret("g-bench");
  options.model_kwargs = Json{{"base_url", server().url("")}};
  options.http_client = http;
  auto invoker = std::make_shared<em::GoogleEMInvoker>(std::move(options));
  bench_support::run_io(state, io, [&]() -> Task<void> {
    for (auto _ : state) {
      std::vector<qs::EMContent> input(batch.begin(), batch.end());
      std::vector<qs::Vector> vectors = co_await invoker->invoke(std::move(input));
      if (vectors.size() != static_cast<std::size_t>(count)) {
        throw std::runtime_error("vectors lost");
      }
      benchmark::DoNotOptimize(vectors);
    }
  });
  state.SetItemsProcessed(state.iterations() * count);
  invoker.reset();
  http->close_now();
}

// The same exchange by hand on one kept connection.
void BM_GoogleRawBeast(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::vector<std::string> batch = texts(count);
  const std::string target = std::string("/v1beta/models/") + GOOGLE_MODEL + ":batchEmbedContents";
  bench_support::run_raw_beast(
      state, {.port = server().port()},
      [&] {
        nlohmann::ordered_json requests = nlohmann::ordered_json::array();
        for (const std::string& text : batch) {
          requests.push_back({{"content", {{"role", "user"}, {"parts", {{{"text", text}}}}}},
                              {"model", std::string("models/") + GOOGLE_MODEL}});
        }
        return bench_support::raw_post(
            target, nlohmann::ordered_json({{"requests", std::move(requests)}}).dump(),
            {{"x-goog-api-key", "g-bench"}});
      },
      [&](const std::string& answer) {
        auto parsed = nlohmann::json::parse(answer);
        std::vector<std::vector<double>> vectors;
        for (auto& e : parsed["embeddings"])
          vectors.push_back(e["values"].get<std::vector<double>>());
        if (vectors.size() != static_cast<std::size_t>(count)) {
          throw std::runtime_error("vectors lost");
        }
        benchmark::DoNotOptimize(vectors);
      });
  state.SetItemsProcessed(state.iterations() * count);
}

}  // namespace cloud_em_bench

namespace {
const bool counting = (bench_support::allocation_count = bench_support::allocation_count_now, true);
void timed(benchmark::internal::Benchmark* b) { bench_support::min_time_or_iterations(b, 1.0); }
}  // namespace

BENCHMARK(cloud_em_bench::BM_BedrockEMInvoker)->Arg(1)->Arg(64)->ArgName("texts")->Apply(timed);
BENCHMARK(cloud_em_bench::BM_BedrockRawBeast)->Arg(1)->Arg(64)->ArgName("texts")->Apply(timed);
BENCHMARK(cloud_em_bench::BM_GoogleEMInvoker)->Arg(1)->Arg(64)->ArgName("texts")->Apply(timed);
BENCHMARK(cloud_em_bench::BM_GoogleRawBeast)->Arg(1)->Arg(64)->ArgName("texts")->Apply(timed);

BENCHMARK_MAIN();
