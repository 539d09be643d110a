// The Anthropic invoker, and the Messages client under it, against the loopback server, next
// to raw Boost.Beast + nlohmann doing the same exchange in the same run: one standard call,
// and one stream of 200 text deltas. CPU time is the benchmark thread's (the server has its
// own thread).
//
//   ./bench_anthropic_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include "bench/bench_support.hpp"
#include "bench/invoker_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "qorv_clients/anthropic/client.hpp"
#include "qorv_inference/lm_invoker/anthropic_lm_invoker.hpp"
#include "qorv_support/http/client.hpp"
#include "tests/testing/http_server.hpp"

namespace anthropic_bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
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

std::shared_ptr<lm::AnthropicLMInvoker> persistent_invoker(
    std::shared_ptr<qorv_support::http::Client> http) {
  lm::AnthropicLMInvokerOptions options;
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
  if (stream && static_cast<std::int64_t>(deltas) != state.iterations() * DELTAS)
    state.SkipWithError("deltas lost");
  state.SetItemsProcessed(state.iterations() * (stream ? DELTAS : 1));
  http->close_now();
}

// The same exchange by hand on one kept connection.
void BM_RawBeast(benchmark::State& state) {
  const bool stream = state.range(0) != 0;
  asio::io_context io;
  std::size_t deltas = 0;
  bench_support::run_io(state, io, [&]() -> Task<void> {
    beast::tcp_stream s(io);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), server().port());
    co_await s.async_connect(ep, asio::use_awaitable);
    s.socket().set_option(asio::ip::tcp::no_delay(true));
    beast::flat_buffer buffer;
    for (auto _ : state) {
      nlohmann::ordered_json body = {
          {"model", "claude-sonnet-4-6"},
          {"max_tokens", 2048},
          {"messages",
           {{{"role", "user"},
             {"content", {{{"type", "text"}, {"text", "What is the weather in Oslo?"}}}}}}},
          {"cache_control", {{"type", "ephemeral"}}}};
      if (stream) body["stream"] = true;
      bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/v1/messages", 11};
      req.set(bhttp::field::host, "127.0.0.1");
      req.set("x-api-key", "sk-ant-bench");
      req.set("anthropic-version", "2023-06-01");
      req.set(bhttp::field::content_type, "application/json");
      req.body() = body.dump();
      req.prepare_payload();
      co_await bhttp::async_write(s, req, asio::use_awaitable);
      bhttp::response<bhttp::string_body> res;
      co_await bhttp::async_read(s, buffer, res, asio::use_awaitable);
      if (!stream) {
        auto parsed = nlohmann::json::parse(res.body());
        benchmark::DoNotOptimize(parsed["content"][0]["text"].get_ref<const std::string&>());
        continue;
      }
      std::string text;
      const std::string& b = res.body();
      for (std::size_t at = 0; at < b.size();) {
        std::size_t end = b.find("\n\n", at);
        if (end == std::string::npos) break;
        std::size_t data = b.find("data: ", at);
        if (data != std::string::npos && data < end) {
          auto e = nlohmann::json::parse(b.begin() + static_cast<std::ptrdiff_t>(data + 6),
                                         b.begin() + static_cast<std::ptrdiff_t>(end));
          if (e["type"] == "content_block_delta") {
            text += e["delta"]["text"].get_ref<const std::string&>();
            ++deltas;
          }
        }
        at = end + 2;
      }
      benchmark::DoNotOptimize(text);
    }
  });
  if (stream && static_cast<std::int64_t>(deltas) != state.iterations() * DELTAS)
    state.SkipWithError("deltas lost");
  state.SetItemsProcessed(state.iterations() * (stream ? DELTAS : 1));
}

}  // namespace anthropic_bench

BENCHMARK(anthropic_bench::BM_AnthropicInvoker)->Arg(0)->Arg(1)->ArgName("stream")->MinTime(1.0);
BENCHMARK(anthropic_bench::BM_AnthropicClient)->Arg(0)->Arg(1)->ArgName("stream")->MinTime(1.0);
BENCHMARK(anthropic_bench::BM_RawBeast)->Arg(0)->Arg(1)->ArgName("stream")->MinTime(1.0);

BENCHMARK_MAIN();
