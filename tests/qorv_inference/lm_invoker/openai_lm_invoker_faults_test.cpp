// Faults of the OpenAI Responses and Chat Completions invokers seen end to end: answers that
// cannot be mapped, bodies that are no response, errors inside a stream and streams that end
// without their marker, each through the real invoker against a loopback server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qorv_clients/provider_error.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
#include "qorv_inference/utils/openai.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace openai_lm_invoker_faults_test {
namespace {

using qorv_core::Json;
using qorv_inference::exceptions::BaseInvokerError;
using qorv_inference::lm_invoker::BaseLMInvoker;
using qorv_inference::lm_invoker::InvokeOptions;
using qorv_inference::lm_invoker::OpenAIChatCompletionsLMInvoker;
using qorv_inference::lm_invoker::OpenAILMInvoker;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
using ::testing::HasSubstr;

enum class Api { RESPONSES, CHAT_COMPLETIONS };

qorv_core::Tool weather_tool() {
  return qorv_core::Tool::from_function(
      "get_weather", "Current weather of a city.",
      Json::parse(R"({"type":"object","properties":{"city":{"type":"string"}}})"),
      [](const Json&) { return Json("12C"); });
}

struct Settings {
  bool tools = false;
  std::optional<qorv_inference::schema::ResponseSchema> response_schema{};
};

// One invoker of either API on `server`, retries off so each case is one request.
std::shared_ptr<BaseLMInvoker> make(Api api, const ScriptedHttpServer& server,
                                    const Settings& settings = {}) {
  auto fill = [&](auto& o) {
    o.model_name = "gpt-4.1";
    o.api_key = qorv_core::Secret("sk-test");
    o.base_url = server.url("/v1");
    o.retry_config = Json{{"max_retries", 0}, {"timeout", 10.0}};
    if (settings.tools) o.tools = std::vector<qorv_inference::schema::LMTool>{weather_tool()};
    o.response_schema = settings.response_schema;
  };
  if (api == Api::RESPONSES) {
    OpenAILMInvoker::Options o;
    fill(o);
    return std::make_shared<OpenAILMInvoker>(std::move(o));
  }
  OpenAIChatCompletionsLMInvoker::Options o;
  fill(o);
  return std::make_shared<OpenAIChatCompletionsLMInvoker>(std::move(o));
}

// The error a call ends with; streamed when `stream`.
std::exception_ptr failure_of(const std::shared_ptr<BaseLMInvoker>& invoker, bool stream,
                              qorv_testing::EventRecorder* recorder = nullptr) {
  InvokeOptions options;
  qorv_testing::EventRecorder own;
  if (stream) options.event_emitter = (recorder ? *recorder : own).emitter();
  return qorv_testing::run_loop_error(invoker->invoke(std::string("Hi"), std::move(options)));
}

// The invoker error `error` holds; it stays alive to the end of the program.
const BaseInvokerError& invoker_error(const std::exception_ptr& error) {
  static const qorv_inference::exceptions::InvokerRuntimeError none;
  static std::vector<std::exception_ptr> kept;
  kept.push_back(error);
  try {
    if (error) std::rethrow_exception(error);
  } catch (const BaseInvokerError& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not an invoker error: " << e.what();
  }
  return none;
}

template <typename E>
bool cause_is(const BaseInvokerError& e) {
  try {
    if (e.error()) std::rethrow_exception(e.error());
  } catch (const E&) {
    return true;
  } catch (...) {
  }
  return false;
}

std::string chunk(const std::string& delta, const char* finish = nullptr) {
  Json c = {{"id", "c"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "gpt-4.1"}};
  Json choice = {{"index", 0}, {"delta", Json::parse(delta)}, {"logprobs", nullptr}};
  choice["finish_reason"] = finish ? Json(finish) : Json();
  c["choices"] = Json::array({choice});
  return c.dump();
}

const std::string USAGE_CHUNK =
    R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"gpt-4.1","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})";

TEST(OpenAIInvokerFaults, ToolArgumentsThatAreNotJsonKeepTheAnswerInTheError) {
  const std::string broken = R"({"city": )";
  Json response_body = {
      {"id", "r"},
      {"object", "response"},
      {"status", "completed"},
      {"output",
       Json::array(
           {Json::parse(
                R"({"id":"m","type":"message","role":"assistant","status":"completed","content":[{"type":"output_text","text":"Let me check.","annotations":[]}]})"),
            Json{{"id", "fc"},
                 {"type", "function_call"},
                 {"status", "completed"},
                 {"call_id", "call_1"},
                 {"name", "get_weather"},
                 {"arguments", broken}}})}};
  Json completion = Json::parse(
      R"({"id":"c","object":"chat.completion","created":1,"model":"gpt-4.1","choices":[{"index":0,"finish_reason":"tool_calls","logprobs":null,"message":{"role":"assistant","content":"Let me check.","refusal":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"get_weather","arguments":""}}]}}]})");
  completion["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"] = broken;
  const std::string stream = qorv_testing::sse_of(
      {chunk(R"({"role":"assistant","content":"Let me check."})"),
       chunk(
           R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\": "}}]})"),
       chunk("{}", "tool_calls"), USAGE_CHUNK});
  struct Case {
    const char* what;
    Api api;
    bool stream;
    ScriptedResponse response;
  };
  const std::vector<Case> cases = {
      {"responses", Api::RESPONSES, false, ScriptedResponse::json(200, response_body.dump())},
      {"chat completions", Api::CHAT_COMPLETIONS, false,
       ScriptedResponse::json(200, completion.dump())},
      {"chat completions streamed", Api::CHAT_COMPLETIONS, true, ScriptedResponse::sse(stream)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHttpServer server({{.response = c.response}});
    auto invoker = make(c.api, server, {.tools = true});
    const BaseInvokerError& e = invoker_error(failure_of(invoker, c.stream));
    EXPECT_EQ(e.class_code(), "QORV-INF-RUNTIME");
    EXPECT_TRUE(cause_is<qorv_core::JSONDecodeError>(e));
    EXPECT_EQ(e.debug_info().value("text", ""), "Let me check.");
    EXPECT_EQ(
        e.debug_info()["tool_calls"],
        Json::array({Json{{"id", "call_1"}, {"name", "get_weather"}, {"arguments", broken}}}));
    EXPECT_EQ(server.received().size(), 1u);
  }
}

TEST(OpenAIInvokerFaults, AStandardBodyThatIsNoResponseObjectIsAnInvalidResponse) {
  const std::vector<std::string> bodies = {"", "null", "[1, 2]", "\"text\"",
                                           R"({"id": "r", "object": "response"})"};
  for (Api api : {Api::RESPONSES, Api::CHAT_COMPLETIONS}) {
    for (const auto& body : bodies) {
      SCOPED_TRACE((api == Api::RESPONSES ? "responses: " : "chat completions: ") + body);
      ScriptedHttpServer server({{.response = ScriptedResponse::json(200, body)}});
      const BaseInvokerError& e = invoker_error(failure_of(make(api, server), false));
      EXPECT_EQ(e.class_code(), "QORV-INF-RUNTIME");
      EXPECT_TRUE(cause_is<qorv_clients::ProviderError>(e));
      const std::string shown = e.debug_info().value("body", "");
      EXPECT_EQ(shown, body.empty() ? "null" : Json::parse(body).dump());
    }
  }
  // The beginning only, of a long body.
  Json big = {{"object", "response"}, {"padding", std::string(5000, 'x')}};
  ScriptedHttpServer server({{.response = ScriptedResponse::json(200, big.dump())}});
  const BaseInvokerError& e = invoker_error(failure_of(make(Api::RESPONSES, server), false));
  EXPECT_LT(e.debug_info().value("body", "").size(), 300u);
}

TEST(OpenAIInvokerFaults, AnInStreamServerErrorIsOneErrorClassAcrossTheInvokers) {
  const std::string message = "The server had an error while processing your request.";
  const std::string responses = qorv_testing::sse_of(
      {R"({"type":"response.created","sequence_number":0,"response":{"id":"r","status":"in_progress","output":[]}})",
       Json{{"type", "error"},
            {"sequence_number", 1},
            {"code", "server_error"},
            {"message", message},
            {"param", nullptr}}
           .dump()},
      false);
  const std::string chat = qorv_testing::sse_of(
      {chunk(R"({"role":"assistant","content":"par"})"), Json{{"error",
                                                               {{"message", message},
                                                                {"type", "server_error"},
                                                                {"param", nullptr},
                                                                {"code", nullptr}}}}
                                                             .dump()},
      false);
  std::vector<std::string> codes;
  for (auto [api, sse] :
       {std::pair{Api::RESPONSES, responses}, std::pair{Api::CHAT_COMPLETIONS, chat}}) {
    ScriptedHttpServer server({{.response = ScriptedResponse::sse(sse)}});
    const BaseInvokerError& e = invoker_error(failure_of(make(api, server), true));
    codes.push_back(e.class_code());
    EXPECT_THAT(e.verbose(), HasSubstr(message));
  }
  EXPECT_EQ(codes,
            (std::vector<std::string>{"QORV-INF-PROVIDER-INTERNAL", "QORV-INF-PROVIDER-INTERNAL"}));
}

TEST(OpenAIInvokerFaults, AChatCompletionsStreamMayEndWithoutItsDoneMarkerOnlyWhenFinished) {
  const std::string text = chunk(R"({"role":"assistant","content":"Hi"})");
  const std::string finish = chunk("{}", "stop");
  struct Case {
    const char* what;
    std::string sse;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"finished, usage sent, no [DONE]", qorv_testing::sse_of({text, finish, USAGE_CHUNK}, false),
       true},
      {"finished, usage missing", qorv_testing::sse_of({text, finish}, false), false},
      {"no finish_reason", qorv_testing::sse_of({text, USAGE_CHUNK}, false), false},
      {"cut inside an event",
       qorv_testing::sse_of({text, finish}, false) + "data: " + USAGE_CHUNK.substr(0, 20), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHttpServer server({{.response = ScriptedResponse::sse(c.sse)}});
    auto invoker = make(Api::CHAT_COMPLETIONS, server);
    qorv_testing::EventRecorder recorder;
    InvokeOptions options;
    options.event_emitter = recorder.emitter();
    if (c.complete) {
      qorv_inference::schema::LMOutput out =
          qorv_testing::run_loop(invoker->invoke(std::string("Hi"), std::move(options)));
      EXPECT_EQ(out.text(), "Hi");
      ASSERT_TRUE(out.token_usage.has_value());
      EXPECT_EQ(out.token_usage->input_tokens, 5);
    } else {
      const BaseInvokerError& e = invoker_error(
          qorv_testing::run_loop_error(invoker->invoke(std::string("Hi"), std::move(options))));
      EXPECT_EQ(e.class_code(), "QORV-INF-API-CONNECTION");
    }
  }
}

TEST(OpenAIInvokerFaults, AReplyThatIsNotJsonUnderASchemaNamesOneCause) {
  const Json schema =
      Json::parse(R"({"title":"City","type":"object","properties":{"city":{"type":"string"}}})");
  const std::string reply = "Sorry, I cannot format that.";
  Json responses = Json::parse(
      R"({"id":"r","object":"response","status":"completed","output":[{"id":"m","type":"message","role":"assistant","status":"completed","content":[{"type":"output_text","text":"","annotations":[]}]}]})");
  responses["output"][0]["content"][0]["text"] = reply;
  Json chat = Json::parse(
      R"({"id":"c","object":"chat.completion","created":1,"model":"gpt-4.1","choices":[{"index":0,"finish_reason":"stop","logprobs":null,"message":{"role":"assistant","content":"","refusal":null}}]})");
  chat["choices"][0]["message"]["content"] = reply;
  std::vector<std::string> causes;
  for (auto [api, body] :
       {std::pair{Api::RESPONSES, responses}, std::pair{Api::CHAT_COMPLETIONS, chat}}) {
    ScriptedHttpServer server({{.response = ScriptedResponse::json(200, body.dump())}});
    const BaseInvokerError& e = invoker_error(failure_of(
        make(api, server, {.response_schema = qorv_inference::schema::ResponseSchema(schema)}),
        false));
    causes.push_back(qorv_core::error_class_name(e.error()) + ": " +
                     qorv_core::error_message(e.error()));
  }
  EXPECT_EQ(causes[0],
            "TypeError: Expected structured_output to be a dictionary, got <class 'str'>.");
  EXPECT_EQ(causes[1], causes[0]);
}

struct Person {
  std::string name;
  std::optional<std::string> nick;
};
void from_json(const Json& j, Person& p) {
  p.name = j.at("name").get<std::string>();
  const Json& nick = j.at("nick");
  if (!nick.is_null()) p.nick = nick.get<std::string>();
}
void to_json(Json& j, const Person& p) {
  j = Json{{"name", p.name}, {"nick", p.nick ? Json(*p.nick) : Json()}};
}

// A record with an optional field: strict mode still lets the model answer null.
TEST(OpenAIInvokerFaults, ARecordWithAnOptionalFieldKeepsItsNullInStrictMode) {
  const Json person_schema = Json::parse(R"({"title":"Person","type":"object","properties":{
      "name":{"type":"string"},
      "nick":{"anyOf":[{"type":"string"},{"type":"null"}],"default":null}},"required":["name"]})");
  const Json strict = Json::parse(R"({"title":"Person","type":"object","properties":{
      "name":{"type":"string"},
      "nick":{"anyOf":[{"type":"string"},{"type":"null"}]}},
      "required":["name","nick"],"additionalProperties":false})");
  Json responses = Json::parse(
      R"({"id":"r","object":"response","status":"completed","output":[{"id":"m","type":"message","role":"assistant","status":"completed","content":[{"type":"output_text","text":"{\"name\": \"Ada\", \"nick\": null}","annotations":[]}]}]})");
  Json chat = Json::parse(
      R"({"id":"c","object":"chat.completion","created":1,"model":"gpt-4.1","choices":[{"index":0,"finish_reason":"stop","logprobs":null,"message":{"role":"assistant","content":"{\"name\": \"Ada\", \"nick\": null}","refusal":null}}]})");
  for (auto [api, body] :
       {std::pair{Api::RESPONSES, responses}, std::pair{Api::CHAT_COMPLETIONS, chat}}) {
    SCOPED_TRACE(api == Api::RESPONSES ? "responses" : "chat completions");
    Json sent;
    ScriptedHttpServer server(
        {{.check = [&sent](const qorv_testing::ReceivedRequest& r) { sent = Json::parse(r.body); },
          .response = ScriptedResponse::json(200, body.dump())}});
    auto invoker =
        make(api, server,
             {.response_schema = qorv_inference::schema::ResponseSchema(
                  qorv_inference::schema::RecordType::of<Person>("Person", person_schema))});
    qorv_inference::schema::LMOutput out =
        qorv_testing::run_loop(invoker->invoke(std::string("Who?")));
    const Json& format =
        api == Api::RESPONSES ? sent["text"]["format"] : sent["response_format"]["json_schema"];
    EXPECT_EQ(format["schema"], strict);
    EXPECT_EQ(format["strict"], true);
    auto structured = out.structured_outputs();
    ASSERT_EQ(structured.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<qorv_inference::schema::StructuredRecordPtr>(structured[0]));
    EXPECT_EQ(std::get<qorv_inference::schema::StructuredRecordPtr>(structured[0])->to_json(),
              Json({{"name", "Ada"}, {"nick", nullptr}}));
  }
}

// The Responses invoker's hooks: output hooks once per item of the final response (standard and
// streamed alike, after the item's own outputs), streaming hooks once per event; an "error"
// event first raises before the first chunk is marked and before any hook runs.
struct HookLog {
  std::vector<std::string> items;
  std::vector<std::size_t> outputs_seen;
  std::vector<std::string> events;
  int first_chunks = 0;
};

std::shared_ptr<OpenAILMInvoker> hooked(const ScriptedHttpServer& server,
                                        const std::shared_ptr<HookLog>& log) {
  OpenAILMInvoker::Options o;
  o.model_name = "gpt-4.1";
  o.api_key = qorv_core::Secret("sk-test");
  o.base_url = server.url("/v1");
  o.retry_config = Json{{"max_retries", 0}, {"timeout", 10.0}};
  o.thinking = true;
  o.output_hooks = std::vector<qorv_inference::lm_invoker::OutputHooks>{
      [log](const Json& item, qorv_inference::schema::LMOutput& output) {
        log->items.push_back(item.value("type", ""));
        log->outputs_seen.push_back(output.outputs.size());
      }};
  o.streaming_hooks = std::vector<qorv_inference::lm_invoker::StreamingHooks>{
      [log](const Json& event,
            qorv_inference::output_transformer::OutputTransformerChain&) -> qorv_core::Task<void> {
        log->events.push_back(event.value("type", ""));
        co_return;
      }};
  return std::make_shared<OpenAILMInvoker>(std::move(o));
}

qorv_inference::schema::LMOutput call(const std::shared_ptr<OpenAILMInvoker>& invoker, bool stream,
                                      const std::shared_ptr<HookLog>& log) {
  return qorv_testing::run_loop([&]() -> qorv_core::Task<qorv_inference::schema::LMOutput> {
    auto [messages, config] = invoker->_process_input(
        std::vector<qorv_inference::schema::Message>{qorv_inference::schema::Message::user("Hi")},
        std::nullopt);
    Json input = invoker->_format_messages(messages);
    qorv_inference::output_transformer::OutputTransformerChain chain(
        {}, std::make_shared<qorv_core::EventEmitter>(), [log] { ++log->first_chunks; });
    qorv_inference::schema::LMOutput out =
        co_await invoker->_invoke(std::move(input), config, &chain, stream);
    co_return out;
  }());
}

TEST(OpenAIInvokerHooks, OutputHooksRunOncePerItemAndStreamingHooksOncePerEvent) {
  const std::string name = "web_search";
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "standard");
    auto log = std::make_shared<HookLog>();
    ScriptedHttpServer server(
        {{.response = stream ? ScriptedResponse::sse(qorv_testing::chunks_sse(
                                   "openai/" + name + ".chunks.txt", false))
                             : ScriptedResponse::json(
                                   200, qorv_testing::read_fixture("openai/" + name + ".json"))}});
    qorv_inference::schema::LMOutput out = call(hooked(server, log), stream, log);
    // A web search call adds no output of its own but still reaches the hook; the message's
    // text and citation are in the output when its hook runs.
    EXPECT_EQ(log->items, (std::vector<std::string>{"web_search_call", "message"}));
    EXPECT_EQ(log->outputs_seen, (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(out.outputs.size(), 2u);
    const std::size_t events =
        stream ? qorv_testing::fixture_chunks("openai/" + name + ".chunks.txt").size() : 0;
    EXPECT_EQ(log->events.size(), events);
    EXPECT_EQ(log->first_chunks, stream ? 1 : 0);
  }
}

TEST(OpenAIInvokerHooks, AnErrorEventFirstRaisesBeforeTheFirstChunkAndTheHooks) {
  auto log = std::make_shared<HookLog>();
  ScriptedHttpServer server(
      {{.response = ScriptedResponse::sse(qorv_testing::sse_of(
            {R"({"type":"error","code":"server_error","message":"boom"})"}, false))}});
  EXPECT_THROW(call(hooked(server, log), true, log), qorv_inference::utils::EmbeddedProviderError);
  EXPECT_EQ(log->first_chunks, 0);
  EXPECT_TRUE(log->events.empty());
  EXPECT_TRUE(log->items.empty());
}

// An empty leading system text gives no "instructions" and is not sent as a message either.
TEST(OpenAIInvokerHooks, AnEmptySystemTextSendsNoInstructions) {
  Json sent;
  ScriptedHttpServer server(
      {{.check = [&sent](const qorv_testing::ReceivedRequest& r) { sent = Json::parse(r.body); },
        .response = ScriptedResponse::json(200, qorv_testing::read_fixture("openai/text.json"))}});
  auto invoker = make(Api::RESPONSES, server);
  std::vector<qorv_inference::schema::Message> messages{
      qorv_inference::schema::Message::system(""), qorv_inference::schema::Message::user("Hi")};
  qorv_inference::schema::LMInput input = std::move(messages);
  qorv_testing::run_loop(invoker->invoke(std::move(input)));
  EXPECT_FALSE(sent.contains("instructions"));
  EXPECT_EQ(sent["input"],
            Json::parse(R"([{"role":"user","content":[{"type":"input_text","text":"Hi"}]}])"));
}

}  // namespace
}  // namespace openai_lm_invoker_faults_test
