// The invocation pipeline: tool loop, usage, streaming, spans, retry, time-out and
// cancellation, driven by the scripted provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qorv_core/async_sync.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"
#include "qorv_inference/observability/tracing.hpp"
#include "qorv_inference/schema/events.hpp"
#include "tests/testing/event_recorder.hpp"
#include "tests/testing/scripted_lm_invoker.hpp"
#include "tests/testing/scripted_run.hpp"
#include "tests/testing/span_capture.hpp"

namespace base_lm_invoker_pipeline_test {

using namespace std::chrono_literals;
using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::lm_invoker::BaseLMInvokerOptions;
using qorv_inference::lm_invoker::InvokeOptions;
using qorv_inference::observability::SpanAttribute;
using qorv_inference::schema::LMOutput;
using qorv_inference::schema::Message;
using qorv_inference::schema::ModelProvider;
using qorv_inference::schema::TokenUsage;
using qorv_inference::schema::ToolCall;
using qorv_testing::ScriptedLMInvoker;
using qorv_testing::ScriptedStep;
using qorv_testing::text_output;

// The name is optional so that a test can pass nullopt and describe a model by its path. The
// default leads to the span name "chat gpt-test" that many tests look up.
BaseLMInvokerOptions base_options(std::optional<std::string> name = "gpt-test") {
  BaseLMInvokerOptions options;
  options.model_id.provider = ModelProvider::OPENAI;
  options.model_id.name = std::move(name);
  return options;
}

// Suspends the coroutine on its own executor without blocking the thread, so other coroutines on
// the same io_context keep running. The wait also takes part in Asio's cancellation: a cancelled
// coroutine leaves it with an exception, and the code after the sleep does not run.
Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

template <typename T>
T run(boost::asio::awaitable<T> task) {
  // A new io_context for each call, so no pending work carries over from one invocation to the
  // next, even when a test runs the same invoker twice.
  boost::asio::io_context io;
  return qorv_testing::run_on(io, std::move(task), std::chrono::seconds(10));
}

// Returns the exception a task ended with, or null if it succeeded, keeping the dynamic type so
// that tests can check the class name. The task is created by the caller before the try block is
// entered. An error is therefore caught here when it is raised while the task runs, not when it is
// raised by the call that creates the task.
std::exception_ptr failure_of(boost::asio::awaitable<LMOutput> task) {
  try {
    run(std::move(task));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// How many runs of a tool overlap at most.
struct Overlap {
  // Raised before a tool sleeps and lowered after it wakes. Plain integers are enough as long as
  // the tools share one thread.
  int active = 0;
  int most = 0;
};

// A tool that sleeps `ms` milliseconds from its arguments, then answers with its "answer".
qorv_core::Tool sleepy_tool(std::string name, std::shared_ptr<std::vector<std::string>> runs = {},
                            std::shared_ptr<Overlap> overlap = {}) {
  // The coroutine reads `overlap` through the closure after it resumes, so the Tool that owns the
  // closure has to stay alive until the call finishes. `args` is taken by value and lives in the
  // coroutine itself.
  return qorv_core::Tool(std::move(name), "Sleeps, then answers.", Json{{"type", "object"}},
                         [runs, overlap](Json args) -> Task<Json> {
                           // Recorded before the sleep, so the list counts started runs, including
                           // those that never finish.
                           if (runs) runs->push_back(args.value("answer", Json()).dump());
                           // With two concurrent calls, the first sets active and most to 1, then
                           // sleeps; the second raises both to 2. Run one after the other, active
                           // would fall back to 0 in between and most would stay at 1.
                           if (overlap) overlap->most = std::max(overlap->most, ++overlap->active);
                           co_await sleep_for(std::chrono::milliseconds(args.value("ms", 0)));
                           if (overlap) --overlap->active;
                           co_return args.value("answer", Json());
                         });
}

// Builds a full assistant turn: one thinking, one text, then the calls. Two calls therefore make
// four content items, a number the tool loop test relies on. Leaving out `usage` models a provider
// that reported none.
LMOutput tool_call_output(std::vector<ToolCall> calls, std::optional<TokenUsage> usage = {}) {
  LMOutput out;
  out.add_thinking(qorv_inference::schema::Thinking{"t1", "hmm", "", ""});
  out.add_text(std::string("let me check"));
  out.add_tool_call(std::move(calls));
  out.token_usage = usage;
  return out;
}

TokenUsage usage(std::int64_t in, std::int64_t out) {
  TokenUsage u;
  u.input_tokens = in;
  u.output_tokens = out;
  return u;
}

// Replaces the usage of a ready output; nullopt clears it.
LMOutput with_usage(LMOutput out, std::optional<TokenUsage> u) {
  out.token_usage = u;
  return out;
}

// Carries the marker and the reason in the metadata, as an output whose token counts were rejected
// would. It holds no tool call, so it ends the loop unless the test adds one.
LMOutput invalid_output(std::string reason) {
  LMOutput out = text_output("x");
  out.metadata[std::string(SpanAttribute::USAGE_STATUS)] = "invalid";
  out.metadata[std::string(SpanAttribute::USAGE_INVALID_REASON)] = reason;
  return out;
}

// ---- limits and the tool loop ----

TEST(BaseLMInvokerPipeline, MaxCallsBelowOneFailsBeforeAnything) {
  // Covers zero and a negative number, the nearest values below the minimum of 1.
  for (std::int64_t max_calls : {0, -1}) {
    auto inv = ScriptedLMInvoker::make(base_options());
    qorv_core::LogCapture capture;
    InvokeOptions options;
    options.max_calls = max_calls;
    const auto error = failure_of(inv->invoke(std::string("hi"), std::move(options)));
    EXPECT_EQ(qorv_core::error_message(error), "`max_calls` cannot be lower than 1.");
    // Together with the next check this fixes the order: the limit is tested before the provider
    // is called and before anything is logged.
    EXPECT_TRUE(inv->calls.empty());
    EXPECT_TRUE(capture.records("ScriptedLMInvoker").empty());
  }
}

// Without max_calls the invocation makes a single model call, so tool calls in its output are
// handed back for the caller to deal with.
TEST(BaseLMInvokerPipeline, DefaultMaxCallsReturnsToolCallsUnrun) {
  auto runs = std::make_shared<std::vector<std::string>>();
  BaseLMInvokerOptions options = base_options();
  // The tool is registered and could run, so the empty `runs` list below is due to the call limit
  // and not to a missing tool.
  options.tools = std::vector<qorv_inference::schema::LMTool>{sleepy_tool("lookup", runs)};
  auto inv = ScriptedLMInvoker::make(options);
  LMOutput scripted =
      tool_call_output({ToolCall{"c1", "lookup", Json{{"answer", 1}}}}, usage(3, 4));
  // A value no test run could reach, so the later bound of ten seconds tells a measured duration
  // from the provider's own.
  scripted.duration = 999.0;
  ScriptedStep step;
  step.output = scripted;
  inv->script(std::move(step));
  qorv_core::LogCapture capture;
  LMOutput out = run(inv->invoke(std::string("hi")));
  EXPECT_EQ(out.tool_calls().size(), 1u);
  EXPECT_TRUE(runs->empty());
  EXPECT_EQ(out.token_usage, usage(3, 4));
  ASSERT_TRUE(out.duration.has_value());
  EXPECT_LT(*out.duration, 10.0);  // replaced, not the provider's
  // Comparing the whole list also proves that nothing else was logged at this level.
  EXPECT_EQ(capture.texts("ScriptedLMInvoker", qorv_core::LogLevel::INFO),
            std::vector<std::string>{"Invoking 'openai/gpt-test'"});
}

// Three model calls with two tool turns between them. The scripted outputs all ask for tools, so
// the loop ends because of the limit.
TEST(BaseLMInvokerPipeline, ToolLoopRunsToolsConcurrentlyAndKeepsCallOrder) {
  auto runs = std::make_shared<std::vector<std::string>>();
  auto overlap = std::make_shared<Overlap>();
  BaseLMInvokerOptions options = base_options();
  options.tools = std::vector<qorv_inference::schema::LMTool>{sleepy_tool("lookup", runs, overlap)};
  auto inv = ScriptedLMInvoker::make(options);
  // The first call finishes last; ids repeat, as some providers send them.
  const std::vector<ToolCall> calls = {
      ToolCall{"same", "lookup", Json{{"answer", "slow"}, {"ms", 150}}},
      ToolCall{"same", "lookup", Json{{"answer", "fast"}, {"ms", 10}}}};
  for (int i = 0; i < 3; ++i) {
    ScriptedStep step;
    step.output = tool_call_output(calls);
    inv->script(std::move(step));
  }
  InvokeOptions invoke_options;
  // Gives the sequence call, tools, call, tools, call. Tools run only while another model call is
  // still allowed, which is why the third output keeps its two calls.
  invoke_options.max_calls = 3;
  LMOutput out = run(inv->invoke(std::string("hi"), std::move(invoke_options)));

  ASSERT_EQ(inv->calls.size(), 3u);
  EXPECT_EQ(runs->size(), 4u);             // two iterations of two tools
  EXPECT_EQ(out.tool_calls().size(), 2u);  // the third output's calls stay unrun
  EXPECT_EQ(overlap->most, 2);             // the two calls of a turn run at once
  // Each tool turn lasts at least as long as its slow tool, so two turns take at least 2 x 0.15 =
  // 0.3 s. Sequential tools would take 0.32 s and pass as well, so concurrency is proved by the
  // overlap count and not by this line.
  EXPECT_GE(*out.duration, 0.3);           // includes the slow tools

  // Second call: user, assistant (thinking, text, calls), then one result per call in order.
  const Json& convo = inv->calls[1].messages;
  // One user message, one assistant message and two results make four.
  ASSERT_EQ(convo.size(), 4u);
  EXPECT_EQ(convo[1]["role"], "assistant");
  EXPECT_EQ(convo[1]["contents"].size(), 4u);
  EXPECT_EQ(convo[2]["role"], "user");
  // The slow answer comes first although the fast tool finished earlier. Both calls carry the same
  // id, so results have to be matched by position; a lookup by id could return one answer twice.
  EXPECT_EQ(convo[2]["contents"][0]["output"], "slow");
  EXPECT_EQ(convo[3]["contents"][0]["output"], "fast");
  // The second turn adds one assistant message and two results to the previous four.
  EXPECT_EQ(inv->calls[2].messages.size(), 7u);
  // Every model call gets the same runtime configuration.
  EXPECT_EQ(inv->calls[0].config, inv->calls[2].config);
}

// The invoker has no tools, so the name the model asks for cannot be found.
TEST(BaseLMInvokerPipeline, UnknownToolFailsTheInvocation) {
  auto inv = ScriptedLMInvoker::make(base_options());
  ScriptedStep step;
  step.output = tool_call_output({ToolCall{"c1", "get_weather", Json::object()}});
  inv->script(std::move(step));
  InvokeOptions options;
  // Needed to reach the tool step at all: with the default limit the call would be returned unrun
  // and no error would arise.
  options.max_calls = 2;
  const auto error = failure_of(inv->invoke(std::string("hi"), std::move(options)));
  EXPECT_EQ(qorv_core::error_message(error),
            "Tool 'get_weather' not found in the tool dictionary.");
  // The failure ends the loop before a second model call is made.
  EXPECT_EQ(inv->calls.size(), 1u);
}

// An error from a tool keeps its own class on the way to the caller. A failing provider call is
// treated differently: there, a RuntimeError arrives as an invoker error, as the retry tests
// check.
TEST(BaseLMInvokerPipeline, ToolFailurePropagatesUnchanged) {
  BaseLMInvokerOptions options = base_options();
  options.tools = std::vector<qorv_inference::schema::LMTool>{qorv_core::Tool::from_function(
      "boom", "Fails.", Json{{"type", "object"}},
      [](const Json&) -> Json { throw qorv_core::KeyError("'missing'"); })};
  auto inv = ScriptedLMInvoker::make(options);
  ScriptedStep step;
  step.output = tool_call_output({ToolCall{"c1", "boom", Json::object()}});
  inv->script(std::move(step));
  InvokeOptions invoke_options;
  invoke_options.max_calls = 2;
  const auto error = failure_of(inv->invoke(std::string("hi"), std::move(invoke_options)));
  EXPECT_EQ(qorv_core::error_class_name(error), "KeyError");
}

// ---- usage ----

TEST(BaseLMInvokerPipeline, UsageSumsAndTheInvalidMarker) {
  // The rule behind the table: a total is given when all model calls report usage. If some report
  // it and others do not, or one is marked invalid, the total is withheld and the metadata says
  // why, since a partial sum would look like a real one. If none report, there is neither total
  // nor marker.
  struct Case {
    const char* name;
    std::vector<LMOutput> outputs;  // the last one holds no tool call
    std::optional<TokenUsage> usage;
    std::optional<std::string> status;
    std::optional<std::string> reason;
  };
  // An output that asks for the tool and so keeps the loop going to the next scripted output.
  const auto calling = [](std::optional<TokenUsage> u) {
    return tool_call_output({ToolCall{"c", "lookup", Json{{"answer", 1}}}}, u);
  };
  // In the first row 10 + 20 = 30 input and 5 + 7 = 12 output tokens. The generated reasons count
  // model calls from 1. The rows marked invalid keep the reason they came with, even though those
  // outputs have no usage either.
  const std::vector<Case> cases = {
      {"both report",
       {calling(usage(10, 5)), with_usage(text_output("a"), usage(20, 7))},
       usage(30, 12),
       std::nullopt,
       std::nullopt},
      {"three report",
       {calling(usage(1, 1)), calling(usage(2, 2)), with_usage(text_output("a"), usage(3, 3))},
       usage(6, 6),
       std::nullopt,
       std::nullopt},
      {"none report",
       {calling(std::nullopt), text_output("a")},
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"second reports none",
       {calling(usage(10, 5)), text_output("a")},
       std::nullopt,
       "invalid",
       "Model call 2 of the invocation reported no token usage."},
      {"first reports none",
       {calling(std::nullopt), with_usage(text_output("a"), usage(20, 7))},
       std::nullopt,
       "invalid",
       "Model call 1 of the invocation reported no token usage."},
      {"first marked invalid",
       {[] {
          // A tool call is added because the loop would otherwise stop at this first output and
          // the second would never be requested.
          LMOutput o = invalid_output("bad counts");
          o.add_tool_call(ToolCall{"c", "lookup", Json{{"answer", 1}}});
          return o;
        }(),
        with_usage(text_output("a"), usage(20, 7))},
       std::nullopt,
       "invalid",
       "bad counts"},
      {"second marked invalid",
       {calling(usage(10, 5)), invalid_output("second bad")},
       std::nullopt,
       "invalid",
       "second bad"},
  };
  for (const auto& c : cases) {
    BaseLMInvokerOptions options = base_options();
    options.tools = std::vector<qorv_inference::schema::LMTool>{sleepy_tool("lookup")};
    auto inv = ScriptedLMInvoker::make(options);
    for (const auto& o : c.outputs) {
      ScriptedStep step;
      step.output = o;
      inv->script(std::move(step));
    }
    InvokeOptions invoke_options;
    // Just enough calls to use all the outputs. The last one has no tool call, so the loop ends
    // there with nothing left unrun.
    invoke_options.max_calls = static_cast<std::int64_t>(c.outputs.size());
    LMOutput out = run(inv->invoke(std::string("hi"), std::move(invoke_options)));
    // Guards the other checks: if the loop stopped early, the sums would be compared against the
    // wrong set of outputs.
    EXPECT_EQ(inv->calls.size(), c.outputs.size()) << c.name;
    EXPECT_EQ(out.token_usage, c.usage) << c.name;
    const std::string status_key(SpanAttribute::USAGE_STATUS);
    const std::string reason_key(SpanAttribute::USAGE_INVALID_REASON);
    // Checks absence as well as presence, so a marker set on a valid total fails the row.
    EXPECT_EQ(out.metadata.contains(status_key), c.status.has_value()) << c.name;
    if (c.status) {
      EXPECT_EQ(out.metadata[status_key], *c.status) << c.name;
    }
    if (c.reason) {
      EXPECT_EQ(out.metadata[reason_key], *c.reason) << c.name;
    }
  }
}

// ---- streaming ----

TEST(BaseLMInvokerPipeline, StreamedCallsEmitThroughTheChainAndStandardCallsDoNot) {
  // Runs the same scripted answer twice on one invoker, first with an event emitter and then
  // without, so that the emitter alone decides whether the call streams.
  qorv_testing::SpanCapture spans;
  auto inv = ScriptedLMInvoker::make(base_options());
  ScriptedStep streamed;
  streamed.events = {qorv_inference::schema::ResponseEvent::content("b", "He"),
                     qorv_inference::schema::ResponseEvent::content("b", "llo")};
  streamed.output = text_output("Hello");
  // Passed without a move because the same step is scripted again on the next line.
  inv->script(streamed);
  inv->script(streamed);
  qorv_testing::EventRecorder collected;
  InvokeOptions options;
  options.event_emitter = collected.emitter();
  run(inv->invoke(std::string("hi"), std::move(options)));
  EXPECT_TRUE(inv->calls[0].stream);
  EXPECT_TRUE(inv->calls[0].has_streamer);
  ASSERT_EQ(collected.events->size(), 2u);
  EXPECT_EQ((*collected.events)[1].value, "llo");
  // Looked up before the second invocation, which creates another span of the same name.
  const auto span = spans.only("chat gpt-test");
  EXPECT_EQ(std::get<bool>(*span.attributes.find(SpanAttribute::REQUEST_STREAM)), true);
  EXPECT_TRUE(span.attributes.contains(SpanAttribute::RESPONSE_TIME_TO_FIRST_CHUNK));

  // Without an emitter the provider is called in standard mode and gets no streamer. The scripted
  // events are still there, yet the collected count stays at 2.
  run(inv->invoke(std::string("hi")));
  EXPECT_FALSE(inv->calls[1].stream);
  EXPECT_FALSE(inv->calls[1].has_streamer);
  EXPECT_EQ(collected.events->size(), 2u);
}

TEST(BaseLMInvokerPipeline, ResponseSchemaOrImageGenerationPreventsStreaming) {
  struct Case {
    const char* name;
    // Takes both options and settings because the image generation row has to change the two
    // together.
    std::function<void(BaseLMInvokerOptions&, qorv_testing::ScriptedSettings&)> set;
    bool streams;
  };
  // Each row supplies an emitter, which would normally turn streaming on. An output schema or the
  // image generation tool switches it off again.
  const std::vector<Case> cases = {
      {"response schema",
       [](auto& o, auto&) {
         o.response_schema = Json{{"type", "object"}};
       },
       false},
      {"empty schema mapping counts as none",
       [](auto& o, auto&) { o.response_schema = Json::object(); }, true},
      {"image generation tool",
       [](auto& o, auto& s) {
         // The tool has to be declared as supported by the provider and also be listed in the
         // options, where it is named by a string.
         s.supported_native_tools = {qorv_inference::schema::NativeToolType::IMAGE_GENERATION};
         o.tools = std::vector<qorv_inference::schema::LMTool>{std::string("image_generation")};
       },
       false},
  };
  for (const auto& c : cases) {
    BaseLMInvokerOptions options = base_options();
    qorv_testing::ScriptedSettings settings;
    // Has to run before the invoker is made from these two objects.
    c.set(options, settings);
    auto inv = ScriptedLMInvoker::make(options, settings);
    ScriptedStep step;
    step.events = {qorv_inference::schema::ResponseEvent::content("b", "x")};
    step.output = text_output("x");
    inv->script(std::move(step));
    qorv_testing::EventRecorder collected;
    InvokeOptions invoke_options;
    invoke_options.event_emitter = collected.emitter();
    run(inv->invoke(std::string("hi"), std::move(invoke_options)));
    EXPECT_EQ(inv->calls[0].stream, c.streams) << c.name;
    // The scripted event reaches the emitter exactly when the call is streamed; otherwise it must
    // not appear at all.
    EXPECT_EQ(collected.events->size(), c.streams ? 1u : 0u) << c.name;
  }
}

// The transformer is selected by name and applied to the provider's output before the caller sees
// it.
TEST(BaseLMInvokerPipeline, OutputTransformersSeeEveryCallsOutput) {
  BaseLMInvokerOptions options = base_options();
  options.output_transformers =
      std::vector<qorv_inference::output_transformer::OutputTransformer>{"think_tag"};
  auto inv = ScriptedLMInvoker::make(options);
  ScriptedStep step;
  // Splits into one thinking, from inside the tags, and the remaining text "answer".
  step.output = text_output("<think>plan</think>answer");
  inv->script(std::move(step));
  LMOutput out = run(inv->invoke(std::string("hi")));
  EXPECT_EQ(out.text(), "answer");
  EXPECT_EQ(out.thinkings().size(), 1u);
}

// ---- spans ----

TEST(BaseLMInvokerSpans, RequestAttributesAndCallerAttributes) {
  qorv_testing::SpanCapture spans;
  auto inv = ScriptedLMInvoker::make(base_options());
  inv->script({});
  InvokeOptions options;
  // Three kinds of caller attribute: one that clashes with an attribute the invoker sets, a plain
  // string and a list. The clash is decided in favour of the invoker, the string is kept and the
  // list is dropped.
  options.trace_attributes =
      Json{{"gen_ai.operation.name", "other"}, {"team", "search"}, {"tags", {"a"}}};
  run(inv->invoke(std::string("hi"), std::move(options)));
  const auto span = spans.only("chat gpt-test");
  EXPECT_EQ(span.kind, qorv_support::trace::SpanKind::CLIENT);
  // The caller asked for "other"; the invoker's own value stays.
  EXPECT_EQ(std::get<std::string>(*span.attributes.find(SpanAttribute::OPERATION_NAME)), "chat");
  EXPECT_EQ(std::get<std::string>(*span.attributes.find(SpanAttribute::PROVIDER_NAME)), "openai");
  EXPECT_EQ(std::get<std::string>(*span.attributes.find(SpanAttribute::REQUEST_MODEL)), "gpt-test");
  EXPECT_EQ(std::get<bool>(*span.attributes.find(SpanAttribute::REQUEST_STREAM)), false);
  EXPECT_EQ(std::get<std::string>(*span.attributes.find("team")), "search");
  EXPECT_FALSE(span.attributes.contains("tags"));  // not a scalar
  EXPECT_FALSE(span.attributes.contains(SpanAttribute::ERROR_TYPE));

  // A deployment path alone: no model name.
  BaseLMInvokerOptions nameless = base_options(std::nullopt);
  nameless.model_id.provider = ModelProvider::AZURE_OPENAI;
  nameless.model_id.path = "https://x.example/deploy";
  auto azure = ScriptedLMInvoker::make(nameless);
  azure->script({});
  run(azure->invoke(std::string("hi")));
  // Without a model name the span is called just "chat", with no trailing space or placeholder.
  // The differing name also keeps it apart from the first span in the same capture.
  const auto bare = spans.only("chat");
  EXPECT_FALSE(bare.attributes.contains(SpanAttribute::REQUEST_MODEL));
  // The value comes from a provider mapping and is not simply the lower-case name of the
  // enumerator.
  EXPECT_EQ(std::get<std::string>(*bare.attributes.find(SpanAttribute::PROVIDER_NAME)),
            "azure.ai.openai");
}

TEST(BaseLMInvokerSpans, OneSpanPerModelCallAsChildrenOfTheCallersSpan) {
  qorv_testing::SpanCapture spans;
  BaseLMInvokerOptions options = base_options();
  options.tools = std::vector<qorv_inference::schema::LMTool>{sleepy_tool("lookup")};
  auto inv = ScriptedLMInvoker::make(options);
  ScriptedStep first;
  first.output = tool_call_output({ToolCall{"c", "lookup", Json{{"answer", 1}}}});
  inv->script(std::move(first));
  inv->script({});
  // Started while the capture is in place, and kept open until the invocation is done.
  auto parent = qorv_inference::observability::get_tracer().start_span("caller");
  InvokeOptions invoke_options;
  invoke_options.max_calls = 2;
  // The parent is handed over explicitly through the options, so the link does not depend on which
  // span happens to be current when the coroutine runs.
  invoke_options.parent_span = parent->context();
  run(inv->invoke(std::string("hi"), std::move(invoke_options)));
  parent->end();
  const auto calls = spans.named("chat gpt-test");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& s : calls) {
    // Both spans must name the caller's span as their parent. If the second were started under the
    // first, this would fail although the trace id still matched.
    EXPECT_EQ(s.parent_span_id, parent->context().span_id);
    EXPECT_EQ(s.context.trace_id, parent->context().trace_id);
  }
}

// ---- retry, time-out ----

TEST(BaseLMInvokerRetry, RetriedFailuresMakeOneSpanAndPassTheTranslator) {
  qorv_testing::SpanCapture spans;
  // Shared with the translator below, which outlives this scope's copy of the configuration once
  // the invoker has been built from it.
  auto seen = std::make_shared<int>(0);
  qorv_core::RetryConfig retry;
  // Two retries allow three attempts: two failures and the success.
  retry.max_retries = 2;
  retry.timeout = 5.0;
  // Counts the failures and returns the exception unchanged, so it observes without affecting what
  // is retried.
  retry.error_translators.push_back([seen](std::exception_ptr e) {
    ++*seen;
    return e;
  });
  BaseLMInvokerOptions options = base_options();
  options.retry_config = retry;
  auto inv = ScriptedLMInvoker::make(options);
  for (int i = 0; i < 2; ++i) {
    ScriptedStep failing;  // a kind of failure a second try can mend
    failing.error = std::make_exception_ptr(qorv_inference::exceptions::ProviderInternalError(
        qorv_inference::exceptions::InvokerErrorArgs{.message = "upstream 503"}));
    inv->script(std::move(failing));
  }
  inv->script({.output = text_output("ok")});
  LMOutput out = run(inv->invoke(std::string("hi")));
  EXPECT_EQ(out.text(), "ok");
  EXPECT_EQ(inv->calls.size(), 3u);
  // Called once for each failed attempt and not for the successful third one.
  EXPECT_EQ(*seen, 2);
  // The span covers the whole series of attempts. Since the series ended well, the earlier
  // failures leave no error type on it.
  const auto span = spans.only("chat gpt-test");
  EXPECT_FALSE(span.attributes.contains(SpanAttribute::ERROR_TYPE));
}

TEST(BaseLMInvokerRetry, FinalFailureIsMarkedOnTheSpanAndReachesTheCaller) {
  qorv_testing::SpanCapture spans;
  auto inv = ScriptedLMInvoker::make(base_options());
  ScriptedStep failing;
  // A general error rather than one of the invoker's own classes, so the next checks show that it
  // is converted before the caller receives it.
  failing.error = std::make_exception_ptr(qorv_core::RuntimeError("upstream down"));
  inv->script(std::move(failing));
  const auto error = failure_of(inv->invoke(std::string("hi")));
  const auto* invoker_error = qorv_inference::exceptions::as_invoker_error(error);
  // Fails here if the raw error had come through, since the lookup then finds no invoker error.
  ASSERT_NE(invoker_error, nullptr);
  const auto span = spans.only("chat gpt-test");
  // The span names the class the caller actually receives, so a trace and a caught exception can
  // be matched.
  EXPECT_EQ(std::get<std::string>(*span.attributes.find(SpanAttribute::ERROR_TYPE)),
            qorv_core::error_class_name(error));
  EXPECT_EQ(span.status.code, qorv_support::trace::StatusCode::ERROR);
}

TEST(BaseLMInvokerRetry, AStalledCallTimesOut) {
  qorv_testing::SpanCapture spans;
  BaseLMInvokerOptions options = base_options();
  // Given as JSON instead of a RetryConfig object. The limit is 50 ms.
  options.retry_config = Json{{"timeout", 0.05}};
  auto inv = ScriptedLMInvoker::make(options);
  // The 5 s delay lies well above the time-out and below the 10 s limit in run(). Without a
  // working time-out the call would therefore succeed and the null check below would fail.
  inv->script({.delay = 5s});  // would answer, had the time-out not ended the call
  const auto error = failure_of(inv->invoke(std::string("hi")));
  ASSERT_TRUE(error);
  // Taken before unwrapping, because the span is compared with the error as the caller received
  // it.
  const std::string type = qorv_core::error_class_name(error);
  // The retry's own TimeoutError; until the translator passes it through untouched it
  // arrives as the invoker error standing for it, with the TimeoutError as its cause.
  std::exception_ptr timeout = error;
  // Accepts both shapes: a wrapped error is replaced by its cause, and a plain TimeoutError is
  // left as it is.
  if (const auto* wrapped = qorv_inference::exceptions::as_invoker_error(error)) {
    timeout = wrapped->error();
  }
  EXPECT_EQ(qorv_core::error_class_name(timeout), "TimeoutError");
  EXPECT_EQ(std::get<std::string>(
                *spans.only("chat gpt-test").attributes.find(SpanAttribute::ERROR_TYPE)),
            type);
}

TEST(BaseLMInvokerRetry, AStreamedAttemptThatFailsAfterAnEventIsNotRetried) {
  qorv_testing::SpanCapture spans;
  qorv_core::RetryConfig retry;
  // Leaves room for a second attempt, so the single recorded call is not caused by an exhausted
  // retry count.
  retry.max_retries = 1;
  retry.timeout = 5.0;
  BaseLMInvokerOptions options = base_options();
  options.retry_config = retry;
  auto inv = ScriptedLMInvoker::make(options);
  ScriptedStep failing;
  // Delivered before the failure. Events cannot be taken back, and a second attempt would send
  // "full" after the "par" the caller already has.
  failing.events = {qorv_inference::schema::ResponseEvent::content("b", "par")};
  failing.error = std::make_exception_ptr(qorv_inference::exceptions::APIConnectionError(
      qorv_inference::exceptions::InvokerErrorArgs{.message = "stream cut"}));
  inv->script(std::move(failing));
  ScriptedStep retried;  // would send the caller its answer a second time
  retried.events = {qorv_inference::schema::ResponseEvent::content("b", "full")};
  retried.output = text_output("full");
  inv->script(std::move(retried));
  qorv_testing::EventRecorder collected;
  InvokeOptions invoke_options;
  invoke_options.event_emitter = collected.emitter();
  const auto error = failure_of(inv->invoke(std::string("hi"), std::move(invoke_options)));
  EXPECT_EQ(qorv_core::error_class_name(error), "APIConnectionError");
  EXPECT_EQ(inv->calls.size(), 1u);
  // The partial text was delivered and nothing followed it.
  ASSERT_EQ(collected.events->size(), 1u);
  EXPECT_EQ((*collected.events)[0].value, "par");
  // The attempt the caller saw is the one traced.
  const auto span = spans.only("chat gpt-test");
  // Checks that the attribute exists and is not negative. An exact time would make the test depend
  // on the speed of the machine.
  EXPECT_GE(std::get<double>(*span.attributes.find(SpanAttribute::RESPONSE_TIME_TO_FIRST_CHUNK)),
            0.0);
}

// ---- cancellation ----

// Runs the task `make` builds and cancels it once the code under test calls the trigger it
// was given (a point reached, not a time passed); returns how the task ended.
using CancelTrigger = std::shared_ptr<std::function<void()>>;
// The shared function is filled in here, after the code under test has already captured the
// pointer to it. It refers to this function's local variables, so it is reset to an empty function
// once the event loop has stopped; otherwise a later call through the pointer would reach
// variables that no longer exist.
std::exception_ptr cancelled_when_triggered(
    const CancelTrigger& trigger, boost::asio::awaitable<LMOutput> task) {
  boost::asio::io_context io;
  boost::asio::cancellation_signal signal;
  // Two levels of emptiness: no value means the task never completed, while a null exception
  // inside means it completed normally.
  std::optional<std::exception_ptr> outcome;
  *trigger = [&] {
    // Posted rather than emitted directly, because the trigger is pulled from inside the very task
    // being cancelled. The signal then fires from the event loop, after the running handler has
    // returned.
    boost::asio::post(io, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
  };
  // The slot connects the signal to the whole task, and from there cancellation reaches whatever
  // operation the task is waiting on. The output is ignored because the tests look at how the task
  // ended.
  boost::asio::co_spawn(io, std::move(task),
                        boost::asio::bind_cancellation_slot(
                            signal.slot(), [&](std::exception_ptr e, LMOutput) { outcome = e; }));
  // A bound against a hang only: the cancelled work would sleep for 3 s.
  io.run_for(30s);
  *trigger = [] {};
  // Needed because the return value alone cannot tell a task that hung from one that succeeded;
  // both yield null.
  EXPECT_TRUE(outcome.has_value()) << "did not end after cancellation";
  return outcome.value_or(nullptr);
}

TEST(BaseLMInvokerCancellation, CancellingDuringAToolStopsTheLoop) {
  // Counts tools that got past their sleep, so it stays at 0 only if both sleeps were cut short.
  auto finished = std::make_shared<std::atomic<int>>(0);
  // Starts as a function that does nothing, so that it can be called before the helper installs
  // the real one.
  auto trigger = std::make_shared<std::function<void()>>([] {});
  BaseLMInvokerOptions options = base_options();
  options.tools = std::vector<qorv_inference::schema::LMTool>{qorv_core::Tool(
      "slow", "Sleeps.", Json{{"type", "object"}}, [finished, trigger](Json) -> Task<Json> {
        (*trigger)();  // the loop is inside its tools
        co_await sleep_for(3s);
        ++*finished;
        co_return Json("late");
      })};
  auto inv = ScriptedLMInvoker::make(options);
  ScriptedStep first;
  first.output = tool_call_output(
      {ToolCall{"a", "slow", Json::object()}, ToolCall{"b", "slow", Json::object()}});
  inv->script(std::move(first));
  // A second answer is available, so a loop that ignored the cancellation could go on. The single
  // recorded model call shows that it did not.
  inv->script({});
  InvokeOptions invoke_options;
  // With the default limit the tools would not run and the trigger would never be pulled.
  invoke_options.max_calls = 2;
  const auto error =
      cancelled_when_triggered(trigger, inv->invoke(std::string("hi"), std::move(invoke_options)));
  ASSERT_TRUE(error);
  EXPECT_TRUE(qorv_core::is_cancellation(error)) << qorv_core::error_class_name(error);
  EXPECT_EQ(*finished, 0);
  EXPECT_EQ(inv->calls.size(), 1u);
}

// Here the cancellation arrives during a model call, after a partial answer has already been sent
// out.
TEST(BaseLMInvokerCancellation, CancellingDuringAStreamEndsTheCall) {
  qorv_testing::SpanCapture spans;
  auto inv = ScriptedLMInvoker::make(base_options());
  ScriptedStep slow;
  // Keeps the provider busy for 3 s, so that the call is still unfinished when the event triggers
  // the cancellation.
  slow.respond = [](const qorv_testing::ScriptedCall&) -> Task<LMOutput> {
    co_await sleep_for(3s);
    co_return text_output("late");
  };
  slow.events = {qorv_inference::schema::ResponseEvent::content("b", "partial")};
  inv->script(std::move(slow));
  auto trigger = std::make_shared<std::function<void()>>([] {});
  auto events = std::make_shared<std::vector<qorv_core::Event>>();
  InvokeOptions options;
  // Cancelled once the stream's event has reached the caller.
  options.event_emitter = std::make_shared<const qorv_core::EventEmitter>(
      std::vector<qorv_core::EventHandler>{[events, trigger](const qorv_core::Event& e) -> Task<void> {
        // Recorded before the trigger is pulled, so the event is counted however quickly the
        // cancellation follows.
        events->push_back(e);
        (*trigger)();
        co_return;
      }});
  const auto error =
      cancelled_when_triggered(trigger, inv->invoke(std::string("hi"), std::move(options)));
  ASSERT_TRUE(error);
  // The cancellation has to arrive recognisable as such, not converted into an invoker error like
  // an ordinary provider failure.
  EXPECT_TRUE(qorv_core::is_cancellation(error)) << qorv_core::error_class_name(error);
  EXPECT_EQ(events->size(), 1u);  // what was emitted stays emitted
  // A cancelled call still leaves exactly one span in the trace.
  EXPECT_EQ(spans.named("chat gpt-test").size(), 1u);
}

}  // namespace base_lm_invoker_pipeline_test
