#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "qorv_core/event.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/schema/config.hpp"
#include "qorv_support/http/client.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scripted_run.hpp"
#include "tests/testing/tls_certificate.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace openai_chat_completions_lm_invoker_test {
namespace {

using namespace std::chrono_literals;
using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::lm_invoker::InvokeOptions;
using qorv_inference::lm_invoker::OpenAIChatCompletionsLMInvoker;
using qorv_inference::schema::LMOutput;
using qorv_inference::schema::Message;
using qorv_inference::schema::ToolCall;
using qorv_inference::schema::ToolResult;
using qorv_testing::Exchange;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
using ::testing::HasSubstr;

qorv_core::Tool weather_tool() {
  Json schema = Json::parse(R"({"type": "object", "properties": {
      "location": {"type": "string"}, "days": {"type": "integer"}}})");
  return qorv_core::Tool::from_function(
      "get_current_weather", "Weather by city.", schema,
      [](const Json& a) { return Json("sunny in " + a["location"].get<std::string>()); });
}

OpenAIChatCompletionsLMInvoker::Options options_for(const ScriptedHttpServer& server) {
  OpenAIChatCompletionsLMInvoker::Options o;
  o.model_name = "gpt-4.1";
  o.api_key = qorv_core::Secret("sk-test");
  o.base_url = server.url("/v1");
  o.client_config = qorv_testing::trusting_client_config();
  return o;
}

using Recorder = qorv_testing::EventRecorder;

template <typename T>
T run(Task<T> task) {
  return qorv_testing::run_loop(std::move(task));
}

LMOutput invoke(const std::shared_ptr<OpenAIChatCompletionsLMInvoker>& invoker,
                InvokeOptions options = {}) {
  return run(invoker->invoke(std::string("What is up?"), std::move(options)));
}

std::exception_ptr invoke_error(const std::shared_ptr<OpenAIChatCompletionsLMInvoker>& invoker,
                                InvokeOptions options = {}) {
  try {
    invoke(invoker, std::move(options));
  } catch (...) {
    return std::current_exception();
  }
  ADD_FAILURE() << "the call succeeded";
  return nullptr;
}

// What the two forms must agree on (duration differs by nature).
Json comparable(const LMOutput& out) {
  Json j = Json(out);
  j.erase("duration");
  return j;
}

struct Conversation {
  const char* name;
  bool tools = false;
  bool thinking = false;
};

const Conversation CONVERSATIONS[] = {
    {"text"}, {"tool_calls", true}, {"reasoning", false, true}, {"refusal"}};

std::shared_ptr<OpenAIChatCompletionsLMInvoker> make(const ScriptedHttpServer& server,
                                                     const Conversation& c) {
  auto o = options_for(server);
  if (c.tools) o.tools = std::vector<qorv_inference::schema::LMTool>{weather_tool()};
  if (c.thinking) o.thinking = true;
  return std::make_shared<OpenAIChatCompletionsLMInvoker>(std::move(o));
}

// The standard body, the stream in its recorded chunks and the stream cut anywhere give one
// output.
TEST(ChatCompletionsInvoker, StreamedAndStandardFormsGiveOneOutput) {
  for (const auto& c : CONVERSATIONS) {
    SCOPED_TRACE(c.name);
    const std::string base = std::string("openai_chat_completions/") + c.name;
    const std::string sse = qorv_testing::chunks_sse(base + ".chunks.txt");
    std::vector<Exchange> script;
    script.push_back(
        {.method = "POST",
         .target = "/v1/chat/completions",
         .check =
             [](const ReceivedRequest& r) {
               Json body = Json::parse(r.body);
               EXPECT_EQ(body["stream"], false);
               EXPECT_FALSE(body.contains("stream_options"));
               EXPECT_EQ(r.headers.get("Authorization"), "Bearer sk-test");
             },
         .response = ScriptedResponse::json(200, qorv_testing::read_fixture(base + ".json"))});
    for (unsigned seed : {0u, 1u, 2u, 3u}) {
      auto cuts =
          seed == 0 ? std::vector<std::size_t>{} : qorv_testing::random_cuts(sse.size(), seed, 25);
      script.push_back({.method = "POST",
                        .target = "/v1/chat/completions",
                        .check =
                            [](const ReceivedRequest& r) {
                              Json body = Json::parse(r.body);
                              EXPECT_EQ(body["stream"], true);
                              EXPECT_EQ(body["stream_options"], Json({{"include_usage", true}}));
                              EXPECT_EQ(r.headers.get("Accept"), "text/event-stream");
                            },
                        .response = ScriptedResponse::sse(sse, cuts)});
    }
    ScriptedHttpServer server(std::move(script), {.tls = true});
    auto invoker = make(server, c);
    const LMOutput standard = invoke(invoker);
    EXPECT_FALSE(standard.outputs.empty());
    for (int i = 0; i < 4; ++i) {
      Recorder recorder;
      InvokeOptions streamed;
      streamed.event_emitter = recorder.emitter();
      const LMOutput out = invoke(invoker, std::move(streamed));
      EXPECT_EQ(comparable(out), comparable(standard)) << "stream " << i;
      EXPECT_FALSE(recorder.events->empty() && !out.texts().empty());
    }
    server.verify();
  }
}

TEST(ChatCompletionsInvoker, MapsTheRecordedConversations) {
  struct Case {
    Conversation c;
    const char* expected;
  } cases[] = {
      {{"text"},
       R"({"outputs": [{"type": "text", "output": "Hello! How can I assist you today? 😊"}],
                    "finish_details": {"finish_reason": "stop"}})"},
      {{"tool_calls", true}, R"({"outputs": [
          {"type": "tool_call", "output": {"id": "call_abc123", "name": "get_current_weather",
                                           "args": {"location": "Boston, MA", "days": 3}, "data": null}},
          {"type": "tool_call", "output": {"id": "call_def456", "name": "get_current_weather",
                                           "args": {"location": "Oslo", "days": 1}, "data": null}}],
          "finish_details": {"finish_reason": "tool_calls"}})"},
      {{"reasoning", false, true}, R"({"outputs": [
          {"type": "thinking", "output": {"id": "", "thinking": "Compare the tenths: 1 is less than 8, so 9.11 < 9.8.", "type": "", "data": ""}},
          {"type": "text", "output": "9.11 is smaller than 9.8."}],
          "finish_details": {"finish_reason": "stop"}})"},
      {{"refusal"},
       R"({"outputs": [{"type": "text", "output": "I'm sorry, I can't help with that."}],
                       "finish_details": {"finish_reason": "stop"}})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.c.name);
    const std::string base = std::string("openai_chat_completions/") + k.c.name;
    ScriptedHttpServer server(
        {{.response = ScriptedResponse::json(200, qorv_testing::read_fixture(base + ".json"))}},
        {.tls = true});
    LMOutput out = invoke(make(server, k.c));
    Json expected = Json::parse(k.expected);
    Json got = Json(out);
    EXPECT_EQ(got["outputs"], expected["outputs"]);
    EXPECT_EQ(got["finish_details"], expected["finish_details"]);
  }
}

TEST(ChatCompletionsInvoker, UsageWithCachedAndReasoningTokens) {
  ScriptedHttpServer server(
      {{.response = ScriptedResponse::json(
            200, qorv_testing::read_fixture("openai_chat_completions/text.json"))}},
      {.tls = true});
  LMOutput out = invoke(make(server, {"text"}));
  EXPECT_EQ(out.token_usage,
            qorv_inference::schema::TokenUsage::from_token_details(19, 10, 4, 0, 3));
}

TEST(ChatCompletionsInvoker, TextBlockEventsShareOneIdAndCarryIncrements) {
  ScriptedHttpServer server({{.response = ScriptedResponse::sse(qorv_testing::chunks_sse(
                                  "openai_chat_completions/reasoning.chunks.txt"))}},
                            {.tls = true});
  Recorder recorder;
  InvokeOptions streamed;
  streamed.event_emitter = recorder.emitter();
  invoke(make(server, {"reasoning", false, true}), std::move(streamed));
  std::vector<std::string> seen;
  for (const auto& e : *recorder.events) {
    seen.push_back(e.type + ":" + (e.value.is_string() ? e.value.get<std::string>() : ""));
  }
  EXPECT_THAT(seen, ::testing::ElementsAre("thinking_start:", "thinking:Compare the tenths: 1 is",
                                           "thinking: less than 8, so 9.11 < 9.8.", "thinking_end:",
                                           "response_start:", "response:9.11 is smaller",
                                           "response: than 9.8.", "response_end:"));
  const auto& events = *recorder.events;
  EXPECT_EQ(events[0].id, events[3].id);
  EXPECT_EQ(events[4].id, events[7].id);
  EXPECT_NE(events[0].id, events[4].id);
}

// An error embedded in a 200 answer fails the call the same way in both forms, through the
// OpenAI error translation.
TEST(ChatCompletionsInvoker, EmbeddedErrorFailsBothFormsAlike) {
  ScriptedHttpServer server(
      {{.response = ScriptedResponse::json(
            200, qorv_testing::read_fixture("openai_chat_completions/embedded_error.json"))},
       {.response = ScriptedResponse::sse(
            qorv_testing::chunks_sse("openai_chat_completions/embedded_error.chunks.txt"))}},
      {.tls = true});
  auto invoker = make(server, {"text"});
  auto standard = invoke_error(invoker);
  Recorder recorder;
  InvokeOptions streamed;
  streamed.event_emitter = recorder.emitter();
  auto stream = invoke_error(invoker, std::move(streamed));
  std::vector<std::string> messages;
  for (auto e : {standard, stream}) {
    try {
      std::rethrow_exception(e);
    } catch (const qorv_inference::exceptions::ProviderRateLimitError& error) {
      messages.push_back(error.what());
    } catch (const std::exception& other) {
      ADD_FAILURE() << "unexpected " << other.what();
    }
  }
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], messages[1]);
  // The stream's text block was started and never ended.
  ASSERT_EQ(recorder.events->size(), 2u);
  EXPECT_EQ((*recorder.events)[0].type, "response_start");
}

// Provider failures reach the caller as the error model's classes: a status error, a stream
// cut inside its body, a stream closed before its end marker.
TEST(ChatCompletionsInvoker, ProviderAndTransportFailuresAreTranslated) {
  const std::string sse = qorv_testing::chunks_sse("openai_chat_completions/text.chunks.txt");
  const std::string unfinished =
      qorv_testing::chunks_sse("openai_chat_completions/text.chunks.txt", false);
  ScriptedHttpServer server(
      {{.response = ScriptedResponse::json(
            429,
            R"({"error": {"message": "Slow down", "type": "requests", "code": "rate_limit_exceeded"}})",
            {{"Retry-After", "7"}})},
       {.response = ScriptedResponse::json(
            401,
            R"({"error": {"message": "Incorrect API key provided", "type": "invalid_request_error", "code": "invalid_api_key"}})")},
       {.response = ScriptedResponse::sse(sse).truncate(sse.size() / 2)},
       {.response = ScriptedResponse::sse(unfinished, {}, {}, false)}},
      {.tls = true});
  auto invoker = make(server, {"text"});
  auto rate = invoke_error(invoker);
  EXPECT_THROW(std::rethrow_exception(rate), qorv_inference::exceptions::ProviderRateLimitError);
  EXPECT_THROW(std::rethrow_exception(invoke_error(invoker)),
               qorv_inference::exceptions::ProviderAuthError);
  for (int i = 0; i < 2; ++i) {
    Recorder recorder;
    InvokeOptions streamed;
    streamed.event_emitter = recorder.emitter();
    auto cut = invoke_error(invoker, std::move(streamed));
    EXPECT_THROW(std::rethrow_exception(cut), qorv_inference::exceptions::BaseInvokerError) << i;
  }
}

// A server that stops answering mid-stream ends the call at the invoker's time-out, and the
// connection is closed.
TEST(ChatCompletionsInvoker, AStalledStreamTimesOut) {
  const std::string sse = qorv_testing::chunks_sse("openai_chat_completions/text.chunks.txt");
  ScriptedHttpServer server({{.response = ScriptedResponse::sse(sse).truncate(
                                  sse.size() / 2, ScriptedResponse::End::STALL)}},
                            {.tls = true});
  auto o = options_for(server);
  o.retry_config = Json{{"timeout", 1.0}};
  auto invoker = std::make_shared<OpenAIChatCompletionsLMInvoker>(std::move(o));
  Recorder recorder;
  InvokeOptions streamed;
  streamed.event_emitter = recorder.emitter();
  auto e = invoke_error(invoker, std::move(streamed));
  // The attempt's own deadline alone ends it (the client's time-out is the retry's), and it
  // leaves the retry untranslated.
  EXPECT_THROW(std::rethrow_exception(e), qorv_core::TimeoutError);
  EXPECT_TRUE(server.wait_for_peer_closes(1, 20s));
}

// The usage request of a stream lives in that request alone: the caller's and the invoker's
// configurations stay as they were, and a later standard call sends none.
TEST(ChatCompletionsInvoker, StreamOptionsStayInTheStreamedRequest) {
  std::vector<Json> bodies;
  std::mutex m;
  auto record = [&](const ReceivedRequest& r) {
    std::lock_guard lock(m);
    bodies.push_back(Json::parse(r.body));
  };
  ScriptedHttpServer server(
      {{.check = record,
        .response = ScriptedResponse::sse(
            qorv_testing::chunks_sse("openai_chat_completions/text.chunks.txt"))},
       {.check = record,
        .response = ScriptedResponse::json(
            200, qorv_testing::read_fixture("openai_chat_completions/text.json"))},
       {.check = record,
        .response = ScriptedResponse::sse(
            qorv_testing::chunks_sse("openai_chat_completions/text.chunks.txt"))}},
      {.tls = true});
  auto o = options_for(server);
  o.default_hyperparameters = Json::object();
  auto invoker = std::make_shared<OpenAIChatCompletionsLMInvoker>(std::move(o));
  Recorder recorder;
  InvokeOptions streamed;
  streamed.event_emitter = recorder.emitter();
  invoke(invoker, std::move(streamed));
  invoke(invoker);
  InvokeOptions own;
  own.event_emitter = recorder.emitter();
  own.hyperparameters =
      Json{{"stream_options", {{"continuous_usage_stats", false}}}, {"temperature", 0}};
  const Json given = *own.hyperparameters;
  invoke(invoker, std::move(own));
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0]["stream_options"], Json({{"include_usage", true}}));
  EXPECT_FALSE(bodies[1].contains("stream_options"));
  EXPECT_EQ(bodies[2]["stream_options"],
            Json({{"continuous_usage_stats", false}, {"include_usage", true}}));
  EXPECT_EQ(bodies[2]["temperature"], 0);
  EXPECT_EQ(invoker->default_config, Json::object());
  EXPECT_EQ(invoker->_builtin_config, Json::object());
  EXPECT_EQ(given["stream_options"], Json({{"continuous_usage_stats", false}}));
}

TEST(ChatCompletionsInvoker, RequestCarriesToolsSchemaAndThinkingConfiguration) {
  Json seen;
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/chat/completions",
        .check = [&](const ReceivedRequest& r) { seen = Json::parse(r.body); },
        .response = ScriptedResponse::json(
            200, qorv_testing::read_fixture("openai_chat_completions/structured.json"))}},
      {.tls = true});
  auto o = options_for(server);
  o.response_schema = Json::parse(R"({"title": "City", "type": "object",
      "properties": {"city": {"type": "string"}, "population": {"anyOf": [{"type": "integer"}, {"type": "null"}], "default": null}}})");
  o.thinking = Json{{"enabled", true},
                    {"effort", "low"},
                    {"kwargs", {{"reasoning_effort", "high"}, {"seed", 7}}}};
  o.tools = std::vector<qorv_inference::schema::LMTool>{weather_tool()};
  auto invoker = std::make_shared<OpenAIChatCompletionsLMInvoker>(std::move(o));
  Recorder recorder;
  InvokeOptions options;
  options.event_emitter = recorder.emitter();  // a response schema turns streaming off
  LMOutput out = invoke(invoker, std::move(options));
  // The whole body, also checked against the OpenAPI document by
  // tests/tools/check_openai_fixtures.py.
  EXPECT_EQ(seen, qorv_testing::fixture_json(
                      "openai_chat_completions/tools_schema_thinking.request.json"));
  EXPECT_EQ(seen["model"], "gpt-4.1");
  EXPECT_EQ(
      seen["messages"],
      Json::parse(R"([{"role": "user", "content": [{"type": "text", "text": "What is up?"}]}])"));
  EXPECT_EQ(seen["stream"], false);
  EXPECT_EQ(seen["tools"],
            Json::parse(R"([{"type": "function", "function": {"name": "get_current_weather",
      "description": "Weather by city.", "parameters": {"type": "object", "properties": {
      "location": {"type": "string"}, "days": {"type": "integer"}}}}}])"));
  EXPECT_EQ(seen["response_format"],
            Json::parse(R"({"type": "json_schema", "json_schema": {"name": "City", "strict": true,
      "schema": {"title": "City", "type": "object", "properties": {"city": {"type": "string"}, "population": {"anyOf": [{"type": "integer"}, {"type": "null"}]}},
                 "required": ["city", "population"], "additionalProperties": false}}})"));
  EXPECT_EQ(seen["reasoning_effort"], "low");
  EXPECT_EQ(seen["seed"], 7);
  EXPECT_TRUE(recorder.events->empty());
  ASSERT_TRUE(out.structured_output());
  EXPECT_EQ(std::get<Json>(*out.structured_output()),
            Json({{"city", "Oslo"}, {"population", 709037}}));
}

// Each tool result of the loop goes back as its own "tool" message, in call order.
TEST(ChatCompletionsInvoker, ToolLoopSendsEveryResult) {
  Json second;
  ScriptedHttpServer server(
      {{.response = ScriptedResponse::json(
            200, qorv_testing::read_fixture("openai_chat_completions/tool_calls.json"))},
       {.check = [&](const ReceivedRequest& r) { second = Json::parse(r.body); },
        .response = ScriptedResponse::json(
            200, qorv_testing::read_fixture("openai_chat_completions/text.json"))}},
      {.tls = true});
  auto invoker = make(server, {"tool_calls", true});
  InvokeOptions options;
  options.max_calls = 2;
  LMOutput out = invoke(invoker, std::move(options));
  EXPECT_EQ(out.text(), "Hello! How can I assist you today? 😊");
  EXPECT_EQ(second, qorv_testing::fixture_json("openai_chat_completions/tool_loop_2.request.json"));
  const Json& messages = second["messages"];
  ASSERT_EQ(messages.size(), 4u) << messages.dump();
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[1]["tool_calls"].size(), 2u);
  EXPECT_EQ(messages[2], Json({{"role", "tool"},
                               {"tool_call_id", "call_abc123"},
                               {"content", "sunny in Boston, MA"}}));
  EXPECT_EQ(
      messages[3],
      Json({{"role", "tool"}, {"tool_call_id", "call_def456"}, {"content", "sunny in Oslo"}}));
}

// With "n" above 1 a stream interleaves choices; only the first choice is assembled.
// Tool-call arguments are read by the schema of the tools the invoker has when the call is
// made: replacing the tools between calls must change how the next answer is read.
TEST(ChatCompletionsInvoker, ToolArgumentsFollowTheToolsOfEachCall) {
  ScriptedHttpServer server({}, {.fallback = [](const ReceivedRequest&) {
                                   return ScriptedResponse::json(
                                       200, qorv_testing::read_fixture(
                                                "openai_chat_completions/tool_calls.json"));
                                 }});
  auto invoker = make(server, {"tool_calls", true});
  auto with_days = [](const char* type) {
    Json schema = {{"type", "object"},
                   {"properties", {{"location", {{"type", "string"}}}, {"days", {{"type", type}}}}}};
    return std::vector<qorv_inference::schema::LMTool>{qorv_core::Tool::from_function(
        "get_current_weather", "Weather by city.", schema, [](const Json&) { return Json(1); })};
  };
  struct Step {
    const char* days_type;  // none: the tools the invoker was made with (integer)
    Json days;
  };
  const Step steps[] = {{nullptr, 3}, {nullptr, 3}, {"string", "3"}, {"string", "3"},
                        {"integer", 3}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.days_type ? step.days_type : "initial");
    if (step.days_type) invoker->set_tools(with_days(step.days_type));
    LMOutput out = invoke(invoker);
    const auto calls = out.tool_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args["days"], step.days);
  }
}

TEST(ChatCompletionsInvoker, StreamedChoicesBeyondTheFirstAreNotMixedIn) {
  std::vector<std::string> chunks = {
      R"({"choices":[{"index":0,"delta":{"content":"Hel"}},{"index":1,"delta":{"content":"Bon"}}]})",
      R"({"choices":[{"index":1,"delta":{"content":"jour"}}]})",
      R"({"choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":"stop"}]})",
      R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})"};
  ScriptedHttpServer server({{.response = ScriptedResponse::sse(qorv_testing::sse_of(chunks))}},
                            {.tls = true});
  Recorder recorder;
  InvokeOptions options;
  options.event_emitter = recorder.emitter();
  options.hyperparameters = Json{{"n", 2}};
  LMOutput out = invoke(make(server, {"text"}), std::move(options));
  EXPECT_EQ(out.texts(), std::vector<std::string>{"Hello"});
  EXPECT_EQ(out.token_usage, qorv_inference::schema::TokenUsage::from_token_details(3, 4));
}

TEST(ChatCompletionsInvoker, RawResponseOnRequest) {
  ScriptedHttpServer server(
      {{.response = ScriptedResponse::json(
            200, qorv_testing::read_fixture("openai_chat_completions/text.json"))},
       {.response = ScriptedResponse::sse(
            qorv_testing::chunks_sse("openai_chat_completions/text.chunks.txt"))}},
      {.tls = true});
  auto o = options_for(server);
  o.include_raw_response = true;
  auto invoker = std::make_shared<OpenAIChatCompletionsLMInvoker>(std::move(o));
  EXPECT_EQ(invoke(invoker).metadata["raw_response"],
            qorv_testing::fixture_json("openai_chat_completions/text.json"));
  Recorder recorder;
  InvokeOptions streamed;
  streamed.event_emitter = recorder.emitter();
  EXPECT_EQ(invoke(invoker, std::move(streamed)).metadata["raw_response"].size(), 5u);
}

TEST(ChatCompletionsInvoker, TelemetryProviderNameFollowsTheBaseUrl) {
  struct Case {
    std::string base_url;
    const char* expected;
  } cases[] = {
      {"https://api.openai.com/v1", "openai"},      {"https://api.openai.com/v1/", "openai"},
      {"https://api.groq.com/openai/v1//", "groq"}, {"https://api.together.xyz/v1", "togetherai"},
      {"https://api.z.ai/api/paas/v4", "zai"},      {"http://localhost:11434/v1", "unknown"},
  };
  for (const auto& c : cases) {
    OpenAIChatCompletionsLMInvoker::Options o;
    o.model_name = "m";
    o.api_key = qorv_core::Secret("k");
    o.base_url = c.base_url;
    OpenAIChatCompletionsLMInvoker invoker(std::move(o));
    EXPECT_EQ(invoker._get_otel_provider_name(), c.expected) << c.base_url;
    EXPECT_EQ(invoker.client_kwargs()["base_url"], c.base_url);
  }
  OpenAIChatCompletionsLMInvoker::Options o;
  o.model_name = "m";
  o.api_key = qorv_core::Secret("k");
  o.base_url = "https://api.openai.com/v1/";
  EXPECT_EQ(OpenAIChatCompletionsLMInvoker(std::move(o)).model_id(), "openai-chat-completions/m");
}

TEST(ChatCompletionsInvoker, EveryCompatibleProviderHasItsUrlAndKeyVariable) {
  ASSERT_EQ(qorv_inference::lm_invoker::OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG.size(),
            7u);
  for (const auto& row :
       qorv_inference::lm_invoker::OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG) {
    EXPECT_TRUE(row.base_url.starts_with("https://")) << row.base_url;
    EXPECT_FALSE(row.base_url.ends_with("/"));
    EXPECT_TRUE(row.api_key_env.name().ends_with("_API_KEY"));
  }
}

// The connection identity names the key only by a fingerprint, and the fixed client
// settings win over model_kwargs.
TEST(ChatCompletionsInvoker, ClientKwargsHoldNoKeyAndFixedValuesWin) {
  OpenAIChatCompletionsLMInvoker::Options o;
  o.model_name = "m";
  o.api_key = qorv_core::Secret("sk-very-secret");
  o.model_kwargs = Json{{"timeout", 5}, {"max_retries", 3}, {"organization", "org-1"}};
  OpenAIChatCompletionsLMInvoker invoker(std::move(o));
  const Json& kwargs = invoker.client_kwargs();
  EXPECT_EQ(kwargs["timeout"], 30.0);
  EXPECT_EQ(kwargs["max_retries"], 0);
  EXPECT_EQ(kwargs["organization"], "org-1");
  EXPECT_THAT(kwargs["api_key"].get<std::string>(), ::testing::StartsWith("sha256:"));
  EXPECT_EQ(kwargs.dump().find("sk-very-secret"), std::string::npos);

  OpenAIChatCompletionsLMInvoker::Options bad;
  bad.model_name = "m";
  bad.api_key = qorv_core::Secret("k");
  bad.model_kwargs = Json{{"proxy", "x"}};
  EXPECT_THROW(OpenAIChatCompletionsLMInvoker(std::move(bad)), qorv_core::ValueError);
}

// Local servers need plain http; a key sent that way anywhere else is warned about.
TEST(ChatCompletionsInvoker, WarnsWhenAKeyWouldTravelOverPlainHttp) {
  struct Case {
    const char* url;
    bool warns;
  } cases[] = {{"http://models.example.com/v1", true},
               {"http://localhost:11434/v1", false},
               {"http://127.0.0.1:8000/v1", false},
               {"https://models.example.com/v1", false}};
  for (const auto& c : cases) {
    qorv_core::LogCapture capture;
    OpenAIChatCompletionsLMInvoker::Options o;
    o.model_name = "m";
    o.api_key = qorv_core::Secret("sk-very-secret");
    o.base_url = c.url;
    OpenAIChatCompletionsLMInvoker invoker(std::move(o));
    EXPECT_EQ(capture.contains("sent over plain HTTP"), c.warns) << c.url;
    EXPECT_FALSE(capture.contains("sk-very-secret"));
  }
}

TEST(ChatCompletionsInvoker, RejectsConfigurationThatCollidesWithTheRequest) {
  ScriptedHttpServer server({}, {.tls = true});
  auto invoker = make(server, {"text"});
  InvokeOptions options;
  options.hyperparameters = Json{{"model", "other"}};
  EXPECT_THROW(std::rethrow_exception(invoke_error(invoker, std::move(options))), std::exception);
  EXPECT_EQ(server.received().size(), 0u);
}

}  // namespace
}  // namespace openai_chat_completions_lm_invoker_test
