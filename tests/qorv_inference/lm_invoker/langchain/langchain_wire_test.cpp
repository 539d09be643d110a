/*
 * Runs an invoker built from a langchain model id against a scripted local HTTP server and checks
 * both directions: the JSON that goes out and the output parsed from the reply. A test scripts its
 * exchanges in the order of its calls, builds an invoker pointed at the server, and drives invoke
 * to completion with run_loop. While a request is served, the check callback copies its body and
 * key header into a Recorded, which the test inspects after the call returns. Passing an event
 * emitter turns the same call into a streamed one, so two tests can compare the streamed output
 * with the plain one.
 */
#include "qorv_inference/utils/langchain_chat_completions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qorv_inference/lm_invoker/build_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/langchain_lm_invoker.hpp"
#include "qorv_inference/schema/events.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace langchain_wire_test {
namespace {

using qorv_core::Json;
using qorv_core::Kwargs;
using qorv_core::Value;
using qorv_inference::lm_invoker::InvokeOptions;
using qorv_inference::schema::LMOutput;
using qorv_inference::schema::TokenUsage;
using qorv_inference::schema::ToolCall;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

ScriptedResponse body_of(const char* name) {
  return ScriptedResponse::json(200, qorv_testing::read_fixture(std::string("langchain/") + name));
}
ScriptedResponse stream_of(const char* name) {
  return ScriptedResponse::sse(qorv_testing::chunks_sse(std::string("langchain/") + name),
                               {5, 77, 300});
}

// The schema declares only "location". No assertion depends on the "sunny" result, because the
// tests look at the calls the model asks for and not at what the tool returns.
qorv_core::Tool weather_tool() {
  return qorv_core::Tool::from_function(
      "get_current_weather", "Weather of a place.",
      Json{{"type", "object"}, {"properties", Json{{"location", Json{{"type", "string"}}}}}},
      [](const Json&) { return Json("sunny"); });
}

// Filled in by the callback that exchange() makes, which holds a reference to it. Declare it
// before the server in a test, so that it is destroyed after the server.
struct Recorded {
  Json body;
  std::string authorization;
};

qorv_testing::Exchange exchange(Recorded& into, ScriptedResponse response) {
  return {.method = "POST",
          .target = "/v1/chat/completions",
          .check =
              [&into](const ReceivedRequest& r) {
                into.body = Json::parse(r.body);
                // A request without the header is recorded as an empty string, so it shows up as a
                // failed comparison in the test body.
                into.authorization = r.headers.get("Authorization").value_or("");
              },
          .response = std::move(response)};
}

// A LangChain model id reaches a real wire peer: the credentials mapping carries the key
// and endpoint into the class's keywords.
std::shared_ptr<qorv_inference::lm_invoker::BaseLMInvoker> build(const ScriptedHttpServer& server,
                                                                 std::optional<Kwargs> config = {}) {
  // The base URL ends at "/v1" while the scripted target is "/v1/chat/completions", so the class
  // under test has to append the rest of the path. The part of the id after the colon is what the
  // request sends as "model".
  return qorv_inference::lm_invoker::build_lm_invoker(
      "langchain/qorv_inference.ChatCompletions:gpt-4.1-mini",
      Value(Json{{"api_key", "sk-lc"}, {"base_url", server.url("/v1")}}), config);
}

TEST(LangChainOverChatCompletions, StandardAndStreamedTextOverTheWire) {
  Recorded standard;
  Recorded streamed;
  // The order matters: the first entry answers the plain call and the second the streamed one.
  ScriptedHttpServer server({exchange(standard, body_of("text.json")),
                             exchange(streamed, stream_of("text.chunks.txt"))});
  auto invoker = build(server, Kwargs{{"default_hyperparameters", Json{{"temperature", 0.2}}}});
  EXPECT_EQ(invoker->model_id(), "langchain/qorv_inference.ChatCompletions:gpt-4.1-mini");

  LMOutput out = qorv_testing::run_loop(invoker->invoke(std::string("Hi")));
  EXPECT_EQ(standard.authorization, "Bearer sk-lc");
  // Comparing the whole body also proves what is absent: a stray key such as "stream" would fail
  // here. The plain string "Hi" becomes a user message holding a list with one text part, and the
  // default temperature lands at the top level.
  EXPECT_EQ(standard.body,
            (Json{{"model", "gpt-4.1-mini"},
                  {"messages", Json::array({Json{{"role", "user"},
                                                 {"content", Json::array({Json{
                                                                 {"type", "text"},
                                                                 {"text", "Hi"}}})}}})},
                  {"temperature", 0.2}}));
  EXPECT_EQ(out.texts(), (std::vector<std::string>{"Hello! How can I assist you today? 😊"}));
  EXPECT_EQ(out.token_usage, TokenUsage::from_token_details(19, 10, 4, std::nullopt, 3));
  EXPECT_EQ(out.finish_details, (Json{{"finish_reason", "stop"}}));

  qorv_testing::EventRecorder recorder;
  InvokeOptions options;
  options.event_emitter = recorder.emitter();
  LMOutput live = qorv_testing::run_loop(invoker->invoke(std::string("Hi"), std::move(options)));
  EXPECT_EQ(streamed.body["stream"], true);
  // Chat completion streams carry token usage only when asked to, and the comparison of live with
  // out below includes usage.
  EXPECT_EQ(streamed.body["stream_options"], (Json{{"include_usage", true}}));
  EXPECT_FALSE(streamed.body.contains("stream_usage"));
  // Two calls take different times, so the duration is copied across and the equality then covers
  // the other fields.
  live.duration = out.duration;
  EXPECT_EQ(live, out);
  std::string text;
  // Joining the pieces of the base events must give the full reply, with nothing lost or repeated.
  // Events of other types are passed over.
  for (const auto& e : *recorder.events) {
    if (e.type == qorv_inference::schema::ResponseEventType().base) text += e.value.get<std::string>();
  }
  EXPECT_EQ(text, "Hello! How can I assist you today? 😊");
}

// Nulls where a text or a mapping goes (a tool call's "arguments" some servers send as null,
// a null delta, a null count) and a choice that is not a mapping read as missing, not as a
// JSON type error.
TEST(LangChainOverChatCompletions, StreamedNullsAndChoicesOfOtherKindsReadAsMissing) {
  Recorded streamed;
  // Traced by chunk: the first gives call 0 its id and name, with null arguments adding nothing.
  // The second has a null id and name, which must not erase those, and supplies the arguments. The
  // choice 7 is skipped. The null delta still delivers its finish reason, and the last chunk has
  // no choices and a null count.
  const std::string sse = qorv_testing::sse_of({
      R"({"choices":[{"index":0,"delta":{"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"get_current_weather","arguments":null}}]},"finish_reason":null}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":null,"function":{"name":null,"arguments":"{\"location\": \"Oslo\"}"}}]},"finish_reason":null}]})",
      R"({"choices":[7]})",
      R"({"choices":[{"index":0,"delta":null,"finish_reason":"tool_calls"}],"usage":null})",
      R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":null,"total_tokens":9}})"});
  ScriptedHttpServer server({exchange(streamed, ScriptedResponse::sse(sse))});
  auto invoker = build(server, Kwargs{{"tools", Value(std::make_shared<std::vector<qorv_core::Tool>>(
                                                     std::vector<qorv_core::Tool>{weather_tool()}))}});
  qorv_testing::EventRecorder recorder;
  InvokeOptions options;
  options.event_emitter = recorder.emitter();
  LMOutput live = qorv_testing::run_loop(invoker->invoke(std::string("Weather?"), std::move(options)));
  // One call, not two: the pieces were merged by their shared index 0, and the arguments were
  // parsed into JSON.
  EXPECT_EQ(live.tool_calls(),
            (std::vector<ToolCall>{{"call_1", "get_current_weather", Json{{"location", "Oslo"}}}}));
  EXPECT_EQ(live.finish_details, (Json{{"finish_reason", "tool_calls"}}));
}

TEST(LangChainOverChatCompletions, BoundToolsGoOnTheWireAndCallsComeBackEitherWay) {
  Recorded standard;
  Recorded streamed;
  ScriptedHttpServer server({exchange(standard, body_of("tool_calls.json")),
                             exchange(streamed, stream_of("tool_calls.chunks.txt"))});
  auto invoker = build(server, Kwargs{{"tools", Value(std::make_shared<std::vector<qorv_core::Tool>>(
                                                     std::vector<qorv_core::Tool>{weather_tool()}))}});
  LMOutput out = qorv_testing::run_loop(invoker->invoke(std::string("Weather?")));
  EXPECT_EQ(standard.body["tools"],
            Json::array({Json{{"type", "function"},
                              {"function", Json{{"name", "get_current_weather"},
                                                {"description", "Weather of a place."},
                                                {"parameters", weather_tool().input_schema()}}}}}));
  // "days" is expected as the strings "3" and "1", although the tool's schema does not declare it:
  // arguments are neither converted to numbers nor cut down to the declared properties.
  const std::vector<ToolCall> calls = {
      {"call_abc123", "get_current_weather", Json{{"location", "Boston, MA"}, {"days", "3"}}},
      {"call_def456", "get_current_weather", Json{{"location", "Oslo"}, {"days", "1"}}}};
  EXPECT_EQ(out.tool_calls(), calls);
  EXPECT_EQ(out.finish_details, (Json{{"finish_reason", "tool_calls"}}));

  qorv_testing::EventRecorder recorder;
  InvokeOptions options;
  options.event_emitter = recorder.emitter();
  LMOutput live = qorv_testing::run_loop(invoker->invoke(std::string("Weather?"), std::move(options)));
  // Streamed tool calls produce no events, unlike streamed text. They appear only in the final
  // output.
  EXPECT_TRUE(recorder.events->empty());
  live.duration = out.duration;
  EXPECT_EQ(live, out);
}


TEST(LangChainOverChatCompletions, ASchemaGoesOutAsAJsonSchemaFormatAndComesBackParsed) {
  Recorded standard;
  ScriptedHttpServer server({exchange(standard, body_of("structured.json"))});
  const Json schema = {{"title", "City"},
                       {"type", "object"},
                       {"properties", Json{{"city", Json{{"type", "string"}}},
                                           {"population", Json{{"type", "integer"}}}}}};
  auto invoker = build(server, Kwargs{{"response_schema", schema}});
  LMOutput out = qorv_testing::run_loop(invoker->invoke(std::string("Largest city?")));
  // The schema's title, "City", becomes the format's name, and the schema itself is sent whole,
  // title included.
  EXPECT_EQ(standard.body["response_format"],
            (Json{{"type", "json_schema"}, {"json_schema", Json{{"name", "City"}, {"schema", schema}}}}));
  // The schema must travel as a response format, not as a tool the model is made to call.
  EXPECT_FALSE(standard.body.contains("tools"));
  // ASSERT ends the test on a mismatch, which keeps the index below from reading an empty list.
  ASSERT_EQ(out.structured_outputs().size(), 1u);
  EXPECT_EQ(std::get<Json>(out.structured_outputs()[0]),
            (Json{{"city", "Oslo"}, {"population", 709037}}));
  // The parsed reply takes the place of the text, so the same JSON is not reported a second time
  // as a string.
  EXPECT_TRUE(out.texts().empty());
  EXPECT_EQ(out.token_usage, TokenUsage::from_token_details(50, 12));
}

}  // namespace
}  // namespace langchain_wire_test
