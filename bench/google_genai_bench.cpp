// The Google invoker (Gemini API), and the Gen AI client under it, against the loopback
// server, next to raw Boost.Beast + nlohmann doing the same exchange in the same run: one
// standard generateContent call, and one ?alt=sse stream of 200 text deltas; and a standard
// call with 1 and 8 function tools beside the same request written once for the run (the cost
// of each further tool). CPU time is the benchmark thread's (the server has its own thread).
//
//   ./bench_google_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
//
// Client folder under test: qorv_clients/google_genai.
#include <benchmark/benchmark.h>

#include "bench/bench_support.hpp"
#include "bench/bench_tools.hpp"
#include "bench/counting_new.hpp"
#include "bench/invoker_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qorv_clients/google_genai/client.hpp"
#include "qorv_inference/lm_invoker/google_lm_invoker.hpp"
#include "qorv_support/http/client.hpp"
#include "tests/testing/http_server.hpp"

namespace google_genai_bench {

namespace asio = boost::asio;
namespace lm = qorv_inference::lm_invoker;
using qorv_core::Json;
using qorv_core::Task;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

constexpr int DELTAS = 200;
constexpr const char* MODEL = "gemini-2.5-flash";
constexpr const char* KEY = "AIza-bench-0123456789";

Json response_of(const std::string& text, bool last) {
  Json candidate = {{"content", {{"role", "model"}, {"parts", {{{"text", text}}}}}}, {"index", 0}};
  Json usage = {{"promptTokenCount", 12}};
  if (last) {
    candidate["finishReason"] = "STOP";
    usage["candidatesTokenCount"] = DELTAS;
    usage["totalTokenCount"] = 12 + DELTAS;
  }
  return {{"candidates", {candidate}},
          {"usageMetadata", usage},
          {"modelVersion", MODEL},
          {"responseId", "resp-1"}};
}

const std::string& standard_body() {
  static const std::string body = [] {
    std::string text;
    for (int i = 0; i < DELTAS; ++i) text += "tok" + std::to_string(i) + " ";
    return response_of(text, true).dump();
  }();
  return body;
}

// One response per event, as the service streams them.
const std::string& stream_body() {
  static const std::string body = [] {
    std::string out;
    for (int i = 0; i < DELTAS; ++i) {
      out += "data: " + response_of("tok" + std::to_string(i) + " ", i + 1 == DELTAS).dump() +
             "\r\n\r\n";
    }
    return out;
  }();
  return body;
}

ScriptedHttpServer& server() {
  static ScriptedHttpServer* s = new ScriptedHttpServer(
      {}, bench_support::server_options([](const qorv_testing::ReceivedRequest& r) {
        if (r.target.find(":streamGenerateContent") != std::string::npos)
          return ScriptedResponse::sse(stream_body());
        return ScriptedResponse::json(200, standard_body());
      }));
  return *s;
}

Json contents() {
  return {{{"role", "user"}, {"parts", {{{"text", "What is the weather in Oslo?"}}}}}};
}

using bench_tools::sdk_tools;
using bench_tools::tool_description;
using bench_tools::tool_name;
using bench_tools::tool_schema;

std::shared_ptr<lm::GoogleLMInvoker> invoker(std::shared_ptr<qorv_support::http::Client> http,
                                             int tools = 0) {
  lm::GoogleLMInvokerOptions options;
  if (tools > 0) options.tools = sdk_tools(tools);
  options.model_name = MODEL;
  options.api_key = qorv_core::Secret(KEY);
  options.model_kwargs = Json{{"base_url", server().url("")}};
  options.http_client = std::move(http);
  return std::make_shared<lm::GoogleLMInvoker>(std::move(options));
}

// The whole invocation: request configuration, formatting, the call, the output mapping (or
// the stream assembly with one event per delta).
void BM_GoogleInvoker(benchmark::State& state) {
  auto http = std::make_shared<qorv_support::http::Client>();
  bench_support::run_invoker(state, invoker(http), http, state.range(0) != 0, DELTAS);
}

// The client of this SDK alone: the request body built from the contents, the answer (or each
// event) parsed by the client, the text gathered from it.
void BM_GoogleClient(benchmark::State& state) {
  const bool stream = state.range(0) != 0;
  asio::io_context io;
  auto http = std::make_shared<qorv_support::http::Client>();
  std::size_t deltas = 0;
  bench_support::run_io(state, io, [&]() -> Task<void> {
    qorv_clients::google_genai::ClientOptions options{
        .api_key = qorv_core::Secret(KEY), .base_url = server().url(""), .http_client = http};
    qorv_clients::google_genai::Client client(std::move(options));
    const Json config = Json::object();
    for (auto _ : state) {
      Json body = qorv_clients::google_genai::generate_content_request(contents(), config);
      if (!stream) {
        Json response = co_await client.generate_content(MODEL, std::move(body));
        benchmark::DoNotOptimize(
            response["candidates"][0]["content"]["parts"][0]["text"].get_ref<const std::string&>());
        continue;
      }
      qorv_clients::google_genai::ResponseStream chunks =
          co_await client.generate_content_stream(MODEL, std::move(body));
      std::string text;
      while (auto chunk = co_await chunks.next()) {
        text += (*chunk)["candidates"][0]["content"]["parts"][0]["text"].get_ref<const std::string&>();
        ++deltas;
      }
      benchmark::DoNotOptimize(text);
    }
  });
  bench_support::set_items(state, stream, static_cast<std::int64_t>(deltas), DELTAS);
  http->close_now();
}

// The same exchange by hand on one kept connection.
void BM_RawBeast(benchmark::State& state) {
  const bool stream = state.range(0) != 0;
  std::int64_t deltas = 0;
  const std::string target = std::string("/v1beta/models/") + MODEL +
                             (stream ? ":streamGenerateContent?alt=sse" : ":generateContent");
  bench_support::run_raw_beast(
      state, {.port = server().port()},
      [&] {
        nlohmann::ordered_json body = {
            {"contents",
             {{{"role", "user"}, {"parts", {{{"text", "What is the weather in Oslo?"}}}}}}}};
        return bench_support::raw_post(target, body.dump(), {{"x-goog-api-key", KEY}});
      },
      [&](const std::string& answer) {
        if (!stream) {
          auto parsed = nlohmann::json::parse(answer);
          benchmark::DoNotOptimize(
              parsed["candidates"][0]["content"]["parts"][0]["text"].get_ref<const std::string&>());
          return;
        }
        std::string text;
        bench_support::for_each_sse_json(answer, "\r\n\r\n", [&](const nlohmann::json& e) {
          text += e["candidates"][0]["content"]["parts"][0]["text"].get_ref<const std::string&>();
          ++deltas;
        });
        benchmark::DoNotOptimize(text);
      });
  bench_support::set_items(state, stream, deltas, DELTAS);
}

// The invoker with function tools, standard calls.
void BM_GoogleInvokerTools(benchmark::State& state) {
  auto http = std::make_shared<qorv_support::http::Client>();
  bench_support::run_invoker(state, invoker(http, static_cast<int>(state.range(0))), http, false,
                             DELTAS);
}

// The request with the same tools written once for the run: the least a client costs.
void BM_RawBeastTools(benchmark::State& state) {
  nlohmann::ordered_json request = {
      {"contents",
       {{{"role", "user"}, {"parts", {{{"text", "What is the weather in Oslo?"}}}}}}}};
  nlohmann::ordered_json declarations = nlohmann::ordered_json::array();
  for (int i = 0; i < state.range(0); ++i) {
    declarations.push_back({{"name", tool_name(i)},
                            {"description", tool_description(i)},
                            {"parametersJsonSchema", tool_schema(i)}});
  }
  if (!declarations.empty()) request["tools"] = {{{"functionDeclarations", declarations}}};
  const std::string body = request.dump();
  const std::string target = std::string("/v1beta/models/") + MODEL + ":generateContent";
  bench_support::run_raw_beast(
      state, {.port = server().port()},
      [&] { return bench_support::raw_post(target, body, {{"x-goog-api-key", KEY}}); },
      [&](const std::string& answer) {
        auto parsed = nlohmann::json::parse(answer);
        benchmark::DoNotOptimize(
            parsed["candidates"][0]["content"]["parts"][0]["text"].get_ref<const std::string&>());
      });
}

}  // namespace google_genai_bench

// Allocations counted per call; CALL_COST_ITERATIONS fixes the count (for a profiler).
namespace {
const bool counting = (bench_support::allocation_count = bench_support::allocation_count_now, true);
void timed(benchmark::internal::Benchmark* b) { bench_support::min_time_or_iterations(b, 1.0); }
}  // namespace

BENCHMARK(google_genai_bench::BM_GoogleInvoker)->Arg(0)->Arg(1)->ArgName("stream")->Apply(timed);
BENCHMARK(google_genai_bench::BM_GoogleClient)->Arg(0)->Arg(1)->ArgName("stream")->Apply(timed);
BENCHMARK(google_genai_bench::BM_RawBeast)->Arg(0)->Arg(1)->ArgName("stream")->Apply(timed);
BENCHMARK(google_genai_bench::BM_GoogleInvokerTools)
    ->Arg(1)->Arg(8)->Arg(32)
    ->ArgName("tools")
    ->Apply(timed);
BENCHMARK(google_genai_bench::BM_RawBeastTools)
    ->Arg(0)->Arg(1)->Arg(8)->Arg(32)
    ->ArgName("tools")
    ->Apply(timed);

BENCHMARK_MAIN();
