// The OpenAI embedding invoker embedding 1,000 texts in one call against the loopback server,
// next to raw Boost.Beast + nlohmann doing the same exchange in the same run, and to the
// parse alone (nlohmann reading the answer into vectors), which is the floor of both.
// CPU time is the benchmark thread's (the server has its own thread); items are vectors.
//
//   ./bench_em_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include "bench/bench_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "qorv_inference/em_invoker/openai_em_invoker.hpp"
#include "qorv_support/http/client.hpp"
#include "tests/testing/http_server.hpp"

namespace em_bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace em = qorv_inference::em_invoker;
namespace qs = qorv_inference::schema;
using qorv_core::Task;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

constexpr int TEXTS = 1000;
constexpr int DIMENSIONS = 256;

const std::vector<std::string>& texts() {
  static const std::vector<std::string> t = [] {
    std::vector<std::string> out;
    for (int i = 0; i < TEXTS; ++i) out.push_back("document number " + std::to_string(i));
    return out;
  }();
  return t;
}

// The answer as the API writes it: one entry per input with its index, numbers as floats.
const std::string& answer() {
  static const std::string body = [] {
    nlohmann::ordered_json data = nlohmann::ordered_json::array();
    for (int i = 0; i < TEXTS; ++i) {
      std::vector<double> v(DIMENSIONS);
      for (int j = 0; j < DIMENSIONS; ++j) v[j] = -0.05 + 0.0001 * ((i * 31 + j * 7) % 997);
      data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", v}});
    }
    return nlohmann::ordered_json{{"object", "list"},
                                  {"data", data},
                                  {"model", "text-embedding-3-small"},
                                  {"usage", {{"prompt_tokens", 4000}, {"total_tokens", 4000}}}}
        .dump();
  }();
  return body;
}

ScriptedHttpServer& server() {
  static ScriptedHttpServer* s = [] {
    auto options = bench_support::server_options([](const qorv_testing::ReceivedRequest&) {
      return ScriptedResponse::json(200, answer());
    });
    options.max_request_body = 64 * 1024 * 1024;
    return new ScriptedHttpServer({}, std::move(options));
  }();
  return *s;
}

void BM_OpenAIEMInvoker(benchmark::State& state) {
  asio::io_context io;
  auto http = std::make_shared<qorv_support::http::Client>();
  em::OpenAIEMInvokerOptions options;
  options.model_name = "text-embedding-3-small";
  options.api_key = qorv_core::Secret("sk-bench");
  options.base_url = server().url("/v1");
  qs::ClientConfigOptions config;
  config.lifecycle = qs::ClientLifecycle::PERSISTENT;
  config.http_client = http;
  options.client_config = qs::ClientConfig::create(std::move(config));
  auto invoker = std::make_shared<em::OpenAIEMInvoker>(std::move(options));
  bench_support::run_io(state, io, [&]() -> Task<void> {
    for (auto _ : state) {
      std::vector<qs::EMContent> input(texts().begin(), texts().end());
      std::vector<qs::Vector> vectors = co_await invoker->invoke(std::move(input));
      if (vectors.size() != TEXTS) throw std::runtime_error("vectors lost");
      benchmark::DoNotOptimize(vectors);
    }
  });
  state.SetItemsProcessed(state.iterations() * TEXTS);
  invoker.reset();
  http->close_now();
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
  asio::io_context io;
  bench_support::run_io(state, io, [&]() -> Task<void> {
    beast::tcp_stream s(io);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), server().port());
    co_await s.async_connect(ep, asio::use_awaitable);
    s.socket().set_option(asio::ip::tcp::no_delay(true));
    beast::flat_buffer buffer;
    for (auto _ : state) {
      nlohmann::json body = {{"input", texts()}, {"model", "text-embedding-3-small"}};
      bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/v1/embeddings", 11};
      req.set(bhttp::field::host, "127.0.0.1");
      req.set(bhttp::field::authorization, "Bearer sk-bench");
      req.set(bhttp::field::content_type, "application/json");
      req.body() = body.dump();
      req.prepare_payload();
      co_await bhttp::async_write(s, req, asio::use_awaitable);
      bhttp::response_parser<bhttp::string_body> parser;
      parser.body_limit(256 * 1024 * 1024);
      co_await bhttp::async_read(s, buffer, parser, asio::use_awaitable);
      auto vectors = read_vectors(parser.get().body());
      if (vectors.size() != TEXTS) throw std::runtime_error("vectors lost");
      benchmark::DoNotOptimize(vectors);
    }
  });
  state.SetItemsProcessed(state.iterations() * TEXTS);
}

// The parse alone: the share of either call that is JSON.
void BM_ParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto vectors = read_vectors(answer());
    benchmark::DoNotOptimize(vectors);
  }
  state.SetItemsProcessed(state.iterations() * TEXTS);
}

BENCHMARK(BM_OpenAIEMInvoker)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawBeast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

}  // namespace em_bench

BENCHMARK_MAIN();
