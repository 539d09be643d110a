// The OpenAI Responses invoker against the loopback server, next to raw Boost.Beast +
// nlohmann doing the same exchange in the same run: one standard call, and one stream of
// 200 text deltas. CPU time is the benchmark thread's (the server has its own thread).
// Also: invoker construction without network, and the resident memory per in-flight stream
// with 10,000 concurrent streams on one executor (server in a child process).
//
//   ./bench_openai_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include "bench/bench_support.hpp"
#include "bench/invoker_loop.hpp"
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <nlohmann/json.hpp>

#include "qorv_core/event.hpp"
#include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
#include "qorv_support/http/client.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"

namespace openai_bench {

namespace asio = boost::asio;
namespace lm = qorv_inference::lm_invoker;
namespace qs = qorv_inference::schema;
using qorv_core::Json;
using qorv_core::Task;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

constexpr int DELTAS = 200;

// A streamed answer of DELTAS text deltas, framed as the Responses API streams it.
std::string stream_transcript() {
  std::vector<std::string> events;
  Json item = {
      {"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"status", "completed"}};
  std::string text;
  for (int i = 0; i < DELTAS; ++i) text += "tok" + std::to_string(i) + " ";
  Json part = {{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}};
  item["content"] = Json::array({part});
  Json response = {{"id", "resp_1"},
                   {"object", "response"},
                   {"status", "completed"},
                   {"output", Json::array({item})},
                   {"usage",
                    {{"input_tokens", 10},
                     {"output_tokens", DELTAS},
                     {"input_tokens_details", {{"cached_tokens", 0}}},
                     {"output_tokens_details", {{"reasoning_tokens", 0}}}}}};
  int seq = 0;
  auto add = [&](Json e) {
    e["sequence_number"] = seq++;
    events.push_back(e.dump());
  };
  add({{"type", "response.created"},
       {"response", {{"id", "resp_1"}, {"status", "in_progress"}, {"output", Json::array()}}}});
  add({{"type", "response.output_item.added"},
       {"output_index", 0},
       {"item", {{"id", "msg_1"}, {"type", "message"}, {"content", Json::array()}}}});
  add({{"type", "response.content_part.added"},
       {"item_id", "msg_1"},
       {"output_index", 0},
       {"content_index", 0},
       {"part", {{"type", "output_text"}, {"text", ""}, {"annotations", Json::array()}}}});
  for (int i = 0; i < DELTAS; ++i) {
    add({{"type", "response.output_text.delta"},
         {"item_id", "msg_1"},
         {"output_index", 0},
         {"content_index", 0},
         {"delta", "tok" + std::to_string(i) + " "}});
  }
  add({{"type", "response.output_text.done"},
       {"item_id", "msg_1"},
       {"output_index", 0},
       {"content_index", 0},
       {"text", text}});
  add({{"type", "response.content_part.done"},
       {"item_id", "msg_1"},
       {"output_index", 0},
       {"content_index", 0},
       {"part", part}});
  add({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}});
  add({{"type", "response.completed"}, {"response", response}});
  return qorv_testing::sse_of(events, false);
}

const std::string& standard_body() {
  static const std::string body = qorv_testing::read_fixture("openai/text.json");
  return body;
}
const std::string& stream_body() {
  static const std::string body = stream_transcript();
  return body;
}

ScriptedHttpServer& server() {
  static ScriptedHttpServer* s = new ScriptedHttpServer(
      {}, bench_support::server_options([](const qorv_testing::ReceivedRequest& r) {
        if (r.body.find("\"stream\":true") != std::string::npos)
          return ScriptedResponse::sse(stream_body());
        return ScriptedResponse::json(200, standard_body());
      }));
  return *s;
}

std::shared_ptr<lm::OpenAILMInvoker> persistent_invoker(
    std::shared_ptr<qorv_support::http::Client> http) {
  lm::OpenAILMInvokerOptions options;
  options.model_name = "gpt-4.1";
  options.api_key = qorv_core::Secret("sk-bench");
  options.base_url = server().url("/v1");
  qs::ClientConfigOptions config;
  config.lifecycle = qs::ClientLifecycle::PERSISTENT;
  config.http_client = std::move(http);
  options.client_config = qs::ClientConfig::create(std::move(config));
  return std::make_shared<lm::OpenAILMInvoker>(std::move(options));
}

void BM_OpenAIInvoker(benchmark::State& state) {
  auto http = std::make_shared<qorv_support::http::Client>();
  bench_support::run_invoker(state, persistent_invoker(http), http, state.range(0) != 0, DELTAS);
}

// The same exchange by hand: the request body built with nlohmann, Beast on one kept
// connection, the answer (or each event's JSON) parsed with nlohmann.
void BM_RawBeast(benchmark::State& state) {
  const bool stream = state.range(0) != 0;
  std::int64_t deltas = 0;
  bench_support::run_raw_beast(
      state, {.port = server().port()},
      [&] {
        nlohmann::ordered_json body = {
            {"model", "gpt-4.1"},
            {"input",
             {{{"role", "user"},
               {"content", {{{"type", "input_text"}, {"text", "What is the weather in Oslo?"}}}}}}},
            {"stream", stream}};
        return bench_support::raw_post("/v1/responses", body.dump(),
                                       {{"Authorization", "Bearer sk-bench"}});
      },
      [&](const std::string& answer) {
        if (!stream) {
          auto parsed = nlohmann::json::parse(answer);
          benchmark::DoNotOptimize(
              parsed["output"][0]["content"][0]["text"].get_ref<const std::string&>());
          return;
        }
        std::string text;
        bench_support::for_each_sse_json(answer, "\n\n", [&](const nlohmann::json& e) {
          if (e["type"] == "response.output_text.delta") {
            text += e["delta"].get_ref<const std::string&>();
            ++deltas;
          }
        });
        benchmark::DoNotOptimize(text);
      });
  bench_support::set_items(state, stream, deltas, DELTAS);
}

void BM_InvokerConstruction(benchmark::State& state) {
  for (auto _ : state) {
    lm::OpenAILMInvokerOptions options;
    options.model_name = "gpt-4.1";
    options.api_key = qorv_core::Secret("sk-bench");
    auto invoker = std::make_shared<lm::OpenAILMInvoker>(std::move(options));
    benchmark::DoNotOptimize(invoker);
  }
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// 10,000 streams, each with its head and first delta received and then waiting for more, on
// one io_context; the server runs in a child process so its memory is not counted.
void BM_InFlightStreamMemory(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  int ports[2];
  if (pipe(ports) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  pid_t child = fork();
  if (child == 0) {
    close(ports[0]);
    std::string head_and_first =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string first = qorv_testing::sse_of(
        {R"({"type":"response.created","sequence_number":0,"response":{"id":"r","status":"in_progress","output":[]}})",
         R"({"type":"response.content_part.added","sequence_number":1,"item_id":"m","output_index":0,"content_index":0,"part":{"type":"output_text","text":""}})",
         R"({"type":"response.output_text.delta","sequence_number":2,"item_id":"m","output_index":0,"content_index":0,"delta":"Hi"})"},
        false);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", first.size());
    head_and_first += size + first + "\r\n";
    ScriptedHttpServer s({}, {.lifetime = std::chrono::minutes(10),
                              .max_connections = 100000,
                              .record_requests = false,
                              .fallback = [head_and_first](const qorv_testing::ReceivedRequest&) {
                                ScriptedResponse r = ScriptedResponse::raw(
                                    head_and_first, ScriptedResponse::End::STALL);
                                r.stall_limit = std::chrono::minutes(10);
                                return r;
                              }});
    std::uint16_t port = s.port();
    if (write(ports[1], &port, sizeof port) != sizeof port) _exit(1);
    pause();
    _exit(0);
  }
  close(ports[1]);
  std::uint16_t port = 0;
  if (read(ports[0], &port, sizeof port) != sizeof port) {
    state.SkipWithError("no server");
    return;
  }
  close(ports[0]);
  for (auto _ : state) {
    asio::io_context io;
    lm::OpenAILMInvokerOptions options;
    options.model_name = "gpt-4.1";
    options.api_key = qorv_core::Secret("sk-bench");
    options.base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    options.retry_config = Json{{"max_retries", 0}, {"timeout", 600.0}};
    auto invoker = std::make_shared<lm::OpenAILMInvoker>(std::move(options));
    int first_deltas = 0;
    std::size_t before = 0, during = 0;
    qorv_core::EventHandler on_event = [&](const qorv_core::Event& e) -> Task<void> {
      if (e.type == "response" && ++first_deltas == streams) {
        during = resident_bytes();
        kill(child, SIGKILL);  // ends every stream; the invocations fail and io drains
      }
      co_return;
    };
    auto emitter =
        std::make_shared<qorv_core::EventEmitter>(std::vector<qorv_core::EventHandler>{on_event});
    before = resident_bytes();
    for (int i = 0; i < streams; ++i) {
      auto one = [invoker, emitter]() -> Task<void> {
        lm::InvokeOptions o;
        o.event_emitter = emitter;
        qs::LMInput input = std::string("Hello");
        try {
          co_await invoker->invoke(std::move(input), std::move(o));
        } catch (const std::exception&) {
        }
      };
      asio::co_spawn(io, one(), asio::detached);
    }
    io.run();
    if (first_deltas < streams) state.SkipWithError("not every stream got its first delta");
    state.counters["KiB_per_stream"] =
        static_cast<double>(during > before ? during - before : 0) / 1024.0 / streams;
  }
  waitpid(child, nullptr, 0);
}

}  // namespace openai_bench

// First: it forks its server before this process has other threads, and its figure is the
// growth of a fresh heap (a repetition in the same process reuses freed pages and reads low).
BENCHMARK(openai_bench::BM_InFlightStreamMemory)->Arg(10000)->Iterations(1)->UseRealTime();
BENCHMARK(openai_bench::BM_OpenAIInvoker)->Arg(0)->Arg(1)->ArgName("stream")->MinTime(1.0);
BENCHMARK(openai_bench::BM_RawBeast)->Arg(0)->Arg(1)->ArgName("stream")->MinTime(1.0);
BENCHMARK(openai_bench::BM_InvokerConstruction)->MinTime(0.5);

BENCHMARK_MAIN();
