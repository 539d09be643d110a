// The Anthropic invoker, and the Messages client under it, against the loopback server, next
// to raw Boost.Beast + nlohmann doing the same exchange in the same run: one standard call,
// and one stream of 200 text deltas; and a standard call with 1 and 8 function tools beside the
// same request written once for the run (the cost of each further tool). CPU time is the
// benchmark thread's (the server has its own thread).
//
//   ./bench_anthropic_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include "bench/bench_support.hpp"
#include "bench/bench_tools.hpp"
#include "bench/counting_new.hpp"
#include "bench/invoker_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qorv_clients/anthropic/client.hpp"
#include "qorv_inference/lm_invoker/anthropic_lm_invoker.hpp"
#include "qorv_support/http/client.hpp"
#include "tests/testing/http_server.hpp"

namespace anthropic_bench {

namespace asio = boost::asio;
namespace lm = qorv_inference::lm_invoker;
namespace qs = qorv_inference::schema;
using qorv_core::Json;
using qorv_core::Task;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

constexpr int DELTAS = 200;

Json usage() {
  return {{"input_tokens", 12},
          {"output_tokens", DELTAS},
          {"cache_read_input_tokens", 0},
          {"cache_creation_input_tokens", 0}};
}

std::string whole_text() {
  std::string text;
  for (int i = 0; i < DELTAS; ++i) text += "tok" + std::to_string(i) + " ";
  return text;
}

const std::string& standard_body() {
  static const std::string body =
      Json({{"id", "msg_1"},
            {"type", "message"},
            {"role", "assistant"},
            {"model", "claude-sonnet-4-6"},
            {"content", {{{"type", "text"}, {"text", whole_text()}}}},
            {"stop_reason", "end_turn"},
            {"stop_sequence", nullptr},
            {"usage", usage()}})
          .dump();
  return body;
}

// A streamed answer of DELTAS text deltas, framed as the Messages API streams it.
const std::string& stream_body() {
  static const std::string body = [] {
    std::string out;
    auto add = [&out](const Json& e) {
      out += "event: " + e["type"].get<std::string>() + "\ndata: " + e.dump() + "\n\n";
    };
    add({{"type", "message_start"},
         {"message",
          {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"},
           {"model", "claude-sonnet-4-6"}, {"content", Json::array()}, {"stop_reason", nullptr},
           {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}}}});
    add({{"type", "content_block_start"}, {"index", 0},
         {"content_block", {{"type", "text"}, {"text", ""}}}});
    add({{"type", "ping"}});
    for (int i = 0; i < DELTAS; ++i) {
      add({{"type", "content_block_delta"}, {"index", 0},
           {"delta", {{"type", "text_delta"}, {"text", "tok" + std::to_string(i) + " "}}}});
    }
    add({{"type", "content_block_stop"}, {"index", 0}});
    add({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
         {"usage", {{"output_tokens", DELTAS}}}});
    add({{"type", "message_stop"}});
    return out;
  }();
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

Json params() {
  return {{"model", "claude-sonnet-4-6"},
          {"max_tokens", 2048},
          {"messages",
           {{{"role", "user"},
             {"content", {{{"type", "text"}, {"text", "What is the weather in Oslo?"}}}}}}},
          {"cache_control", {{"type", "ephemeral"}}}};
}

using bench_tools::sdk_tools;
using bench_tools::tool_description;
using bench_tools::tool_name;
using bench_tools::tool_schema;

std::shared_ptr<lm::AnthropicLMInvoker> persistent_invoker(
    std::shared_ptr<qorv_support::http::Client> http, int tools = 0) {
  lm::AnthropicLMInvokerOptions options;
  if (tools > 0) options.tools = sdk_tools(tools);
  options.model_name = "claude-sonnet-4-6";
  options.api_key = qorv_core::Secret("sk-ant-bench");
  options.model_kwargs = Json{{"base_url", server().url("")}};
  qs::ClientConfigOptions config;
  config.lifecycle = qs::ClientLifecycle::PERSISTENT;
  config.http_client = std::move(http);
  options.client_config = qs::ClientConfig::create(std::move(config));
  return std::make_shared<lm::AnthropicLMInvoker>(std::move(options));
}

// The whole invocation: request configuration, formatting, the call, the output mapping (or
// the stream assembly with one event per delta).
void BM_AnthropicInvoker(benchmark::State& state) {
  auto http = std::make_shared<qorv_support::http::Client>();
  bench_support::run_invoker(state, persistent_invoker(http), http, state.range(0) != 0, DELTAS);
}

// The client of this SDK alone: the request built as the invoker gives it, the answer (or each
// event) parsed by the client, the text gathered from it.
void BM_AnthropicClient(benchmark::State& state) {
  const bool stream = state.range(0) != 0;
  asio::io_context io;
  auto http = std::make_shared<qorv_support::http::Client>();
  std::size_t deltas = 0;
  bench_support::run_io(state, io, [&]() -> Task<void> {
    qorv_clients::anthropic::ClientOptions options{.api_key = qorv_core::Secret("sk-ant-bench"),
                                                   .base_url = server().url(""),
                                                   .http_client = http};
    qorv_clients::anthropic::Client client(std::move(options));
    for (auto _ : state) {
      if (!stream) {
        Json request = params();
        Json message = co_await client.messages_create(std::move(request));
        benchmark::DoNotOptimize(message["content"][0]["text"].get_ref<const std::string&>());
        continue;
      }
      Json request = params();
      qorv_clients::anthropic::EventStream events =
          co_await client.messages_stream(std::move(request));
      std::string text;
      while (auto event = co_await events.next()) {
        if ((*event)["type"] == "content_block_delta") {
          text += (*event)["delta"]["text"].get_ref<const std::string&>();
          ++deltas;
        }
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
  bench_support::run_raw_beast(
      state, {.port = server().port()},
      [&] {
        nlohmann::ordered_json body = {
            {"model", "claude-sonnet-4-6"},
            {"max_tokens", 2048},
            {"messages",
             {{{"role", "user"},
               {"content", {{{"type", "text"}, {"text", "What is the weather in Oslo?"}}}}}}},
            {"cache_control", {{"type", "ephemeral"}}}};
        if (stream) body["stream"] = true;
        return bench_support::raw_post(
            "/v1/messages", body.dump(),
            {{"x-api-key", "sk-ant-bench"}, {"anthropic-version", "2023-06-01"}});
      },
      [&](const std::string& answer) {
        if (!stream) {
          auto parsed = nlohmann::json::parse(answer);
          benchmark::DoNotOptimize(parsed["content"][0]["text"].get_ref<const std::string&>());
          return;
        }
        std::string text;
        bench_support::for_each_sse_json(answer, "\n\n", [&](const nlohmann::json& e) {
          if (e["type"] == "content_block_delta") {
            text += e["delta"]["text"].get_ref<const std::string&>();
            ++deltas;
          }
        });
        benchmark::DoNotOptimize(text);
      });
  bench_support::set_items(state, stream, deltas, DELTAS);
}

// The invoker with function tools, standard calls.
void BM_AnthropicInvokerTools(benchmark::State& state) {
  auto http = std::make_shared<qorv_support::http::Client>();
  bench_support::run_invoker(state, persistent_invoker(http, static_cast<int>(state.range(0))),
                             http, false, DELTAS);
}

// The request with the same tools written once for the run: the least a client costs.
void BM_RawBeastTools(benchmark::State& state) {
  nlohmann::ordered_json request = {
      {"model", "claude-sonnet-4-6"},
      {"messages",
       {{{"role", "user"},
         {"content", {{{"type", "text"}, {"text", "What is the weather in Oslo?"}}}}}}},
      {"max_tokens", 2048},
      {"cache_control", {{"type", "ephemeral"}}}};
  for (int i = 0; i < state.range(0); ++i) {
    request["tools"].push_back({{"name", tool_name(i)},
                                {"description", tool_description(i)},
                                {"input_schema", tool_schema(i)}});
  }
  const std::string body = request.dump();
  bench_support::run_raw_beast(
      state, {.port = server().port()},
      [&] {
        return bench_support::raw_post(
            "/v1/messages", body,
            {{"x-api-key", "sk-ant-bench"}, {"anthropic-version", "2023-06-01"}});
      },
      [&](const std::string& answer) {
        auto parsed = nlohmann::json::parse(answer);
        benchmark::DoNotOptimize(parsed["content"][0]["text"].get_ref<const std::string&>());
      });
}

}  // namespace anthropic_bench

// Allocations counted per call; CALL_COST_ITERATIONS fixes the count (for a profiler).
namespace {
const bool counting = (bench_support::allocation_count = bench_support::allocation_count_now, true);
void timed(benchmark::internal::Benchmark* b) { bench_support::min_time_or_iterations(b, 1.0); }
}  // namespace

BENCHMARK(anthropic_bench::BM_AnthropicInvoker)->Arg(0)->Arg(1)->ArgName("stream")->Apply(timed);
BENCHMARK(anthropic_bench::BM_AnthropicClient)->Arg(0)->Arg(1)->ArgName("stream")->Apply(timed);
BENCHMARK(anthropic_bench::BM_RawBeast)->Arg(0)->Arg(1)->ArgName("stream")->Apply(timed);
BENCHMARK(anthropic_bench::BM_AnthropicInvokerTools)
    ->Arg(1)->Arg(8)->Arg(32)
    ->ArgName("tools")
    ->Apply(timed);
BENCHMARK(anthropic_bench::BM_RawBeastTools)
    ->Arg(0)->Arg(1)->Arg(8)->Arg(32)
    ->ArgName("tools")
    ->Apply(timed);

BENCHMARK_MAIN();
