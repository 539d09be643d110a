/*
 * Runs request processors against a scripted loopback HTTP server and checks the requests sent,
 * the outputs, logs, spans and stream events. Each test scripts its exchanges in the order the
 * calls will take them, builds processors through the fixture, and drives the coroutine with the
 * small helpers below, which give back either the output or the exception. Log, span and event
 * recorders are created before the call they watch. The first group covers a single processor, the
 * next covers falling back from one processor to another, and the last covers turning processors
 * into plain invokers that carry their prompts.
 */
#include "qorv_inference/request_processor/lm_request_processor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
#include "tests/qorv_inference/request_processor/processor_fixture.hpp"
#include "tests/testing/span_capture.hpp"

namespace lm_request_processor_test {
namespace {

using qorv_core::Json;
using qorv_inference::request_processor::FallbackLMRequestProcessor;
using qorv_inference::lm_invoker::BaseLMInvoker;
using qorv_inference::request_processor::LMInvokerCascade;
using qorv_inference::request_processor::LMRequestProcessor;
using qorv_inference::request_processor::ProcessOptions;
using qorv_inference::schema::LMOutput;
using qorv_inference::schema::Message;
using qorv_testing::ScriptedHttpServer;
using request_processor_fixture::answer;
using request_processor_fixture::body_of;
using request_processor_fixture::failure;
using request_processor_fixture::invoker_for;
using request_processor_fixture::prompt;
using request_processor_fixture::tool_call_completion;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Span attribute under which the bound component name is reported; the tests for a single
// processor and for a cascade both look it up.
constexpr const char* kComponentKey = "qorv.component.name";

// The name is fixed to "add" so that it matches the call in the fixture's tool_call_completion.
// Only the description varies, which lets a test tell two tools of the same name apart.
qorv_core::Tool add_tool(std::string description = "Adds.") {
  Json schema = Json::parse(R"({"type": "object", "properties": {
      "x": {"type": "integer"}, "y": {"type": "integer"}}})");
  return qorv_core::Tool::from_function("add", std::move(description), schema, [](const Json& a) {
    // The fixture's scripted arguments, x = 1 and y = 2, give 3 here.
    return Json(a["x"].get<int>() + a["y"].get<int>());
  });
}

// Runs the processor's coroutine to its end and returns the output, so that the tests can stay
// synchronous. Both arguments are taken by value and moved into the call, which leaves the
// caller's options usable for another request.
LMOutput process(LMRequestProcessor& processor, Json values = Json::object(),
                 ProcessOptions options = {}) {
  return qorv_testing::run_loop(processor.process(std::move(values), std::move(options)));
}

// Counterpart of process for calls expected to fail: the exception comes back as a pointer, so a
// test can check its type with as<E> and then go on to inspect logs and requests.
std::exception_ptr process_error(LMRequestProcessor& processor, Json values = Json::object(),
                                 ProcessOptions options = {}) {
  return qorv_testing::run_loop_error(processor.process(std::move(values), std::move(options)));
}

// The error's text when it is an E; none otherwise.
template <typename E>
std::optional<std::string> as(const std::exception_ptr& error) {
  // An exception_ptr can't be inspected directly, so it is rethrown and caught by type. A class
  // derived from E matches too. A null pointer throws nothing and falls through to nullopt, the
  // same result as an error of another type.
  try {
    if (error) std::rethrow_exception(error);
  } catch (const E& e) {
    // The text is copied into a string because what() points into an exception that may be gone
    // after the handler ends.
    return std::string(e.what());
  } catch (...) {
  }
  return std::nullopt;
}

// Follows one request from template values to wire body, output and log, then repeats it with a
// value missing to show that the failure comes before any sending.
TEST(LMRequestProcessor, FormatsThePromptInvokesAndLogsTheOutputOnce) {
  ScriptedHttpServer server({answer("Oslo.")});
  LMRequestProcessor processor(prompt("{question}", "You are {persona}."), invoker_for(server));
  ProcessOptions options;
  // History goes between the system message and the new user message: one system, two history and
  // one user message make the four counted below.
  options.history = {Message::user(std::string("earlier")),
                     Message::assistant(std::string("noted"))};
  // Extra content becomes a second part of the user message instead of a message of its own, so it
  // is looked for at messages[3], content[1], and the message count stays at four.
  options.extra_contents = {std::string("extra part")};
  options.hyperparameters = Json{{"temperature", 0}};
  // Capturing has to begin before the call, since the log line is written while the request is
  // processed.
  qorv_core::LogCapture logs;
  const LMOutput out =
      process(processor, Json{{"persona", "terse"}, {"question", "Capital of Norway?"}}, options);
  EXPECT_EQ(out.text(), "Oslo.");

  const auto received = server.received();
  // ASSERT stops the test here, because the next line indexes the first request.
  ASSERT_EQ(received.size(), 1u);
  const Json body = body_of(received[0]);
  ASSERT_EQ(body["messages"].size(), 4u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"][0]["text"], "You are terse.");
  EXPECT_EQ(body["messages"][1]["content"][0]["text"], "earlier");
  EXPECT_EQ(body["messages"][2]["role"], "assistant");
  EXPECT_EQ(body["messages"][3]["content"][0]["text"], "Capital of Norway?");
  EXPECT_EQ(body["messages"][3]["content"][1]["text"], "extra part");
  // Hyperparameters land at the top level of the request body, beside the messages.
  EXPECT_EQ(body["temperature"], 0);

  const auto infos = logs.texts("LMRequestProcessor", qorv_core::LogLevel::INFO);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_THAT(infos[0], StartsWith("LM invocation result:\n"));
  EXPECT_THAT(infos[0], HasSubstr("Oslo."));

  // A failed request (a template value missing) writes nothing and calls no model.
  logs.clear();
  // Only persona is given, so {question} can't be filled in and formatting throws. The request
  // count below stays at 1, left over from the successful call.
  EXPECT_TRUE(
      as<qorv_core::ValueError>(process_error(processor, Json{{"persona", "x"}})).has_value());
  EXPECT_TRUE(logs.texts("LMRequestProcessor", qorv_core::LogLevel::INFO).empty());
  EXPECT_EQ(server.received().size(), 1u);
  server.verify();
}

// Table test of how auto_execute_tools and max_lm_calls together decide the number of model
// requests.
TEST(LMRequestProcessor, ModelCallsFollowTheToolSettings) {
  struct Case {
    // When false, the tool call is handed back after a single request whatever the limit says, as
    // the rows with 0, 1, 5 and 20 show.
    bool auto_execute_tools;
    // Counts model requests, the first included: a limit of 1 with automatic execution means one
    // request and no follow-up carrying tool results.
    std::int64_t max_lm_calls;
    // Expected number of requests, which is also how many exchanges the loop scripts.
    std::size_t model_calls;
  };
  // The model asks for a tool every time, so each call allowed is made.
  const std::vector<Case> cases = {{false, 0, 1}, {false, 1, 1}, {false, 5, 1}, {false, 20, 1},
                                   {true, 1, 1},  {true, 3, 3},  {true, 5, 5}};
  for (const auto& c : cases) {
    // Adds the row's two settings to a failure message, since every row runs through the same
    // assertions.
    SCOPED_TRACE(::testing::Message() << c.auto_execute_tools << " " << c.max_lm_calls);
    ScriptedHttpServer server({});
    // Exactly as many exchanges are scripted as the row allows. For {true, 3, 3} the replies carry
    // the ids call_0, call_1 and call_2.
    for (std::size_t i = 0; i < c.model_calls; ++i) {
      server.add({.method = "POST",
                  .target = "/v1/chat/completions",
                  .response = qorv_testing::ScriptedResponse::json(
                      200, tool_call_completion("call_" + std::to_string(i)))});
    }
    LMRequestProcessor processor(prompt("Add."), invoker_for(server));
    processor.set_tools({add_tool()});
    ProcessOptions options;
    options.auto_execute_tools = c.auto_execute_tools;
    options.max_lm_calls = c.max_lm_calls;
    const LMOutput out = process(processor, Json::object(), options);
    EXPECT_EQ(server.received().size(), c.model_calls);
    // Reaching the limit is no error: the last reply is returned with its tool calls still in it.
    // With {true, 3, 3} the third reply asks for "add" again and comes back as the output.
    EXPECT_FALSE(out.tool_calls().empty());
    server.verify();
  }
  // The default is five calls; below one the invoker refuses before any call.
  EXPECT_EQ(ProcessOptions{}.max_lm_calls, 5);
  ScriptedHttpServer server({});
  LMRequestProcessor processor(prompt("Add."), invoker_for(server));
  // auto_execute_tools keeps its default here. That matters, because the table's {false, 0} row
  // makes one request with the same limit instead of failing.
  ProcessOptions zero;
  zero.max_lm_calls = 0;
  EXPECT_EQ(as<qorv_core::ValueError>(process_error(processor, Json::object(), zero)),
            "`max_calls` cannot be lower than 1.");
  EXPECT_TRUE(server.received().empty());
}

// Checks the merge helper by itself first, then the attributes that arrive on the spans of real
// calls.
TEST(LMRequestProcessor, TraceComponentNameIsAddedToACopyOfTheCallersAttributes) {
  ScriptedHttpServer server({});
  LMRequestProcessor unbound(prompt("q"), invoker_for(server));
  // The caller's attributes already hold the component key, so the checks below can tell
  // overwriting from merely adding.
  const std::optional<Json> caller = Json{{"tenant", "acme"}, {kComponentKey, "caller's"}};
  // Without a bound name the attributes pass through as they are, the caller's own component key
  // included, and nullopt stays nullopt rather than becoming an empty object.
  EXPECT_EQ(unbound._add_trace_component_name(caller), caller);
  EXPECT_EQ(unbound._add_trace_component_name(std::nullopt), std::nullopt);

  const auto bound = unbound.with_trace_component_name("Summarizer");
  EXPECT_EQ(bound->_add_trace_component_name(std::nullopt), (Json{{kComponentKey, "Summarizer"}}));
  EXPECT_EQ(bound->_add_trace_component_name(std::optional<Json>(Json::object())),
            (Json{{kComponentKey, "Summarizer"}}));
  // On a clash the bound name wins, while unrelated keys such as tenant are kept.
  EXPECT_EQ(bound->_add_trace_component_name(caller),
            (Json{{"tenant", "acme"}, {kComponentKey, "Summarizer"}}));
  // Binding an empty name has the same effect as binding none.
  EXPECT_EQ(unbound.with_trace_component_name("")->_add_trace_component_name(std::nullopt),
            std::nullopt);

  // It reaches the model call's span.
  server.add(answer("a"));
  server.add(answer("b"));
  qorv_testing::SpanCapture spans;
  ProcessOptions options;
  options.trace_attributes = Json{{"tenant", "acme"}};
  (void)process(*bound, Json::object(), options);
  (void)process(unbound, Json::object(), options);
  // The span is named after the operation and the model, and "m" is the fixture's default model.
  // Both calls share that name, so they are told apart by order: index 0 is the bound processor,
  // index 1 the unbound one.
  const auto calls = spans.named("chat m");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(std::get<std::string>(*calls[0].attributes.find(kComponentKey)), "Summarizer");
  EXPECT_EQ(std::get<std::string>(*calls[0].attributes.find("tenant")), "acme");
  // find gives a null pointer for an absent attribute, so this shows that binding a name on the
  // copy left the source unbound.
  EXPECT_EQ(calls[1].attributes.find(kComponentKey), nullptr);
  server.verify();
}

// Pins down what a renamed copy shares with its source and where the two part ways once tools are
// changed.
TEST(LMRequestProcessor, CopiesShareTheirPartsAndKeepTheirOwnNames) {
  ScriptedHttpServer server({});
  auto invoker = invoker_for(server);
  // The tool is set on the invoker before the processor exists. The processor's mapping then has
  // one entry without any set_tools call on it, so construction takes over the invoker's tools.
  invoker->set_tools(std::vector<qorv_inference::schema::LMTool>{add_tool()});
  LMRequestProcessor processor(prompt("q"), invoker);
  ASSERT_EQ(processor.tool_dict->size(), 1u);

  const auto copy = processor.with_trace_component_name("A");
  EXPECT_NE(copy.get(), &processor);
  EXPECT_EQ(copy->class_name(), "LMRequestProcessor");
  // These compare pointers, so they prove that the builder, invoker and tool mapping are the same
  // objects and not equal duplicates.
  EXPECT_EQ(copy->prompt_builder, processor.prompt_builder);
  EXPECT_EQ(copy->lm_invoker, processor.lm_invoker);
  EXPECT_EQ(copy->tool_dict, processor.tool_dict);
  EXPECT_EQ(copy->_trace_component_name, "A");
  EXPECT_EQ(processor._trace_component_name, std::nullopt);

  // Two tools of one name: the later one is kept; the copy's change reaches the shared
  // invoker, not the source's mapping.
  copy->set_tools({add_tool("first"), add_tool("second")});
  ASSERT_EQ(copy->tool_dict->size(), 1u);
  EXPECT_EQ(copy->tool_dict->find("add")->description(), "second");
  // The invoker keeps the full list of two, while the mapping is keyed by name and ends with one
  // entry. The two sizes may therefore differ.
  EXPECT_EQ(invoker->tools.size(), 2u);
  EXPECT_EQ(processor.tool_dict->find("add")->description(), "Adds.");
  // Clearing also goes through to the shared invoker, so the source processor's model calls lose
  // their tools too.
  copy->clear_tools();
  EXPECT_TRUE(copy->tool_dict->empty());
  EXPECT_TRUE(invoker->tools.empty());

  // A fallback processor's copy keeps its class and shares its fallback list.
  auto other = std::make_shared<LMRequestProcessor>(prompt("q"), invoker);
  FallbackLMRequestProcessor cascade(prompt("q"), invoker, {other});
  // The copy comes back as a pointer to the base type. The cast below proves that the whole
  // derived object was copied and its fallback behaviour not sliced off.
  const auto cascade_copy = cascade.with_trace_component_name("B");
  const auto* typed = dynamic_cast<const FallbackLMRequestProcessor*>(cascade_copy.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->class_name(), "FallbackLMRequestProcessor");
  EXPECT_EQ(typed->_fallback_lmrp, cascade._fallback_lmrp);
}

// Shows that supplying an emitter switches the request to streaming while the returned output
// still holds the whole text.
TEST(LMRequestProcessor, StreamsThroughTheEventEmitter) {
  // Two chunks split the text as "Hel" and "lo", which have to be joined to give "Hello". The last
  // chunk carries the finish reason, and [DONE] ends the stream.
  const std::string transcript = qorv_testing::ScriptedResponse::sse_transcript(
      {R"({"id":"c","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]})",
       R"({"id":"c","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":"stop"}]})",
       "[DONE]"});
  ScriptedHttpServer server({{.method = "POST",
                              .target = "/v1/chat/completions",
                              .response = qorv_testing::ScriptedResponse::sse(transcript)}});
  LMRequestProcessor processor(prompt("q"), invoker_for(server));
  qorv_testing::EventRecorder recorder;
  ProcessOptions options;
  // No other option is set, so the stream flag checked in the body below comes from the emitter
  // alone.
  options.event_emitter = recorder.emitter();
  EXPECT_EQ(process(processor, Json::object(), options).text(), "Hello");
  EXPECT_TRUE(body_of(server.received().at(0))["stream"].get<bool>());
  EXPECT_FALSE(recorder.events->empty());
  server.verify();
}

// Covers conversion to an invoker that can format and send by itself, without touching the invoker
// the processor was built with.
TEST(LMRequestProcessor, ToLMInvokerGivesANewCopyWithThePromptAttached) {
  ScriptedHttpServer server({answer("from the copy")});
  auto invoker = invoker_for(server);
  auto own_builder = prompt("own {x}");
  // The source invoker gets a different prompt of its own, so that a conversion which wrote to the
  // source instead of a copy would show up below.
  invoker->prompt().build(own_builder);
  LMRequestProcessor processor(prompt("Say {word}"), invoker);

  const auto first = processor._to_lm_invoker();
  const auto second = processor._to_lm_invoker();
  EXPECT_NE(first, invoker);
  // Each conversion makes a fresh copy, so changing one result's prompt doesn't affect an earlier
  // result.
  EXPECT_NE(first, second);
  EXPECT_EQ(first->prompt().prompt_builder, processor.prompt_builder);
  EXPECT_EQ(invoker->prompt().prompt_builder, own_builder);
  EXPECT_EQ(processor.lm_invoker, invoker);

  // The copy is called directly, without the processor: {word} becomes "hi", and the request
  // carries "Say hi".
  EXPECT_EQ(qorv_testing::run_loop(first->prompt().invoke(Json{{"word", "hi"}})).text(),
            "from the copy");
  EXPECT_EQ(body_of(server.received().at(0))["messages"][0]["content"][0]["text"], "Say hi");

  // A processor without a prompt builder has nothing to attach.
  LMRequestProcessor bare(nullptr, invoker);
  try {
    (void)bare._to_lm_invoker();
    // Reached only if the conversion did not throw.
    ADD_FAILURE() << "attached";
  } catch (const qorv_core::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Prompt builder input is required. Provide prompt_builder or at least one "
                 "template.");
  }
  server.verify();
}

// ---- FallbackLMRequestProcessor and the cascade ----

std::vector<std::string> warnings(const qorv_core::LogCapture& logs) {
  return logs.texts("FallbackLMRequestProcessor", qorv_core::LogLevel::WARNING);
}

// Builds the exact expected log text. The model id is rendered through the invoker's own
// to_log_string, so the expectation follows that format instead of repeating it. The error is
// given by its bare class name.
std::string warning_for(const std::shared_ptr<qorv_inference::lm_invoker::BaseLMInvoker>& invoker,
                        const std::string& error) {
  return "Processor '" + invoker->_model_id.to_log_string() + "' failed with " + error +
         ". Falling back to next processor.";
}

// Four scenarios in separate scopes, each with its own server and log capture so that requests and
// warnings don't mix.
TEST(FallbackLMRequestProcessor, MovesOnOnlyOnInvokerErrorsAndRaisesTheLast) {
  {
    // No fallbacks: one attempt, one warning, its error.
    ScriptedHttpServer server({failure(429)});
    auto primary = invoker_for(server, "primary");
    FallbackLMRequestProcessor processor(prompt("q"), primary);
    qorv_core::LogCapture logs;
    EXPECT_TRUE(as<qorv_inference::exceptions::ProviderRateLimitError>(process_error(processor))
                    .has_value());
    // A warning is logged even for the last processor in line, where nothing is left to fall back
    // to.
    EXPECT_THAT(warnings(logs),
                ::testing::ElementsAre(warning_for(primary, "ProviderRateLimitError")));
  }
  {
    // The first fallback answers; the second is never called.
    ScriptedHttpServer server({failure(429), answer("from a")});
    auto primary = invoker_for(server, "primary");
    auto a = std::make_shared<LMRequestProcessor>(prompt("q"), invoker_for(server, "a"));
    auto b = std::make_shared<LMRequestProcessor>(prompt("q"), invoker_for(server, "b"));
    FallbackLMRequestProcessor processor(prompt("q"), primary, {a, b});
    qorv_core::LogCapture logs;
    EXPECT_EQ(process(processor).text(), "from a");
    EXPECT_THAT(warnings(logs),
                ::testing::ElementsAre(warning_for(primary, "ProviderRateLimitError")));
    const auto received = server.received();
    ASSERT_EQ(received.size(), 2u);
    // The model name in the body identifies which processor sent the second request.
    EXPECT_EQ(body_of(received[1])["model"], "a");
    server.verify();
  }
  {
    // Three failures: three warnings in order, the third's error.
    ScriptedHttpServer server({failure(429), failure(500), failure(401)});
    auto primary = invoker_for(server, "primary");
    auto a_invoker = invoker_for(server, "a");
    auto b_invoker = invoker_for(server, "b");
    FallbackLMRequestProcessor processor(
        prompt("q"), primary,
        {std::make_shared<LMRequestProcessor>(prompt("q"), a_invoker),
         std::make_shared<LMRequestProcessor>(prompt("q"), b_invoker)});
    qorv_core::LogCapture logs;
    EXPECT_TRUE(
        as<qorv_inference::exceptions::ProviderAuthError>(process_error(processor)).has_value());
    EXPECT_THAT(warnings(logs),
                ::testing::ElementsAre(warning_for(primary, "ProviderRateLimitError"),
                                       warning_for(a_invoker, "ProviderInternalError"),
                                       warning_for(b_invoker, "ProviderAuthError")));
    server.verify();
  }
  {
    // Another kind of error ends the call where it happens, unlogged.
    ScriptedHttpServer server({});
    // The primary's template needs a value that isn't supplied, so it throws a ValueError. The
    // fallback's plain "q" could have been sent, and the empty request list proves that it was not
    // tried.
    FallbackLMRequestProcessor processor(
        prompt("{needed}"), invoker_for(server),
        {std::make_shared<LMRequestProcessor>(prompt("q"), invoker_for(server, "a"))});
    qorv_core::LogCapture logs;
    EXPECT_TRUE(as<qorv_core::ValueError>(process_error(processor)).has_value());
    EXPECT_TRUE(warnings(logs).empty());
    EXPECT_TRUE(server.received().empty());
  }
}

// A handler never sees two answers: once a failed attempt has reached the emitter, its error
// ends the call; a failure before any event still moves on.
TEST(FallbackLMRequestProcessor, AnAttemptThatReachedTheHandlersIsNotFollowedByAnother) {
  {
    // The primary's stream breaks after two deltas. A complete second answer is scripted although
    // it must stay unused, so that a wrongly started fallback would have something to show.
    ScriptedHttpServer server({request_processor_fixture::streamed({"A-ok ", "B-ok "}, false),
                               request_processor_fixture::streamed({"A-F ", "B-F "})});
    FallbackLMRequestProcessor processor(
        prompt("q"), invoker_for(server, "primary"),
        {std::make_shared<LMRequestProcessor>(prompt("q"), invoker_for(server, "a"))});
    qorv_testing::EventRecorder recorder;
    ProcessOptions options;
    options.event_emitter = recorder.emitter();
    const std::exception_ptr error = process_error(processor, Json::object(), options);
    EXPECT_TRUE(as<qorv_inference::exceptions::BaseInvokerError>(error).has_value());
    // One request means the fallback was not started, even though the primary failed with an
    // invoker error that would otherwise move on.
    EXPECT_EQ(server.received().size(), 1u);
    std::string shown;
    for (const auto& event : *recorder.events) {
      // Event values are JSON of varying type, and only the string ones are joined to form the
      // text a handler would have seen.
      if (event.value.is_string()) shown += event.value.get<std::string>();
    }
    EXPECT_EQ(shown.find("A-F"), std::string::npos) << shown;
  }
  {
    // The 429 arrives before any delta, so nothing has reached the emitter and the fallback may
    // still stream its answer.
    ScriptedHttpServer server({failure(429), request_processor_fixture::streamed({"from a"})});
    FallbackLMRequestProcessor processor(
        prompt("q"), invoker_for(server, "primary"),
        {std::make_shared<LMRequestProcessor>(prompt("q"), invoker_for(server, "a"))});
    qorv_testing::EventRecorder recorder;
    ProcessOptions options;
    options.event_emitter = recorder.emitter();
    EXPECT_EQ(process(processor, Json::object(), options).text(), "from a");
    EXPECT_EQ(server.received().size(), 2u);
  }
}

// A time-out counts as a reason to fall back, just like a provider error.
TEST(FallbackLMRequestProcessor, ATimeOutMovesOnToTheNextProcessor) {
  ScriptedHttpServer server({{.method = "POST",
                              .target = "/v1/chat/completions",
                              .response = qorv_testing::ScriptedResponse::stall()},
                             answer("after the time-out")});
  // With no retries the primary makes a single attempt, which leaves the second scripted answer to
  // the fallback. The short timeout keeps the wait on the stalled response brief.
  qorv_core::Kwargs quick{{"retry_config", Json{{"max_retries", 0}, {"timeout", 0.3}}}};
  auto primary = invoker_for(server, "primary", quick);
  FallbackLMRequestProcessor processor(
      prompt("q"), primary,
      {std::make_shared<LMRequestProcessor>(prompt("q"), invoker_for(server, "a"))});
  qorv_core::LogCapture logs;
  EXPECT_EQ(process(processor).text(), "after the time-out");
  const auto texts = warnings(logs);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], HasSubstr("failed with TimeoutError"));
}

// A name bound to the cascade covers the calls of its fallbacks as well, even when a fallback has
// a name of its own.
TEST(FallbackLMRequestProcessor, EveryAttemptReportsTheCascadesComponentName) {
  ScriptedHttpServer server({failure(429), answer("ok")});
  auto fallback = std::make_shared<LMRequestProcessor>(prompt("q"), invoker_for(server, "a"))
                      ->with_trace_component_name("FallbackOwn");
  // The cascade is a temporary that ends with this statement; the returned copy is a separate
  // object and stays usable.
  const auto processor =
      FallbackLMRequestProcessor(prompt("q"), invoker_for(server, "primary"), {fallback})
          .with_trace_component_name("Cascade");
  qorv_testing::SpanCapture spans;
  EXPECT_EQ(process(*processor).text(), "ok");
  const auto primary_spans = spans.named("chat primary");
  const auto fallback_spans = spans.named("chat a");
  ASSERT_EQ(primary_spans.size(), 1u);
  ASSERT_EQ(fallback_spans.size(), 1u);
  EXPECT_EQ(std::get<std::string>(*primary_spans[0].attributes.find(kComponentKey)), "Cascade");
  EXPECT_EQ(std::get<std::string>(*fallback_spans[0].attributes.find(kComponentKey)), "Cascade");
  // The cascade's name applies to the attempt only: the fallback keeps its own name for calls made
  // on it directly.
  EXPECT_EQ(fallback->_trace_component_name, "FallbackOwn");
  server.verify();
}

// Conversion yields one invoker for the processor itself and one for each direct fallback, in
// order.
TEST(LMInvokerCascade, EachProcessorGivesOneInvokerCopyWithItsOwnPrompt) {
  ScriptedHttpServer server({});
  auto shared_invoker = invoker_for(server, "shared");
  LMRequestProcessor plain(prompt("p"), shared_invoker);
  // Unpacks by position: the primary invoker first, then the fallback list, which is empty for a
  // processor without fallbacks.
  auto [lm, fallbacks] = plain.to_lm_invoker_cascade();
  EXPECT_NE(lm, shared_invoker);
  EXPECT_EQ(lm->prompt().prompt_builder, plain.prompt_builder);
  EXPECT_TRUE(fallbacks.empty());

  // A and B share one invoker object; a nested cascade contributes its own invoker only.
  auto a = std::make_shared<LMRequestProcessor>(prompt("a"), shared_invoker);
  // The vector type is spelled out because make_shared can't deduce a bare braced list.
  auto nested = std::make_shared<FallbackLMRequestProcessor>(
      prompt("b"), shared_invoker,
      std::vector<std::shared_ptr<LMRequestProcessor>>{
          std::make_shared<LMRequestProcessor>(prompt("deep"), invoker_for(server, "deep"))});
  FallbackLMRequestProcessor cascade(prompt("primary"), shared_invoker, {a, nested});
  const auto result = cascade.to_lm_invoker_cascade();
  // The cascade lists a and nested, so two fallbacks result. "deep" belongs to nested and is not
  // flattened in, which would have given three.
  ASSERT_EQ(result.fallback_lms.size(), 2u);
  EXPECT_EQ(result.lm_invoker->prompt().prompt_builder, cascade.prompt_builder);
  EXPECT_EQ(result.fallback_lms[0]->prompt().prompt_builder, a->prompt_builder);
  EXPECT_EQ(result.fallback_lms[1]->prompt().prompt_builder, nested->prompt_builder);
  // All three processors use the same invoker object, so separate copies are needed: with one
  // object, the prompt attached last would replace the others.
  EXPECT_NE(result.lm_invoker, result.fallback_lms[0]);
  EXPECT_NE(result.fallback_lms[0], result.fallback_lms[1]);
  EXPECT_EQ(shared_invoker->prompt().prompt_builder, nullptr);
}

// The mapping form names both fields in field order and hands on the same invokers, so a
// constructor taking keyword arguments receives what unpacking by position gives.
TEST(LMInvokerCascade, TurnsIntoAMappingOfItsFieldsInFieldOrder) {
  // Nothing is scripted, since the invokers are only built and compared here; the server just
  // supplies their address.
  ScriptedHttpServer server({});
  auto primary = invoker_for(server, "primary");
  auto a = invoker_for(server, "a");
  auto b = invoker_for(server, "b");
  // Covers both shapes, no fallbacks and two, because an empty list must still appear in the
  // mapping.
  for (const auto& fallbacks : {LMInvokerCascade::InvokerList{}, LMInvokerCascade::InvokerList{a, b}}) {
    SCOPED_TRACE(fallbacks.size());
    LMInvokerCascade cascade{primary, fallbacks};
    const qorv_core::Kwargs mapping = cascade.to_kwargs();
    // Names are collected by iterating, so the comparison checks their order as well as their
    // presence.
    std::vector<std::string> names;
    for (const auto& [name, value] : mapping) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"lm_invoker", "fallback_lms"}));
    EXPECT_EQ(mapping.at("lm_invoker").object<BaseLMInvoker>(), primary);
    EXPECT_EQ(mapping.at("lm_invoker").type_name(), "BaseLMInvoker");
    auto list = mapping.at("fallback_lms").object<LMInvokerCascade::InvokerList>();
    // ASSERT guards the dereference below: object gives a null pointer when it has no value of the
    // requested type to return.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(*list, fallbacks);
    // The mapping holds a list of its own: changing it leaves the cascade as it was.
    list->clear();
    EXPECT_EQ(cascade.fallback_lms, fallbacks);
  }
}

}  // namespace
}  // namespace lm_request_processor_test
