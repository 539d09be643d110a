// The base invoker pipeline's own cost per invoke, with a provider that answers at once:
// no tools, three tool calls in one turn, and a stream of 200 deltas through the output
// transformer chain. Reports CPU time and heap allocations per call.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/counting_new.hpp"
#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"
#include "qorv_inference/schema/events.hpp"

namespace {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::lm_invoker::BaseLMInvoker;
using qorv_inference::lm_invoker::BaseLMInvokerOptions;
using qorv_inference::lm_invoker::InvokeOptions;
using qorv_inference::lm_invoker::OutputTransformerChain;
using qorv_inference::schema::LMOutput;

constexpr int DELTAS = 200;

// Answers at once: tool calls on the first call of a turn when asked, else one text.
class InstantInvoker final : public BaseLMInvoker {
 public:
  InstantInvoker(BaseLMInvokerOptions options, int tool_calls)
      : BaseLMInvoker(std::move(options)), tool_calls_(tool_calls) {
    finish_construction();
    answer_.add_text(std::string("The answer."));
    for (int i = 0; i < tool_calls_; ++i) {
      calling_.add_tool_call(qorv_inference::schema::ToolCall{"call_" + std::to_string(i), "add",
                                                              Json{{"x", i}, {"y", 1}}});
    }
  }
  std::string class_name() const override { return "InstantInvoker"; }
  std::shared_ptr<BaseLMInvoker> _copy() const override { return copy_of(*this); }
  Json _format_messages(
      const std::vector<qorv_inference::schema::Message>& messages) const override {
    return Json(static_cast<std::int64_t>(messages.size()));
  }
  Task<LMOutput> _invoke(Json messages, const Json&, OutputTransformerChain* streamer,
                         bool stream) override {
    if (stream) {
      for (int i = 0; i < DELTAS; ++i) {
        streamer->mark_first_chunk();
        qorv_core::Event delta = qorv_inference::schema::ResponseEvent::content("b", "tok ");
        co_await streamer->emit(std::move(delta));
      }
    }
    // One message on the first call of the turn: answer with tool calls when configured.
    if (tool_calls_ > 0 && messages.get<std::int64_t>() == 1) co_return calling_;
    co_return answer_;
  }

 private:
  int tool_calls_;
  LMOutput answer_;
  LMOutput calling_;
};

BaseLMInvokerOptions options_with_tool() {
  BaseLMInvokerOptions options;
  options.model_id.provider = qorv_inference::schema::ModelProvider::OPENAI;
  options.model_id.name = "gpt-bench";
  options.tools = std::vector<qorv_inference::schema::LMTool>{qorv_core::Tool::from_function(
      "add", "Adds.", Json{{"type", "object"}},
      [](const Json& a) { return Json(a.value("x", 0) + a.value("y", 0)); })};
  return options;
}

void run_invocations(benchmark::State& state, int tool_calls, bool stream) {
  InstantInvoker invoker(options_with_tool(), tool_calls);
  auto emitter =
      std::make_shared<const qorv_core::EventEmitter>(std::vector<qorv_core::EventHandler>{
          [](const qorv_core::Event&) -> Task<void> { co_return; }});
  boost::asio::io_context io;
  std::size_t allocations = 0;
  auto loop = [&]() -> Task<void> {
    for (auto _ : state) {
      InvokeOptions options;
      options.max_calls = tool_calls > 0 ? 2 : 1;
      if (stream) options.event_emitter = emitter;
      const std::size_t before = bench_support::allocations.load(std::memory_order_relaxed);
      qorv_inference::schema::LMInput input = std::string("What is 1 + 1?");
      LMOutput out = co_await invoker.invoke(std::move(input), std::move(options));
      allocations += bench_support::allocations.load(std::memory_order_relaxed) - before;
      benchmark::DoNotOptimize(out);
    }
  };
  boost::asio::co_spawn(io, loop(), boost::asio::detached);
  io.run();
  const double calls = static_cast<double>(state.iterations());
  state.counters["allocs_per_call"] = static_cast<double>(allocations) / calls;
}

void BM_InvokeNoTools(benchmark::State& state) {
  run_invocations(state, 0, false);
}
void BM_InvokeThreeToolCalls(benchmark::State& state) {
  run_invocations(state, 3, false);
}
void BM_InvokeStreamed200Deltas(benchmark::State& state) {
  run_invocations(state, 0, true);
}

BENCHMARK(BM_InvokeNoTools)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InvokeThreeToolCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InvokeStreamed200Deltas)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
