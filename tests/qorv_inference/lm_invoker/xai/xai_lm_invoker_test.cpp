/*
 * Drives the xAI language-model invoker through real gRPC calls against in-process fake servers
 * and checks both sides: the output or error the caller gets, and the request, metadata, deadline
 * or cancellation the server recorded. A test loads an answer into the shared server state, builds
 * an invoker from common options, runs its coroutine on a loop, then reads the recorded state back
 * under the state's mutex. The servers outlive single tests, so the state is cleared before each
 * one and the answer has to be in place before the call. Answers that are not valid messages come
 * from a separate raw-bytes server, and the last tests check construction without calling
 * anything.
 */
#include "qorv_inference/lm_invoker/xai_lm_invoker.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qorv_clients/provider_error.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/attachment/uploaded_attachment.hpp"
#include "qorv_inference/schema/attachment/url_attachment.hpp"
#include "tests/qorv_inference/lm_invoker/xai/fake_xai_server.hpp"
#include "tests/testing/error_of.hpp"
#include "tests/testing/invoker_error.hpp"
#include "tests/testing/scoped_env.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace {

namespace qs = ::qorv_inference::schema;
using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::lm_invoker::InvokeOptions;
using qorv_inference::lm_invoker::XAILMInvoker;
using qorv_inference::lm_invoker::XAILMInvokerOptions;
using xai_testing::Servers;

// What an invoker constructed at namespace scope, while the program starts, would find.
const bool sdk_while_starting = qorv_inference::lm_invoker::xai::sdk_available() &&
                                qorv_core::is_optional_package_available("xai_sdk");

// The component installs its client ahead of the program's own namespace-scope objects,
// whatever the order of the units on the link line.
TEST(XAIComponent, InstalledBeforeTheProgramsOwnStaticObjects) {
  // The flag was computed during this unit's own static initialization. Asking again here would
  // say nothing about that moment, because a test body runs long after start-up.
  EXPECT_TRUE(sdk_while_starting);
}

// The function body has no bearing on the tests, which look at how the tool is declared and how
// calls to it are reported. The empty object schema is compared again in the conversation test, so
// a change here has to be made there too.
qorv_core::Tool tool_named(const std::string& name) {
  return qorv_core::Tool::from_function(name, "A test tool.",
                                        Json::parse(R"({"type":"object","properties":{}})"),
                                        [](const Json&) { return Json("ok"); });
}

// Tests share the servers behind `Servers::get()`, so scripted answers, failures and recorded
// requests would leak from one test into the next without the reset in `SetUp`.
class XAIInvokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in `SetUp` makes the framework skip the test body, so a server that did not
    // start gives one clear failure instead of a null dereference.
    ASSERT_NE(Servers::get().plain, nullptr);
    state().reset();
  }
  static xai_testing::State& state() { return Servers::get().state; }

  // Baseline for the tests: a fixed key, a plaintext channel to the local server, and one attempt
  // per call. Tests change single fields of the returned copy.
  static XAILMInvokerOptions options(std::string model = "grok-4") {
    XAILMInvokerOptions o;
    o.model_name = std::move(model);
    o.api_key = qorv_core::Secret("xai-test-key");
    // The port is read when the options are built, so the server must already be running. Tests
    // that assign a whole new `model_kwargs` lose `use_insecure_channel` as well as the host.
    o.model_kwargs = Json{{"api_host", "127.0.0.1:" + std::to_string(Servers::get().plain_port)},
                          {"use_insecure_channel", true}};
    // Without retries a scripted failure surfaces at once and the request counts stay exact. The
    // 30 s time-out is also what the deadline check in the conversation test measures.
    o.retry_config = Json{{"max_retries", 0}, {"timeout", 30.0}};
    return o;
  }
  static std::shared_ptr<XAILMInvoker> make(XAILMInvokerOptions o) {
    return std::make_shared<XAILMInvoker>(std::move(o));
  }
  // Runs the invocation to its end on a loop and hands back its output. Tests that expect a
  // failure use `run_loop_error` instead, which gives the exception as a value.
  static qs::LMOutput invoke(XAILMInvoker& invoker, qs::LMInput input, InvokeOptions o = {}) {
    return qorv_testing::run_loop(invoker.invoke(std::move(input), std::move(o)));
  }
  // Copies the request while holding the lock, so the caller can inspect it after the lock is
  // gone. At least one chat request must have been recorded, since `back()` on an empty vector is
  // undefined.
  static xai_api::GetCompletionsRequest last_request() {
    std::lock_guard lock(state().mutex);
    return state().chat_requests.back();
  }
  // Sets the standard and the streamed form of one fixture together, so either kind of call gets
  // the same conversation. Requests already recorded are kept; only a state reset starts the
  // counts again.
  static void script(const std::string& fixture) {
    // Both fixtures are loaded before the mutex is taken, which keeps the lock down to the two
    // moves.
    auto response = xai_testing::response_fixture(fixture);
    auto chunks = xai_testing::chunks_fixture(fixture);
    std::lock_guard lock(state().mutex);
    state().response = std::move(response);
    state().chunks = std::move(chunks);
  }
};

// What an output is, without the duration the pipeline measures.
Json comparable(const qs::LMOutput& output) {
  // The conversion to JSON takes in every serialized field, so a difference in one of them fails
  // the comparison. The duration differs from run to run and would make equal outputs look
  // unequal.
  Json j = output;
  j.erase("duration");
  return j;
}

// Turns an error into a string that can be compared. The project's exceptions give their class
// name; another standard exception gives "other: " and its text, a prefix the receive-limit test
// looks for. The pointer must not be null, and something not derived from `std::exception` passes
// through to the test.
std::string error_class(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const qorv_core::Exception& e) {
    return e.class_name();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

// One row of the table below: which recorded answer to serve, which options the invoker gets, and
// what the output should then hold.
struct Conversation {
  const char* fixture;
  bool thinking;
  std::vector<std::string> tools;
  bool code_interpreter;
  Json expected_items;  // type of each item, in order
};

TEST_F(XAIInvokerTest, StandardAndStreamedCallsOfAConversationGiveTheSameOutput) {
  // The reasoning answer appears twice on purpose. With thinking requested it yields a thinking
  // item and a text; without it the same answer yields the text alone.
  const std::vector<Conversation> cases = {
      {"text", false, {}, false, Json::array({"text"})},
      {"reasoning", true, {}, false, Json::array({"thinking", "text"})},
      {"reasoning", false, {}, false, Json::array({"text"})},
      {"tool_call",
       false,
       {"get_weather", "get_time"},
       false,
       Json::array({"text", "tool_call", "tool_call"})},
      {"citations", false, {}, false, Json::array({"text", "citation", "citation"})},
      {"code_execution", false, {}, true, Json::array({"text", "code_exec_result"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + (c.thinking ? " thinking" : ""));
    // The checks at the end of the loop expect exactly two requests and look at the first and last
    // event, so each case has to begin with an empty record.
    state().reset();
    script(c.fixture);
    auto o = options();
    o.thinking = c.thinking;
    std::vector<qs::LMTool> tools;
    for (const auto& name : c.tools) tools.emplace_back(tool_named(name));
    if (c.code_interpreter) tools.emplace_back(qs::NativeTool::code_interpreter());
    // A case without tools leaves the option unset instead of passing an empty list.
    if (!tools.empty()) o.tools = tools;
    auto invoker = make(o);

    qs::LMOutput standard = invoke(*invoker, std::string("Hi"));
    qorv_testing::EventRecorder recorder;
    InvokeOptions streamed;
    // Setting an emitter is what makes the invoker use the streaming method. The event checks at
    // the end of the loop confirm that the second call went to `GetCompletionChunk`.
    streamed.event_emitter = recorder.emitter();
    qs::LMOutput stream = invoke(*invoker, std::string("Hi"), std::move(streamed));

    EXPECT_EQ(comparable(standard), comparable(stream));
    Json types = Json::array();
    for (const auto& item : standard.outputs) types.push_back(item.type);
    EXPECT_EQ(types, c.expected_items);
    // Each text or thinking block: one start, its non-empty pieces, one end, one id.
    std::string open_id;
    // Gathers the response pieces alone; thinking pieces are checked for their id and for being
    // non-empty but are not added.
    std::string text;
    for (const auto& e : *recorder.events) {
      ASSERT_TRUE(e.id.has_value());
      if (e.type == "response_start" || e.type == "thinking_start") {
        // An empty `open_id` means no block is open, so this fails when a block starts before the
        // previous one has ended.
        EXPECT_TRUE(open_id.empty());
        open_id = *e.id;
      } else if (e.type == "response_end" || e.type == "thinking_end") {
        EXPECT_EQ(*e.id, open_id);
        open_id.clear();
      } else {
        // A piece must carry the id of the block that is open. One that arrives between blocks has
        // nothing to match, because the end event cleared the id.
        EXPECT_EQ(*e.id, open_id);
        EXPECT_NE(e.value.get<std::string>(), "");
        if (e.type == "response") text += e.value.get<std::string>();
      }
    }
    EXPECT_TRUE(open_id.empty());
    // The pieces joined together must be the same text the standard call returned, so a lost,
    // repeated or reordered piece shows up here.
    EXPECT_EQ(text, standard.texts().empty() ? "" : standard.texts().front());

    std::lock_guard lock(state().mutex);
    ASSERT_EQ(state().chat_requests.size(), 2u);
    EXPECT_EQ(state().events.front(), "GetCompletion:started");
    EXPECT_EQ(state().events.back(), "GetCompletionChunk:started");
    // Comparing serialized bytes covers the fields without naming them: choosing to stream may
    // change the method called but not the request message.
    EXPECT_EQ(state().chat_requests[0].SerializeAsString(),
              state().chat_requests[1].SerializeAsString());
  }
}

TEST_F(XAIInvokerTest, OutputMapsUsageFinishReasonToolCallsAndCodeExecution) {
  script("reasoning");
  auto o = options();
  o.thinking = true;
  qs::LMOutput out = invoke(*make(o), std::string("Hi"));
  ASSERT_TRUE(out.token_usage.has_value());
  const Json usage = *out.token_usage;
  // The details split the totals without overlap: 40 cached and 60 uncached tokens make the 100
  // input tokens, and 30 thinking and 20 response tokens make the 50 output tokens.
  EXPECT_EQ(usage["input_tokens"], 100);
  EXPECT_EQ(usage["output_tokens"], 50);
  EXPECT_EQ(usage["input_token_details"]["cached_tokens"], 40);
  EXPECT_EQ(usage["input_token_details"]["uncached_tokens"], 60);
  EXPECT_EQ(usage["output_token_details"]["thinking_tokens"], 30);
  EXPECT_EQ(usage["output_token_details"]["response_tokens"], 20);
  // The finish reason is passed on under its enumeration name, not as a number or a shortened
  // word.
  EXPECT_EQ(out.finish_details, Json({{"finish_reason", "REASON_STOP"}}));
  EXPECT_EQ(out.thinkings().at(0).thinking, "Think first. Then answer.");

  script("tool_call");
  o = options();
  o.tools = std::vector<qs::LMTool>{tool_named("get_weather"), tool_named("get_time")};
  out = invoke(*make(o), std::string("Hi"));
  ASSERT_EQ(out.tool_calls().size(), 2u);  // the server's web search is not reported
  EXPECT_EQ(out.tool_calls()[0].id, "call_1");
  EXPECT_EQ(out.tool_calls()[0].args, Json({{"city", "Oslo"}}));
  // Compared as parsed JSON, so nested values such as the array have to survive the reading of the
  // arguments string.
  EXPECT_EQ(out.tool_calls()[1].args, Json::parse(R"({"zone": "CET", "fmt": [1, 2]})"));

  // Without function tools the calls are not reported at all.
  out = invoke(*make(options()), std::string("Hi"));
  // The tool_call answer is still the scripted one. Only the options differ from the call before,
  // so it is the missing tools that suppress the calls.
  EXPECT_TRUE(out.tool_calls().empty());

  script("code_execution");
  o = options();
  o.tools = std::vector<qs::LMTool>{qs::NativeTool::code_interpreter()};
  out = invoke(*make(o), std::string("Hi"));
  ASSERT_EQ(out.code_exec_results().size(), 1u);
  const auto exec = out.code_exec_results().at(0);
  EXPECT_EQ(exec.id, "ce_1");
  EXPECT_EQ(exec.code, "print(6*7)");
  ASSERT_EQ(exec.output.size(), 1u);  // the empty stderr is left out
  EXPECT_EQ(std::get<std::string>(exec.output[0]), "42\n");
  // Giving the code interpreter as a tool has two effects on the request: the tool itself, and an
  // include option that asks for the output of its executions.
  const auto request = last_request();
  ASSERT_EQ(request.include_size(), 1);
  EXPECT_EQ(request.include(0), xai_api::INCLUDE_OPTION_CODE_EXECUTION_CALL_OUTPUT);
  ASSERT_EQ(request.tools_size(), 1);
  EXPECT_TRUE(request.tools(0).has_code_execution());

  // With a response schema the content is one structured item (leniently read), no text.
  script("text");
  {
    std::lock_guard lock(state().mutex);
    // The content breaks off after a trailing comma, which a strict parser refuses. The expected
    // result is the object up to that point, {"answer": "x"}. Only the standard response is
    // changed, so this holds for a call without an emitter.
    state().response.mutable_outputs(0)->mutable_message()->set_content(R"({"answer": "x",)");
  }
  o = options();
  o.response_schema = Json{{"type", "object"}, {"properties", {{"answer", {{"type", "string"}}}}}};
  out = invoke(*make(o), std::string("Hi"));
  ASSERT_EQ(out.outputs.size(), 1u);
  EXPECT_EQ(out.outputs[0].type, "structured");
  EXPECT_EQ(std::get<Json>(out.structured_outputs().at(0)), Json({{"answer", "x"}}));
  EXPECT_EQ(last_request().response_format().format_type(), xai_api::FORMAT_TYPE_JSON_SCHEMA);
  // The schema travels as a string, so it is parsed before the comparison; key order and spacing
  // then do not matter.
  EXPECT_EQ(Json::parse(last_request().response_format().schema()),
            std::get<Json>(*o.response_schema));

  // Loading a new fixture also throws away the broken content set above.
  script("citations");
  out = invoke(*make(options()), std::string("Hi"));
  ASSERT_EQ(out.citations().size(), 2u);
  EXPECT_EQ(out.citations()[1].content, "url_citation");
  EXPECT_EQ(out.citations()[1].metadata,
            Json({{"url", "https://b.example/2"}, {"type", "url_citation"}}));
}

TEST_F(XAIInvokerTest, ConversationIsSentOntoTheDefinitions) {
  script("text");
  auto o = options();
  o.tools = std::vector<qs::LMTool>{tool_named("get_weather")};
  o.thinking = Json{{"effort", "high"}};
  auto invoker = make(o);
  // The image is built from a data URL and has to arrive as the same data URL, so decoding and
  // encoding again must lose nothing.
  auto image =
      std::make_shared<const qs::attachment::Attachment>(qs::attachment::Attachment::from_data_url(
          "data:image/png;base64," + xai_testing::PNG_BASE64));
  // A document held in memory goes out as raw bytes with its name and media type, not as base64
  // text.
  auto pdf = std::make_shared<const qs::attachment::Attachment>(
      std::string("%PDF-1.4 tiny"), std::string("a.pdf"), std::string("application/pdf"),
      std::string("pdf"));
  // An attachment the provider already stores is referred to by its id alone, which is why the
  // data field is checked to be empty further down.
  auto stored = std::make_shared<const qs::attachment::UploadedAttachment>("file-9", "xai");
  qs::ToolCall call;
  call.id = "call_1";
  call.name = "get_weather";
  call.args = Json{{"city", "Zürich"}};
  // The second result names a call that the assistant message above does not contain. Both are
  // sent as given.
  qs::ToolResult first{"call_1", "12C"};
  qs::ToolResult second{"call_2", "13C"};
  std::vector<qs::Message> messages = {
      qs::Message::system(std::string("Be brief.")),
      qs::Message::user({std::string("Look:"), image, pdf, stored}),
      qs::Message::assistant({std::string("Checking."), call}),
      qs::Message::user({first, second}),
  };
  InvokeOptions call_options;
  call_options.hyperparameters = Json{{"temperature", 0.0}, {"max_tokens", 64}};
  (void)invoke(*invoker, messages, std::move(call_options));

  const auto request = last_request();
  EXPECT_EQ(request.model(), "grok-4");
  // Four messages become five on the wire, because the last user message holds two tool results
  // and each one gets a message of its own.
  ASSERT_EQ(request.messages_size(), 5);
  EXPECT_EQ(request.messages(0).role(), xai_api::ROLE_SYSTEM);
  EXPECT_EQ(request.messages(0).content(0).text(), "Be brief.");
  const auto& user = request.messages(1);
  EXPECT_EQ(user.role(), xai_api::ROLE_USER);
  // The parts keep the order the caller gave: text, image, document, stored file. The indexes
  // below depend on it.
  ASSERT_EQ(user.content_size(), 4);
  EXPECT_EQ(user.content(1).image_url().image_url(),
            "data:image/png;base64," + xai_testing::PNG_BASE64);
  EXPECT_EQ(user.content(2).file().data(), "%PDF-1.4 tiny");
  EXPECT_EQ(user.content(2).file().filename(), "a.pdf");
  EXPECT_EQ(user.content(2).file().mime_type(), "application/pdf");
  EXPECT_EQ(user.content(3).file().file_id(), "file-9");
  EXPECT_TRUE(user.content(3).file().data().empty());
  const auto& assistant = request.messages(2);
  EXPECT_EQ(assistant.role(), xai_api::ROLE_ASSISTANT);
  ASSERT_EQ(assistant.tool_calls_size(), 1);
  EXPECT_EQ(assistant.tool_calls(0).id(), "call_1");
  EXPECT_EQ(assistant.tool_calls(0).function().name(), "get_weather");
  EXPECT_EQ(assistant.tool_calls(0).function().arguments(), R"({"city": "Z\u00fcrich"})");
  // Each result is a tool message carrying its call's id, so parallel calls are matched.
  for (int i : {3, 4}) {
    EXPECT_EQ(request.messages(i).role(), xai_api::ROLE_TOOL);
    EXPECT_TRUE(request.messages(i).has_tool_call_id());
  }
  EXPECT_EQ(request.messages(3).tool_call_id(), "call_1");
  EXPECT_EQ(request.messages(3).content(0).text(), "12C");
  EXPECT_EQ(request.messages(4).tool_call_id(), "call_2");
  ASSERT_EQ(request.tools_size(), 1);
  EXPECT_EQ(request.tools(0).function().name(), "get_weather");
  EXPECT_EQ(Json::parse(request.tools(0).function().parameters()),
            Json::parse(R"({"type":"object","properties":{}})"));
  EXPECT_EQ(request.reasoning_effort(), xai_api::EFFORT_HIGH);
  // A temperature of 0 that the caller set is sent: the field has presence.
  EXPECT_TRUE(request.has_temperature());
  EXPECT_EQ(request.temperature(), 0.0f);
  EXPECT_EQ(request.max_tokens(), 64);
  // The counterpart to the temperature check: an option the caller did not give stays unset
  // instead of being sent as a default.
  EXPECT_FALSE(request.has_top_p());
  std::lock_guard lock(state().mutex);
  EXPECT_EQ(state().authorizations.back(), "Bearer xai-test-key");
  // The wire deadline comes from the attempt's time-out (30 s), not the library's default
  // (none, read as centuries). What the server reads of it is not exact (rounding, clock
  // conversions on a loaded machine), so both bounds stand far from it; the transport's own
  // test checks the margin.
  const auto left = state().deadlines.back();
  EXPECT_LT(left, std::chrono::hours(1));
  EXPECT_GT(left, std::chrono::seconds(15));
}

TEST_F(XAIInvokerTest, ImageGenerationSamplesOneImageFromTheOnePrompt) {
  auto invoker = make(options("grok-imagine-image"));
  // The configuration is complete once the invoker is constructed, before a call is made. Here the
  // model name alone selects image generation.
  EXPECT_EQ(invoker->_builtin_config, Json({{"image_format", "base64"}}));
  qorv_testing::EventRecorder recorder;
  InvokeOptions o;
  o.event_emitter = recorder.emitter();
  qs::LMOutput out = invoke(*invoker, std::string("A red fox"), std::move(o));
  ASSERT_EQ(out.attachments().size(), 1u);
  EXPECT_EQ(out.attachments()[0]->mime_type, "image/png");
  // An emitter is given, yet image generation reports no events; the image arrives in the output.
  EXPECT_TRUE(recorder.events->empty());
  {
    // The inner block releases the mutex before the next invocation, so a request that did reach
    // the server could still be recorded and counted.
    std::lock_guard lock(state().mutex);
    ASSERT_EQ(state().image_requests.size(), 1u);
    EXPECT_EQ(state().image_requests[0].prompt(), "A red fox");
    EXPECT_EQ(state().image_requests[0].model(), "grok-imagine-image");
    EXPECT_EQ(state().image_requests[0].format(), xai_api::IMG_FORMAT_BASE64);
  }
  // An image prompt is a single message, so a system message beside the user's is already one too
  // many.
  std::vector<qs::Message> two = {qs::Message::system(std::string("Be brief.")),
                                  qs::Message::user(std::string("A fox"))};
  // Refused before anything is sent (the retry's translation names the invoker).
  EXPECT_NE(error_class(qorv_testing::run_loop_error(invoker->invoke(two))), "");
  std::lock_guard lock(state().mutex);
  EXPECT_EQ(state().image_requests.size(), 1u);  // nothing was sent
}

TEST_F(XAIInvokerTest, StatusCodesReachTheCallerAsTheSystemsErrors) {
  // These are the standard gRPC codes: 14 is UNAVAILABLE, 8 RESOURCE_EXHAUSTED, 4
  // DEADLINE_EXCEEDED and 16 UNAUTHENTICATED.
  const std::vector<std::pair<int, std::string>> cases = {
      {14, "APIConnectionError"},
      {8, "ProviderRateLimitError"},
      {4, "APITimeoutError"},
      {16, "ProviderAuthError"},
  };
  // One invoker serves the whole table, so a failed call must also leave it able to make the next.
  auto invoker = make(options());
  for (const auto& [code, expected] : cases) {
    SCOPED_TRACE(code);
    {
      // The lock has to end before the call starts, because the server needs the same state to
      // answer it. Each case overwrites the code of the one before, so no reset is needed between
      // them.
      std::lock_guard lock(state().mutex);
      state().fail_code = code;
      state().fail_message = "scripted failure";
    }
    EXPECT_EQ(error_class(qorv_testing::run_loop_error(invoker->invoke(std::string("Hi")))),
              expected);
  }
}

// What no gRPC call could carry is the caller's invalid value at construction, naming the
// option, never its value; nothing is sent.
TEST_F(XAIInvokerTest, ValuesNoCallCanCarryAreRefusedAtConstruction) {
  // `set` spoils one value in otherwise valid options, and `names` is the option the error message
  // has to mention.
  struct Case {
    const char* label;
    std::function<void(XAILMInvokerOptions&)> set;
    const char* names;
  };
  // The bad keys begin with "xai-k", and two of the other values contain "PASSWORD1". These
  // markers let the checks below notice a message that repeats the refused value.
  const std::vector<Case> cases = {
      {"CR LF in the key", [](auto& o) { o.api_key = qorv_core::Secret("xai-k\r\nX: y"); },
       "`api_key`"},
      {"control in the key", [](auto& o) { o.api_key = qorv_core::Secret("xai-k\x01"); },
       "`api_key`"},
      {"non-ASCII key", [](auto& o) { o.api_key = qorv_core::Secret("xai-k\xc3\xa9"); },
       "`api_key`"},
      {"user information in the host",
       [](auto& o) { (*o.model_kwargs)["api_host"] = "u:PASSWORD1@127.0.0.1:1"; }, "`api_host`"},
      {"space in a metadata key",
       [](auto& o) { (*o.model_kwargs)["metadata"] = Json::array({Json::array({"x foo", "v"})}); },
       "`metadata`"},
      {"CR LF in a metadata value",
       [](auto& o) {
         (*o.model_kwargs)["metadata"] = Json::array({Json::array({"x-a", "v\r\nPASSWORD1"})});
       },
       "`metadata`"},
  };
  std::size_t before = 0;
  {
    std::lock_guard lock(state().mutex);
    before = state().chat_requests.size();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    XAILMInvokerOptions o = options();
    c.set(o);
    try {
      // Construction alone has to throw; no call follows. Another exception type would not be
      // caught below and would fail the test.
      make(std::move(o));
      ADD_FAILURE() << "constructed";
    } catch (const qorv_core::ValueError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.names), std::string::npos) << message;
      // The messages are passed to the assertions as well, so a failure prints the text that gave
      // the value away.
      EXPECT_EQ(message.find("PASSWORD1"), std::string::npos) << message;
      EXPECT_EQ(message.find("xai-k"), std::string::npos) << message;
    }
  }
  std::lock_guard lock(state().mutex);
  EXPECT_EQ(state().chat_requests.size(), before);
}

// An answer over the channel's receive limit (the library's 4 MiB) is our size error, the
// one the HTTP families give, never the provider's rate limit; the server's own
// RESOURCE_EXHAUSTED above stays rate limited.
TEST_F(XAIInvokerTest, AnAnswerOverTheReceiveLimitIsNotARateLimit) {
  {
    std::lock_guard lock(state().mutex);
    // 5 << 20 is 5,242,880 bytes, above the 4 MiB limit of 4,194,304. The id by itself makes the
    // message too large, so nothing else has to be filled in.
    state().response.set_id(std::string(5 << 20, 'x'));
  }
  auto o = options();
  // Two retries are allowed, so an error treated as temporary would show up as three requests
  // instead of one.
  o.retry_config = Json{{"max_retries", 2}, {"timeout", 30.0}};
  std::size_t before = 0;
  {
    std::lock_guard lock(state().mutex);
    before = state().chat_requests.size();
  }
  const std::string outcome =
      error_class(qorv_testing::run_loop_error(make(std::move(o))->invoke(std::string("Hi"))));
  EXPECT_NE(outcome, "ProviderRateLimitError");
  // The outcome must not begin with the "other: " prefix of `error_class`, so the error has to be
  // one of the project's own classes.
  EXPECT_NE(outcome.rfind("other: ", 0), 0u) << outcome;
  // As large again on a retry: sent once.
  std::lock_guard lock(state().mutex);
  EXPECT_EQ(state().chat_requests.size(), before + 1);
}

// Names the provider error wrapped inside an invoker error. It returns an empty string when there
// is no cause or when the cause is of another type, so a wrong cause fails the comparison instead
// of escaping from the helper.
std::string cause_type(const qorv_inference::exceptions::BaseInvokerError& e) {
  try {
    if (e.error()) std::rethrow_exception(e.error());
  } catch (const qorv_clients::ProviderError& raw) {
    return raw.type_name();
  } catch (...) {
  }
  return "";
}

// An answer that is no message of the call's type (standard or streamed), or a chat answer
// without outputs, is the invalid-response error with the answer's beginning, and no retry
// asks for it again: the same request gets the same answer.
TEST_F(XAIInvokerTest, AnAnswerThatIsNoResponseIsAnInvalidResponseSentOnce) {
  // This server sends back whatever bytes it is given, which the typed fake server cannot do
  // because its answers are built as messages.
  auto& raw = xai_testing::RawServer::get();
  // A text field of 5 bytes holding 2, and a field tag whose varint never ends.
  const std::string truncated = std::string("\x0a\x05") + "ab";
  // Each 0xff byte has the continuation bit set, so the varint is still unfinished after the ten
  // bytes one may take.
  const std::string endless(300, '\xff');
  std::string endless_shown;
  // Of the 300 bytes only the first 64 are expected in the error, each written as \xff, followed
  // by "..." for the rest. The four-byte answer is short enough to be shown whole.
  for (int i = 0; i < 64; ++i) endless_shown += "\\xff";
  // `shown` is the excerpt expected as the error's body, `cause` the type name of the wrapped
  // error, and `method` the gRPC path that should be called exactly once.
  struct Case {
    std::string bytes;
    std::string model;
    bool streamed;
    std::string shown;
    std::string cause;
    std::string method;
  };
  const std::string chat = "/xai_api.Chat/GetCompletion";
  const std::string rpc_error = "grpc.aio.AioRpcError";
  // The cause separates two kinds of failure. Bytes that cannot be decoded give the RPC error,
  // while an answer that decodes but holds no result gives a `ValueError`.
  const std::vector<Case> cases = {
      {truncated, "grok-4", false, "\\x0a\\x05ab", rpc_error, chat},
      {endless, "grok-4", false, endless_shown + "...", rpc_error, chat},
      {truncated, "grok-4", true, "\\x0a\\x05ab", rpc_error, chat + "Chunk"},
      // No bytes are a message with nothing set: a chat answer without outputs, an image
      // answer without images.
      {"", "grok-4", false, "{}", "ValueError", chat},
      {"", "grok-imagine-image", false, "{}", "ValueError", "/xai_api.Image/GenerateImage"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown + " " + c.model + (c.streamed ? " streamed" : ""));
    raw.answer(c.bytes);
    auto o = options(c.model);
    (*o.model_kwargs)["api_host"] = "127.0.0.1:" + std::to_string(raw.port);
    // Retries are switched on here, since a single recorded method proves something only when more
    // attempts were allowed.
    o.retry_config = Json{{"max_retries", 2}, {"timeout", 30.0}};
    InvokeOptions call;
    qorv_testing::EventRecorder recorder;
    if (c.streamed) call.event_emitter = recorder.emitter();
    const auto& e = qorv_testing::invoker_error(qorv_testing::run_loop_error(
        make(std::move(o))->invoke(std::string("Hi"), std::move(call))));
    EXPECT_EQ(e.class_name(), "InvokerRuntimeError") << e.message();
    EXPECT_EQ(cause_type(e), c.cause);
    // The status is 200 because the call itself succeeded and only its content was unusable. The
    // default of 0 makes a missing entry fail too.
    EXPECT_EQ(e.debug_info().value("status_code", 0), 200) << e.debug_info().dump();
    EXPECT_EQ(e.debug_info().value("body", ""), c.shown);
    // The whole list is compared, so a second attempt or a leftover from the previous case would
    // fail as well as a wrong path.
    EXPECT_EQ(raw.methods(), std::vector<std::string>{c.method});
  }

  // A whole answer without outputs gives the caller nothing.
  {
    std::lock_guard lock(state().mutex);
    // Unlike the empty bytes above, this answer is well formed and has an id and usage. It still
    // has to be refused, and the id must appear in the body shown to the caller.
    state().response.set_id("resp-without-outputs");
    state().response.mutable_usage()->set_prompt_tokens(3);
  }
  auto o = options();
  o.retry_config = Json{{"max_retries", 2}, {"timeout", 30.0}};
  const auto& e = qorv_testing::invoker_error(
      qorv_testing::run_loop_error(make(std::move(o))->invoke(std::string("Hi"))));
  EXPECT_EQ(e.class_name(), "InvokerRuntimeError") << e.message();
  EXPECT_EQ(e.debug_info().value("status_code", 0), 200);
  EXPECT_NE(e.debug_info().value("body", "").find("resp-without-outputs"), std::string::npos)
      << e.debug_info().dump();
  std::lock_guard lock(state().mutex);
  // The cases above went to the raw server, so this record holds nothing but the last call, again
  // sent once despite two permitted retries.
  EXPECT_EQ(state().chat_requests.size(), 1u);
}

TEST_F(XAIInvokerTest, AStalledCallEndsAtTheRetryTimeOutAndIsCancelledOnTheWire) {
  {
    std::lock_guard lock(state().mutex);
    // The flag stays set for both calls below, the standard one and the streamed one.
    state().stall = true;
  }
  auto o = options();
  o.retry_config = Json{{"max_retries", 0}, {"timeout", 0.5}};
  auto invoker = make(o);
  // The expected class is the time-out of the invoker's own retry limit, not the `APITimeoutError`
  // that a deadline status from the server maps to.
  EXPECT_EQ(error_class(qorv_testing::run_loop_error(invoker->invoke(std::string("Hi")))),
            "TimeoutError");
  // The caller gets its error before the cancellation has necessarily reached the server, so the
  // event is waited for instead of checked at once.
  EXPECT_TRUE(state().wait_for("GetCompletion:cancelled"));

  qorv_testing::EventRecorder recorder;
  InvokeOptions streamed;
  streamed.event_emitter = recorder.emitter();
  EXPECT_EQ(error_class(qorv_testing::run_loop_error(
                invoker->invoke(std::string("Hi"), std::move(streamed)))),
            "TimeoutError");
  EXPECT_TRUE(state().wait_for("GetCompletionChunk:cancelled"));
}

TEST_F(XAIInvokerTest, TlsChannelTrustsTheGivenRoots) {
  script("text");
  auto o = options();
  // Replacing the whole object also drops `use_insecure_channel`, which is what makes this a TLS
  // channel. The self-signed certificate is given as its own root.
  o.model_kwargs =
      Json{{"api_host", "127.0.0.1:" + std::to_string(Servers::get().tls_port)},
           {"root_certificates", qorv_testing::TlsCertificate::self_signed().cert_pem}};
  qs::LMOutput out = invoke(*make(o), std::string("Hi"));
  EXPECT_EQ(out.texts(), std::vector<std::string>{"Hello there, héllo."});

  // Without those roots the server's certificate is refused: nothing is answered.
  o.model_kwargs = Json{{"api_host", "127.0.0.1:" + std::to_string(Servers::get().tls_port)}};
  // Only the roots are missing compared with the call above, so the refusal can be put down to the
  // certificate check. The caller sees it as a connection error.
  auto untrusting = make(o);
  EXPECT_EQ(error_class(qorv_testing::run_loop_error(untrusting->invoke(std::string("Hi")))),
            "APIConnectionError");
}

TEST_F(XAIInvokerTest, ContextWindowAsksForTheModelKind) {
  auto language = make(options());
  auto window = qorv_testing::run_loop(language->get_context_window());
  EXPECT_EQ(window.max_input_tokens, 131072);
  // The server's answer gives no output limit for the language model, and that is reported as no
  // value instead of zero.
  EXPECT_FALSE(window.max_output_tokens.has_value());
  auto images = make(options("grok-imagine-image"));
  window = qorv_testing::run_loop(images->get_context_window());
  EXPECT_EQ(window.max_input_tokens, 1024);
  std::lock_guard lock(state().mutex);
  // The model name decides which lookup is used, language or image, and one request is made for
  // each.
  EXPECT_EQ(state().model_requests,
            (std::vector<std::string>{"language:grok-4", "image:grok-imagine-image"}));
}

// The client parameters are read once, at the first call; each call's client still reads the
// environment's key as the call starts, and a parameter the client does not take is refused
// at every call, not only the first.
TEST_F(XAIInvokerTest, EachCallsClientReadsTheEnvironmentsKeyThen) {
  auto o = options();
  // With no key in the options the environment is the source left, and the invoker is constructed
  // before the loop sets the variable.
  o.api_key = std::nullopt;
  auto invoker = make(o);
  script("text");
  for (const char* key : {"xai-env-1", "xai-env-2"}) {
    SCOPED_TRACE(key);
    // The variable lasts for one pass of the loop. The same invoker then has to send the second
    // key, so a client or key kept from the first call would fail.
    qorv_testing::ScopedEnv env("XAI_API_KEY", key);
    invoke(*invoker, std::string("Hi"));
    std::lock_guard lock(state().mutex);
    EXPECT_EQ(state().authorizations.back(), std::string("Bearer ") + key);
  }
}

TEST_F(XAIInvokerTest, AClientParameterTheClientDoesNotTakeIsRefusedAtEveryCall) {
  auto o = options();
  (*o.model_kwargs)["bogus"] = 1;
  // Construction accepts the unknown parameter. The refusal comes when a call builds its client.
  auto invoker = make(o);
  // Returns class and message together, so that the two refusals can be compared as one string.
  const auto refusal = [&] {
    try {
      std::rethrow_exception(qorv_testing::run_loop_error(invoker->invoke(std::string("Hi"))));
    } catch (const qorv_core::Exception& e) {
      return e.class_name() + ": " + e.message();
    }
  };
  const std::string first = refusal();
  EXPECT_EQ(first.rfind("InvokerRuntimeError: ", 0), 0u) << first;
  // The second call must fail with the same text. The parameters are kept after the first read,
  // and a refusal raised only while reading them would be missed here.
  EXPECT_EQ(refusal(), first);
  std::lock_guard lock(state().mutex);
  EXPECT_TRUE(state().chat_requests.empty());
}

// ---- construction and request configuration (no calls) ----

TEST_F(XAIInvokerTest, ClientParamsCarryTheTimeOutAndChannelOptionsAndKeepTheKeyApart) {
  auto o = options();
  o.api_key = std::nullopt;
  // Even without a retry configuration the parameters below carry a time-out of 30.0, and it
  // replaces the 5 given in `model_kwargs`.
  o.retry_config = std::nullopt;
  o.model_kwargs = Json{
      {"timeout", 5}, {"channel_options", Json::array()}, {"api_key", "k2"}, {"api_host", "h:1"}};
  auto invoker = make(o);
  // The empty `channel_options` list gains the entry that turns off gRPC's own retries, which
  // leaves retrying to the invoker. The key is absent because it is handed over separately.
  EXPECT_EQ(invoker->client_params(),
            Json({{"timeout", 30.0},
                  {"channel_options", Json::array({Json::array({"grpc.enable_retries", 0})})},
                  {"api_host", "h:1"}}));
  ASSERT_TRUE(invoker->client_api_key().has_value());
  EXPECT_EQ(invoker->client_api_key()->reveal(), "k2");
  o.api_key = qorv_core::Secret("k1");
  // The kwargs still hold "k2", so this shows that the `api_key` option wins when both are given.
  EXPECT_EQ(make(o)->client_api_key()->reveal(), "k1");
}

TEST_F(XAIInvokerTest, RequestConfigurationFollowsToolsSchemaAndThinking) {
  auto o = options();
  // Three ways to give a tool: a function, a JSON object whose `search_type` picks the kind of
  // search, and a bare name.
  o.tools = std::vector<qs::LMTool>{tool_named("f"),
                                    Json{{"type", "web_search"},
                                         {"search_type", "x_search"},
                                         {"allowed_x_handles", Json::array({"a"})}},
                                    std::string("web_search")};
  o.thinking =
      Json{{"effort", "low"}, {"kwargs", {{"reasoning_effort", "high"}, {"max_turns", 2}}}};
  auto invoker = make(o);
  const Json& config = invoker->_builtin_config;
  ASSERT_EQ(config["tools"].size(), 3u);
  // `type` and `search_type` only choose the key; the remaining entries become its body. The bare
  // name below gives an empty body.
  EXPECT_EQ(config["tools"][1], Json({{"x_search", {{"allowed_x_handles", Json::array({"a"})}}}}));
  EXPECT_EQ(config["tools"][2], Json({{"web_search", Json::object()}}));
  EXPECT_EQ(config["reasoning_effort"], "low");  // the effort wins over the option
  EXPECT_EQ(config["max_turns"], 2);
  EXPECT_FALSE(config.contains("include"));
  // Function tools are the only ones listed by name; the two searches run at the provider and
  // leave no entry.
  EXPECT_EQ(invoker->_tool_names, (std::set<std::string, std::less<>>{"f"}));

  o = options();
  o.tools = std::vector<qs::LMTool>{tool_named("f")};
  o.response_schema = Json{{"type", "object"}};
  EXPECT_EQ(qorv_testing::error_of([&] { make(o); }),
            "The `response_schema` parameter is not compatible with `tools`.");
  o.response_schema = Json::object();  // an empty schema is none
  // The function tool is still set in these options, so the empty schema also avoids the conflict
  // raised just above.
  EXPECT_FALSE(make(o)->_builtin_config.contains("response_format"));

  o = options();
  o.tools = std::vector<qs::LMTool>{qs::NativeTool::image_generation()};
  EXPECT_EQ(qorv_testing::error_of([&] { make(o); }),
            "The model 'grok-4' does not support image generation.");
  o = options("grok-imagine-image");
  o.response_schema = Json{{"type", "object"}};
  // The caller set no tools here, yet the conflict is the same: an image model brings its own
  // native tool, as the last check of this test shows.
  EXPECT_EQ(qorv_testing::error_of([&] { make(o); }),
            "The `response_schema` parameter is not compatible with `tools`.");
  o = options("grok-imagine-image");
  o.thinking = true;
  auto images = make(o);
  // Thinking is accepted for an image model but leaves no trace in the request configuration.
  EXPECT_EQ(images->_builtin_config, Json({{"image_format", "base64"}}));
  EXPECT_EQ(images->native_tools.size(), 1u);
}

TEST_F(XAIInvokerTest, AKeyOverAPlainChannelOffThisMachineIsWarnedAbout) {
  auto o = options();
  // The warning needs a key, a plaintext channel and a host that is not this machine. The invoker
  // is only constructed, so the host is not contacted.
  o.model_kwargs = Json{{"api_host", "grpc.example.com:80"}, {"use_insecure_channel", true}};
  // The capture has to exist before the invoker is made, because the warning is logged during
  // construction.
  qorv_core::LogCapture capture;
  (void)make(o);
  EXPECT_EQ(capture.texts("XAILMInvoker", qorv_core::LogLevel::WARNING).size(), 1u);
  qorv_core::LogCapture loopback;
  (void)make(options());  // 127.0.0.1: no warning
  EXPECT_TRUE(loopback.texts("XAILMInvoker", qorv_core::LogLevel::WARNING).empty());
}

TEST_F(XAIInvokerTest, WithoutTheSdkConstructionNamesTheExtra) {
  // The override lasts for this scope only, so the tests that follow find the package available
  // again.
  qorv_core::ScopedPackageAvailability gone("xai_sdk", false);
  const std::string message =
      qorv_testing::error_of<qorv_core::ImportError>([&] { make(options()); });
  // The message has to name the extra to install, so the user learns how to get the missing
  // package.
  EXPECT_NE(message.find("xai"), std::string::npos) << message;
}

}  // namespace
