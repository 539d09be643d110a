// The xAI invoker against a raw grpc++ stub of the same services on the same in-process
// server (127.0.0.1, plain HTTP/2), in the same run: one standard call, and one
// GetCompletionChunk stream of 200 deltas. The raw stub runs twice: on a channel kept for the
// run and on a channel per call; both sides use the callback API with every result handed to the
// calling thread's event loop. CPU time is the benchmark thread's (gRPC's and the server's
// threads have their own).
//
//   ./bench_xai_grpc_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
//   CALL_COST_ITERATIONS=N: N iterations each (callgrind subtracts N and 2N calls)
//   XAI_BENCH_SERVE=1: only serve; prints the port, stops when standard input closes
//   XAI_BENCH_TARGET=host:port: call that server instead of one in this process, so that the
//   process's CPU is the client's alone (bench/xai_process_cpu.py measures it that way)
// "allocs" is the allocations per call of the whole process (the in-process server's too).
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.hpp"
#include "bench/counting_new.hpp"
#include "bench/invoker_loop.hpp"
#include "qorv_clients/xai/proto/chat.grpc.pb.h"
#include "qorv_inference/lm_invoker/xai_lm_invoker.hpp"
#include "qorv_support/http/client.hpp"

namespace xai_grpc_bench {

namespace asio = boost::asio;
namespace lm = qorv_inference::lm_invoker;
using qorv_core::Json;
using qorv_core::Task;

constexpr int DELTAS = 200;
constexpr const char* MODEL = "grok-4";
constexpr const char* KEY = "xai-bench-key";

std::string token(int i) {
  return "tok" + std::to_string(i) + " ";
}

xai_api::SamplingUsage* fill_usage(xai_api::SamplingUsage* usage) {
  usage->set_prompt_tokens(12);
  usage->set_completion_tokens(DELTAS);
  return usage;
}

const xai_api::GetChatCompletionResponse& standard_answer() {
  static const xai_api::GetChatCompletionResponse answer = [] {
    xai_api::GetChatCompletionResponse r;
    r.set_id("resp-bench");
    r.set_model(MODEL);
    auto* out = r.add_outputs();
    out->set_finish_reason(xai_api::REASON_STOP);
    out->mutable_message()->set_role(xai_api::ROLE_ASSISTANT);
    std::string text;
    for (int i = 0; i < DELTAS; ++i) text += token(i);
    out->mutable_message()->set_content(text);
    fill_usage(r.mutable_usage());
    return r;
  }();
  return answer;
}

const std::vector<xai_api::GetChatCompletionChunk>& stream_answer() {
  static const std::vector<xai_api::GetChatCompletionChunk> chunks = [] {
    std::vector<xai_api::GetChatCompletionChunk> out;
    for (int i = 0; i < DELTAS; ++i) {
      auto& c = out.emplace_back();
      c.set_id("resp-bench");
      auto* o = c.add_outputs();
      if (i == 0) o->mutable_delta()->set_role(xai_api::ROLE_ASSISTANT);
      o->mutable_delta()->set_content(token(i));
      if (i == DELTAS - 1) {
        o->set_finish_reason(xai_api::REASON_STOP);
        fill_usage(c.mutable_usage());
      }
    }
    return out;
  }();
  return chunks;
}

// Writes the scripted chunks one after another.
struct ChunkWriter final : grpc::ServerWriteReactor<xai_api::GetChatCompletionChunk> {
  ChunkWriter() { next(); }
  void next() {
    const auto& chunks = stream_answer();
    if (sent < chunks.size()) {
      StartWrite(&chunks[sent++]);
    } else {
      Finish(grpc::Status::OK);
    }
  }
  void OnWriteDone(bool ok) override {
    if (ok) {
      next();
    } else {
      Finish(grpc::Status::CANCELLED);
    }
  }
  void OnDone() override { delete this; }
  std::size_t sent = 0;
};

class ChatService final : public xai_api::Chat::CallbackService {
 public:
  grpc::ServerUnaryReactor* GetCompletion(grpc::CallbackServerContext* context,
                                          const xai_api::GetCompletionsRequest*,
                                          xai_api::GetChatCompletionResponse* reply) override {
    *reply = standard_answer();
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
  grpc::ServerWriteReactor<xai_api::GetChatCompletionChunk>* GetCompletionChunk(
      grpc::CallbackServerContext*, const xai_api::GetCompletionsRequest*) override {
    return new ChunkWriter;
  }
};

// One server for the whole run, never destroyed (gRPC's shared state outlives the run).
int server_port() {
  static const int port = [] {
    auto* service = new ChatService;
    int p = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &p);
    builder.RegisterService(service);
    static std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || p == 0) throw std::runtime_error("the xAI bench server did not start");
    return p;
  }();
  return port;
}

std::string target() {
  if (const char* outside = std::getenv("XAI_BENCH_TARGET")) return outside;
  return "127.0.0.1:" + std::to_string(server_port());
}

std::shared_ptr<lm::XAILMInvoker> invoker() {
  lm::XAILMInvokerOptions options;
  options.model_name = MODEL;
  options.api_key = qorv_core::Secret(KEY);
  options.model_kwargs = Json{{"api_host", target()}, {"use_insecure_channel", true}};
  options.retry_config = Json{{"max_retries", 0}, {"timeout", 30.0}};
  return std::make_shared<lm::XAILMInvoker>(std::move(options));
}

// The whole invocation: formatting, a fresh client and channel, the call, the output mapping
// (or the stream assembly with one event per delta).
void BM_XAIInvoker(benchmark::State& state) {
  auto unused = std::make_shared<qorv_support::http::Client>();
  bench_support::run_invoker(state, invoker(), unused, state.range(0) != 0, DELTAS);
}

// ---- the raw stub ----

// Awaits a callback-API call: `start(done)` starts it, and `done(status)` (on a gRPC thread)
// hands the status to the awaiting coroutine's executor.
template <typename Start>
auto await_grpc(Start start) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(grpc::Status)>(
      [start = std::move(start)](auto handler) mutable {
        using Handler = decltype(handler);
        auto h = std::make_shared<Handler>(std::move(handler));
        auto work = std::make_shared<asio::executor_work_guard<asio::any_io_executor>>(
            asio::get_associated_executor(*h));
        start([h, work](grpc::Status status) {
          asio::post(work->get_executor(), [h, work, status = std::move(status)]() mutable {
            std::move (*h)(std::move(status));
            work->reset();
          });
        });
      },
      asio::use_awaitable);
}

// Reads a chunk stream: each chunk is handed to `io` and its delta taken there before the
// next read starts; the status arrives through `done`.
struct ChunkReader final : grpc::ClientReadReactor<xai_api::GetChatCompletionChunk> {
  ChunkReader(asio::io_context& loop, std::string& out, std::size_t& count)
      : io(loop), text(out), deltas(count) {}
  void OnReadDone(bool ok) override {
    // The reads start outside the reactions, so a hold keeps OnDone back until the last one.
    if (!ok) {
      RemoveHold();
      return;
    }
    asio::post(io, [this] {
      for (const auto& o : chunk.outputs()) {
        text += o.delta().content();
        ++deltas;
      }
      StartRead(&chunk);
    });
  }
  void OnDone(const grpc::Status& status) override {
    auto finished = std::move(done);
    finished(status);
  }
  asio::io_context& io;
  std::string& text;
  std::size_t& deltas;
  xai_api::GetChatCompletionChunk chunk;
  std::function<void(grpc::Status)> done;
};

// The same exchange straight on the generated stub, with retries off, the key as bearer
// metadata, a deadline, the request built by hand. `kept`: one channel and stub for the
// whole run (the floor the invoker's shared channels are measured against); otherwise a
// channel per call.
void raw_stub(benchmark::State& state, bool kept) {
  const bool stream = state.range(0) != 0;
  asio::io_context io;
  std::size_t deltas = 0;
  const std::string where = target();
  auto new_stub = [&] {
    grpc::ChannelArguments args;
    args.SetInt("grpc.enable_retries", 0);
    auto channel = grpc::CreateCustomChannel(where, grpc::InsecureChannelCredentials(), args);
    return xai_api::Chat::NewStub(channel);
  };
  std::unique_ptr<xai_api::Chat::Stub> kept_stub = kept ? new_stub() : nullptr;
  bench_support::run_io(state, io, [&]() -> Task<void> {
    for (auto _ : state) {
      std::unique_ptr<xai_api::Chat::Stub> own = kept ? nullptr : new_stub();
      xai_api::Chat::Stub* stub = kept ? kept_stub.get() : own.get();
      grpc::ClientContext context;
      context.AddMetadata("authorization", std::string("Bearer ") + KEY);
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(31));
      xai_api::GetCompletionsRequest request;
      request.set_model(MODEL);
      auto* message = request.add_messages();
      message->set_role(xai_api::ROLE_USER);
      message->add_content()->set_text("What is the weather in Oslo?");
      grpc::Status status;
      if (!stream) {
        xai_api::GetChatCompletionResponse reply;
        status = co_await await_grpc([&](auto done) {
          stub->async()->GetCompletion(&context, &request, &reply, std::move(done));
        });
        benchmark::DoNotOptimize(reply.outputs(0).message().content());
      } else {
        std::string text;
        ChunkReader reader(io, text, deltas);
        status = co_await await_grpc([&](auto done) {
          reader.done = std::move(done);
          stub->async()->GetCompletionChunk(&context, &request, &reader);
          reader.AddHold();
          reader.StartRead(&reader.chunk);
          reader.StartCall();
        });
        benchmark::DoNotOptimize(text);
      }
      if (!status.ok()) throw std::runtime_error("raw call failed: " + status.error_message());
    }
  });
  if (stream && static_cast<std::int64_t>(deltas) != state.iterations() * DELTAS)
    state.SkipWithError("deltas lost");
  state.SetItemsProcessed(state.iterations() * (stream ? DELTAS : 1));
}

void BM_RawStub(benchmark::State& state) {
  raw_stub(state, false);
}
void BM_RawStubKeptChannel(benchmark::State& state) {
  raw_stub(state, true);
}

void timed(benchmark::internal::Benchmark* b) {
  bench_support::min_time_or_iterations(b, 1.0);
}

const bool counting = (bench_support::allocation_count = bench_support::allocation_count_now, true);

}  // namespace xai_grpc_bench

BENCHMARK(xai_grpc_bench::BM_XAIInvoker)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("stream")
    ->Apply(xai_grpc_bench::timed);
BENCHMARK(xai_grpc_bench::BM_RawStub)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("stream")
    ->Apply(xai_grpc_bench::timed);
BENCHMARK(xai_grpc_bench::BM_RawStubKeptChannel)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("stream")
    ->Apply(xai_grpc_bench::timed);

int main(int argc, char** argv) {
  if (std::getenv("XAI_BENCH_SERVE")) {
    std::cout << xai_grpc_bench::server_port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    // The server's teardown is not part of what is measured, and gRPC's can outlast a pipe.
    std::_Exit(0);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
