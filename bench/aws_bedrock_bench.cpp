// The Bedrock invoker, and the Converse client under it, against the loopback server, next to
// raw Boost.Beast + nlohmann doing the same signed exchange in the same run: one standard call,
// and one ConverseStream of 200 text deltas. The invoker makes a client per call over the
// connections it keeps; the bare client opens its own connection; the raw floor runs on a kept
// connection and on a connection per call. CPU time is the benchmark thread's (the server has
// its own).
//
//   ./bench_bedrock_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
//
// Client folder under test: qorv_clients/aws (Converse, SigV4).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bench/bench_support.hpp"
#include "bench/counting_new.hpp"
#include "bench/invoker_loop.hpp"
#include "bench/raw_sigv4.hpp"
#include "qorv_clients/aws/bedrock_runtime.hpp"
#include "qorv_clients/aws/sigv4.hpp"
#include "qorv_inference/lm_invoker/bedrock_lm_invoker.hpp"
#include "qorv_support/http/client.hpp"
#include "tests/testing/aws_wire.hpp"
#include "tests/testing/http_server.hpp"

namespace aws_bedrock_bench {

namespace asio = boost::asio;
namespace lm = qorv_inference::lm_invoker;
namespace aws = qorv_clients::aws;
using qorv_core::Json;
using qorv_core::Task;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

constexpr int DELTAS = 200;
constexpr const char* MODEL = "anthropic.claude-3-5-haiku-20241022-v1:0";
constexpr const char* KEY_ID = "AKIDBENCH";
constexpr const char* SECRET = "bench/secret";

std::string whole_text() {
  std::string text;
  for (int i = 0; i < DELTAS; ++i) text += "tok" + std::to_string(i) + " ";
  return text;
}

Json usage() {
  return {{"inputTokens", 12}, {"outputTokens", DELTAS}, {"totalTokens", 212}};
}

const std::string& standard_body() {
  static const std::string body =
      Json({{"output",
             {{"message", {{"role", "assistant"}, {"content", {{{"text", whole_text()}}}}}}}},
            {"stopReason", "end_turn"},
            {"usage", usage()},
            {"metrics", {{"latencyMs", 300}}}})
          .dump();
  return body;
}

const std::string& stream_body() {
  static const std::string body = [] {
    namespace wire = qorv_testing::aws;
    std::string out = wire::event_message("messageStart", R"({"role":"assistant","p":"abcd"})");
    for (int i = 0; i < DELTAS; ++i) {
      Json delta = {{"contentBlockIndex", 0},
                    {"delta", {{"text", "tok" + std::to_string(i) + " "}}},
                    {"p", "abcdefgh"}};
      out += wire::event_message("contentBlockDelta", delta.dump());
    }
    out += wire::event_message("contentBlockStop", R"({"contentBlockIndex":0})");
    out += wire::event_message("messageStop", R"({"stopReason":"end_turn"})");
    out += wire::event_message("metadata", Json({{"usage", usage()}}).dump());
    return out;
  }();
  return body;
}

ScriptedHttpServer& server() {
  static ScriptedHttpServer* s = new ScriptedHttpServer(
      {}, bench_support::server_options([](const qorv_testing::ReceivedRequest& r) {
        if (r.target.ends_with("/converse-stream")) {
          return ScriptedResponse::streamed(
              200, {{"Content-Type", "application/vnd.amazon.eventstream"}}, {stream_body()});
        }
        return ScriptedResponse::json(200, standard_body());
      }));
  return *s;
}

std::shared_ptr<lm::BedrockLMInvoker> invoker() {
  lm::BedrockLMInvokerOptions options;
  options.model_name = MODEL;
  options.access_key_id = qorv_core::Secret(KEY_ID);
  options.secret_access_key = qorv_core::Secret(SECRET);
  options.model_kwargs = Json{{"endpoint_url", server().url("")}};
  return std::make_shared<lm::BedrockLMInvoker>(std::move(options));
}

Json params() {
  return {{"modelId", MODEL},
          {"messages",
           {{{"role", "user"}, {"content", {{{"text", "What is the weather in Oslo?"}}}}}}}};
}

// The whole invocation: formatting, a fresh signed client, the call, the output mapping (or
// the stream assembly with one event per delta).
void BM_BedrockInvoker(benchmark::State& state) {
  auto unused = std::make_shared<qorv_support::http::Client>();
  bench_support::run_invoker(state, invoker(), unused, state.range(0) != 0, DELTAS);
}

// The Converse client alone, made per call as the invoker makes it.
void BM_BedrockClient(benchmark::State& state) {
  const bool stream = state.range(0) != 0;
  asio::io_context io;
  std::size_t deltas = 0;
  bench_support::run_io(state, io, [&]() -> Task<void> {
    for (auto _ : state) {
      aws::bedrock_runtime::ClientOptions options;
      options.credentials.access_key_id = qorv_core::Secret(KEY_ID);
      options.credentials.secret_access_key = qorv_core::Secret(SECRET);
      options.endpoint_url = server().url("");
      aws::bedrock_runtime::Client client(std::move(options));
      Json request = params();
      if (!stream) {
        Json answer = co_await client.converse(std::move(request));
        benchmark::DoNotOptimize(
            answer["output"]["message"]["content"][0]["text"].get_ref<const std::string&>());
      } else {
        aws::bedrock_runtime::ConverseStream events =
            co_await client.converse_stream(std::move(request));
        std::string text;
        while (auto event = co_await events.next()) {
          auto it = event->find("contentBlockDelta");
          if (it != event->end()) {
            text += (*it)["delta"]["text"].get_ref<const std::string&>();
            ++deltas;
          }
        }
        benchmark::DoNotOptimize(text);
      }
      co_await client.close();
    }
  });
  bench_support::set_items(state, stream, static_cast<std::int64_t>(deltas), DELTAS);
}

std::uint32_t be32(const std::string& b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) |
         (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

// The same exchange by hand: the request signed with SigV4 code of its own, the event
// stream's messages checked and parsed here. `per_call`: a connection per call; otherwise
// one kept for the run, as the invoker keeps its connections.
void raw_beast(benchmark::State& state, bool per_call) {
  const bool stream = state.range(0) != 0;
  std::int64_t deltas = 0;
  const std::string host = "127.0.0.1:" + std::to_string(server().port());
  const std::string target = std::string("/model/anthropic.claude-3-5-haiku-20241022-v1%3A0/") +
                             (stream ? "converse-stream" : "converse");
  bench_support::run_raw_beast(
      state, {.port = server().port(), .connection_per_call = per_call},
      [&] {
        nlohmann::ordered_json body = {
            {"messages",
             {{{"role", "user"}, {"content", {{{"text", "What is the weather in Oslo?"}}}}}}}};
        return bench_support::raw_signed_post(target, host, body.dump(), KEY_ID, SECRET,
                                              "us-east-1");
      },
      [&](const std::string& b) {
        if (!stream) {
          auto parsed = nlohmann::json::parse(b);
          benchmark::DoNotOptimize(
              parsed["output"]["message"]["content"][0]["text"].get_ref<const std::string&>());
          return;
        }
        std::string text;
        for (std::size_t at = 0; at + 16 <= b.size();) {
          const std::uint32_t total = be32(b, at);
          const std::uint32_t headers = be32(b, at + 4);
          const auto* bytes = reinterpret_cast<const Bytef*>(b.data() + at);
          if (::crc32(0, bytes, 8) != be32(b, at + 8) ||
              ::crc32(0, bytes, total - 4) != be32(b, at + total - 4)) {
            throw std::runtime_error("bad checksum");
          }
          const std::string_view head(b.data() + at + 12, headers);
          if (head.find("contentBlockDelta") != std::string_view::npos) {
            auto e =
                nlohmann::json::parse(b.begin() + static_cast<std::ptrdiff_t>(at + 12 + headers),
                                      b.begin() + static_cast<std::ptrdiff_t>(at + total - 4));
            text += e["delta"]["text"].get_ref<const std::string&>();
            ++deltas;
          }
          at += total;
        }
        benchmark::DoNotOptimize(text);
      });
  bench_support::set_items(state, stream, deltas, DELTAS);
}

void BM_RawBeast(benchmark::State& state) {
  raw_beast(state, true);
}
void BM_RawBeastKeptConnection(benchmark::State& state) {
  raw_beast(state, false);
}

}  // namespace aws_bedrock_bench

// Allocations counted per call; CALL_COST_ITERATIONS fixes the count (for a profiler).
namespace {
const bool counting = (bench_support::allocation_count = bench_support::allocation_count_now, true);
void timed(benchmark::internal::Benchmark* b) { bench_support::min_time_or_iterations(b, 1.0); }
}  // namespace

BENCHMARK(aws_bedrock_bench::BM_BedrockInvoker)->Arg(0)->Arg(1)->ArgName("stream")->Apply(timed);
BENCHMARK(aws_bedrock_bench::BM_BedrockClient)->Arg(0)->Arg(1)->ArgName("stream")->Apply(timed);
BENCHMARK(aws_bedrock_bench::BM_RawBeast)->Arg(0)->Arg(1)->ArgName("stream")->Apply(timed);
BENCHMARK(aws_bedrock_bench::BM_RawBeastKeptConnection)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("stream")
    ->Apply(timed);

BENCHMARK_MAIN();
