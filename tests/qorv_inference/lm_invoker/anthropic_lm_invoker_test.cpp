#include "qorv_inference/lm_invoker/anthropic_lm_invoker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv_clients/anthropic/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_inference/client_management/client_manager.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/error_of.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scoped_env.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace anthropic_lm_invoker_test {

using namespace std::chrono_literals;
using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::lm_invoker::AnthropicLMInvoker;
using qorv_inference::lm_invoker::AnthropicLMInvokerOptions;
using qorv_inference::lm_invoker::InvokeOptions;
using qorv_testing::Exchange;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* MODEL = "claude-sonnet-4-6";
constexpr const char* KEY = "sk-ant-test-key";

const char* MESSAGE_BODY =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-6",)"
    R"("content":[{"type":"text","text":"Hello"}],"stop_reason":"end_turn",)"
    R"("usage":{"input_tokens":5,"output_tokens":1}})";

AnthropicLMInvokerOptions options_for(const std::string& base_url) {
  AnthropicLMInvokerOptions o;
  o.model_name = MODEL;
  o.api_key = qorv_core::Secret(KEY);
  o.model_kwargs = Json{{"base_url", base_url}};
  return o;
}

std::shared_ptr<const qorv_inference::schema::ClientConfig> persistent(
    std::shared_ptr<qorv_inference::client_management::ClientManager> manager = nullptr) {
  qorv_inference::schema::ClientConfigOptions c;
  c.lifecycle = qorv_inference::schema::ClientLifecycle::PERSISTENT;
  c.manager = std::move(manager);
  return qorv_inference::schema::ClientConfig::create(std::move(c));
}

qorv_core::Tool weather_tool() {
  return qorv_core::Tool::from_function(
      "get_weather", "Current weather of a city.",
      Json::parse(
          R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})"),
      [](const Json& args) { return Json(args.value("city", std::string()) + ": 12C"); });
}

qorv_inference::schema::LMOutput invoke(AnthropicLMInvoker& invoker,
                                        qorv_inference::schema::LMInput input,
                                        InvokeOptions options = {}) {
  return qorv_testing::run_loop([&]() -> Task<qorv_inference::schema::LMOutput> {
    qorv_inference::schema::LMOutput out =
        co_await invoker.invoke(std::move(input), std::move(options));
    co_return out;
  }());
}

std::vector<qorv_inference::schema::Message> greeting(
    std::optional<std::string> system = std::nullopt, std::string text = "Hi") {
  std::vector<qorv_inference::schema::Message> m;
  if (system) m.push_back(qorv_inference::schema::Message::system(*system));
  m.push_back(qorv_inference::schema::Message::user(std::move(text)));
  return m;
}

// The message of the raw error a translated invoker error stands for.
std::string raw_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const qorv_inference::exceptions::BaseInvokerError& e) {
    if (!e.error()) return "<no raw error>";
    try {
      std::rethrow_exception(e.error());
    } catch (const std::exception& raw) {
      return raw.what();
    }
  } catch (...) {
    return "<not an invoker error>";
  }
  return "";
}

using qorv_testing::ScopedEnv;

// ---- construction ----

TEST(AnthropicInvokerConstruction, DefaultsWithOnlyAModelName) {
  // The key comes from the variable; the client keywords still hold none.
  ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-env");
  AnthropicLMInvokerOptions o;
  o.model_name = MODEL;
  AnthropicLMInvoker invoker(std::move(o));
  EXPECT_EQ(invoker.BaseLMInvoker::_model_id.provider,
            qorv_inference::schema::ModelProvider::ANTHROPIC);
  EXPECT_EQ(invoker.model_name(), MODEL);
  EXPECT_EQ(invoker.client_kwargs().dump(), R"({"api_key":null,"timeout":30.0,"max_retries":0})");
  EXPECT_EQ(invoker.default_config.dump(), R"({"cache_control":{"type":"ephemeral"}})");
  EXPECT_EQ(invoker._required_config.dump(), R"({"max_tokens":2048})");
  EXPECT_EQ(invoker._builtin_config.dump(), R"({"betas":["files-api-2025-04-14"]})");
  EXPECT_FALSE(invoker.thinking.enabled);
  EXPECT_TRUE(invoker.tools.empty());
  EXPECT_TRUE(invoker.native_tools.empty());
  EXPECT_EQ(qorv_testing::error_of<qorv_core::RuntimeError>([&] { (void)invoker.client(); }),
            "client is not available in ephemeral mode; no client is retained between calls.");
}

// No key anywhere is the key error of every other provider, at construction and before any
// request, not a model error at the first call.
TEST(AnthropicInvokerConstruction, AMissingKeyIsRefusedAtConstruction) {
  ScopedEnv unset("ANTHROPIC_API_KEY", nullptr);
  ScriptedHttpServer server({});
  const std::string text =
      "If `api_key` is not provided, the `ANTHROPIC_API_KEY` environment variable must be set.";
  struct Case {
    const char* what;
    std::optional<qorv_core::Secret> api_key;
    Json model_kwargs;
  };
  const Case cases[] = {
      {"no key", std::nullopt, Json{{"base_url", server.url("")}}},
      {"an empty key", qorv_core::Secret(""), Json{{"base_url", server.url("")}}},
      {"model_kwargs clear the key", qorv_core::Secret(KEY),
       Json{{"base_url", server.url("")}, {"api_key", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AnthropicLMInvokerOptions o;
    o.model_name = MODEL;
    o.api_key = c.api_key;
    o.model_kwargs = c.model_kwargs;
    o.thinking = true;  // would ask the model record during construction
    EXPECT_EQ(qorv_testing::error_of<qorv_core::ValueError>(
                  [&] { AnthropicLMInvoker invoker(std::move(o)); }),
              text);
  }
  // A key in model_kwargs alone is enough.
  AnthropicLMInvokerOptions o;
  o.model_name = MODEL;
  o.model_kwargs = Json{{"api_key", KEY}};
  EXPECT_NO_THROW(AnthropicLMInvoker{std::move(o)});
  EXPECT_TRUE(server.received().empty());
}

TEST(AnthropicInvokerConstruction, ModelKwargsLieOverTheInvokersClientKeywords) {
  AnthropicLMInvokerOptions o;
  o.model_name = MODEL;
  o.api_key = qorv_core::Secret(KEY);
  o.model_kwargs = Json{{"max_retries", 3},
                        {"timeout", 5},
                        {"base_url", "https://gateway.test"},
                        {"api_key", "sk-ant-other"}};
  o.client_config = persistent();
  AnthropicLMInvoker invoker(std::move(o));
  const Json& kwargs = invoker.client_kwargs();
  EXPECT_EQ(kwargs["max_retries"], 3);
  EXPECT_EQ(kwargs["timeout"], 5);
  EXPECT_EQ(kwargs["base_url"], "https://gateway.test");
  std::vector<std::string> keys;
  for (const auto& [k, v] : kwargs.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"api_key", "timeout", "max_retries", "base_url"}));
  // The key given last wins, and only its fingerprint is kept.
  EXPECT_EQ(kwargs["api_key"], qorv_inference::client_management::secret_fingerprint(
                                   qorv_core::Secret("sk-ant-other")));
  EXPECT_THAT(kwargs.dump(), Not(HasSubstr("sk-ant")));
  EXPECT_EQ(invoker.client_settings().api_key->reveal(), "sk-ant-other");
  // The time-out is the clients' only; the invoker's retry keeps its own.
  EXPECT_EQ(invoker.retry_config().timeout, 30.0);
  ASSERT_TRUE(invoker.client());
  EXPECT_EQ(invoker.client()->max_retries(), 3);
  EXPECT_EQ(invoker.client()->url("/v1/messages"), "https://gateway.test/v1/messages");
}

TEST(AnthropicInvokerConstruction, NullClientOptionsMeanTheClientsOwnDefaults) {
  ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-env");  // a missing key is refused first
  AnthropicLMInvokerOptions o;
  o.model_name = MODEL;
  o.api_key = qorv_core::Secret(KEY);
  o.model_kwargs = Json{{"api_key", nullptr}, {"base_url", nullptr}, {"timeout", nullptr}};
  AnthropicLMInvoker invoker(std::move(o));
  EXPECT_EQ(invoker.client_kwargs().dump(),
            R"({"api_key":null,"timeout":null,"max_retries":0,"base_url":null})");
  EXPECT_FALSE(invoker.client_settings().api_key);
  EXPECT_FALSE(invoker.client_settings().base_url);
  EXPECT_FALSE(invoker.client_settings().timeout);
}

TEST(AnthropicInvokerConstruction, RefusesClientOptionsItCannotUse) {
  ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-env");  // a missing key is refused first
  struct Case {
    const char* name;
    Json model_kwargs;
    std::string needle;
  };
  const std::vector<Case> cases = {
      {"transport", Json{{"http_client", "x"}}, "`http_client` cannot be given"},
      {"unknown option", Json{{"proxy", "http://p"}}, "'proxy'"},
      {"timeout of text", Json{{"timeout", "5"}}, "'timeout'"},
      {"negative retries", Json{{"max_retries", -1}}, "'max_retries'"},
      {"header of a number", Json{{"default_headers", {{"X-A", 1}}}}, "'X-A'"},
      {"header splitting the request", Json{{"default_headers", {{"X-A", "a\r\nX-B: b"}}}}, "X-A"},
      {"url with credentials", Json{{"base_url", "https://u:p@host.test"}}, "base_url"},
      {"not a mapping", Json::array({1}), "`model_kwargs` must be a mapping"},
  };
  for (const auto& c : cases) {
    AnthropicLMInvokerOptions o;
    o.model_name = MODEL;
    o.model_kwargs = c.model_kwargs;
    try {
      AnthropicLMInvoker invoker(std::move(o));
      ADD_FAILURE() << c.name << ": constructed";
    } catch (const qorv_core::Exception& e) {
      EXPECT_THAT(e.message(), HasSubstr(c.needle)) << c.name;
      EXPECT_THAT(e.message(), Not(HasSubstr("u:p"))) << c.name;
    }
  }
}

TEST(AnthropicInvokerConstruction, RetryMappingIsValidatedIntoTheRecord) {
  ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-env");  // a missing key is refused first
  AnthropicLMInvokerOptions o;
  o.model_name = MODEL;
  o.retry_config = Json{{"max_retries", 2}, {"timeout", 12.5}};
  AnthropicLMInvoker invoker(std::move(o));
  EXPECT_EQ(invoker.retry_config().max_retries, 2);
  EXPECT_EQ(invoker.client_kwargs()["timeout"], 12.5);

  AnthropicLMInvokerOptions bad;
  bad.model_name = MODEL;
  bad.retry_config = Json{{"max_retries", -4}};
  EXPECT_THROW(AnthropicLMInvoker{std::move(bad)}, qorv_core::Exception);
}

TEST(AnthropicInvokerLifecycle, PersistentClientIsKeptReleasedAndRebuilt) {
  ScriptedHttpServer server({
      {.method = "POST",
       .target = "/v1/messages",
       .response = ScriptedResponse::json(200, MESSAGE_BODY)},
  });
  AnthropicLMInvokerOptions o = options_for(server.url(""));
  o.client_config = persistent();
  AnthropicLMInvoker invoker(std::move(o));
  auto first = invoker.client();
  ASSERT_TRUE(first);
  EXPECT_EQ(invoker.client(), first);
  qorv_testing::run_loop(invoker.release_resources());
  EXPECT_EQ(invoker.client(), nullptr);
  qorv_inference::schema::LMOutput out = invoke(invoker, std::string("Hi"));
  EXPECT_EQ(out.text(), "Hello");
  ASSERT_TRUE(invoker.client());
  EXPECT_NE(invoker.client(), first);
  server.verify();
}

TEST(AnthropicInvokerLifecycle, ManagerSharesOneClientPerKeyAndTellsKeysApart) {
  auto manager = std::make_shared<qorv_inference::client_management::ClientManager>();
  auto config = persistent(manager);
  auto make = [&](const char* key) {
    AnthropicLMInvokerOptions o;
    o.model_name = MODEL;
    o.api_key = qorv_core::Secret(key);
    o.client_config = config;
    return std::make_shared<AnthropicLMInvoker>(std::move(o));
  };
  auto a = make("sk-ant-one");
  auto b = make("sk-ant-one");
  EXPECT_EQ(a->client(), b->client());
  EXPECT_THROW(make("sk-ant-two"), qorv_core::ValueError);
  qorv_testing::run_loop(manager->release_resources());
}

// ---- requests over the wire ----

struct BodyCase {
  const char* fixture;
  std::function<void(AnthropicLMInvokerOptions&)> configure;
  std::vector<qorv_inference::schema::Message> messages;
  std::optional<Json> hyperparameters;
  const char* betas;
};

TEST(AnthropicInvokerRequest, BodiesAndBetaHeaderMatchTheFixtures) {
  const std::vector<BodyCase> cases = {
      {"config_default", nullptr, greeting("Be terse."), std::nullopt, "files-api-2025-04-14"},
      {"config_hyperparameters", nullptr, greeting(),
       Json{{"max_tokens", 512}, {"temperature", 0.2}}, "files-api-2025-04-14"},
      // The call's betas replace the built-in list as a whole.
      {"config_hyperparameters", nullptr, greeting(),
       Json{{"max_tokens", 512}, {"temperature", 0.2}, {"betas", {"custom-2026-01-01"}}},
       "custom-2026-01-01"},
      {"config_tools",
       [](AnthropicLMInvokerOptions& o) {
         o.tools = std::vector<qorv_inference::schema::LMTool>{
             weather_tool(), qorv_inference::schema::NativeTool::web_search(Json{{"max_uses", 2}}),
             qorv_inference::schema::NativeTool::code_interpreter()};
       },
       greeting(), std::nullopt, "files-api-2025-04-14,code-execution-2025-08-25"},
      {"config_skill",
       [](AnthropicLMInvokerOptions& o) {
         o.tools =
             std::vector<qorv_inference::schema::LMTool>{qorv_inference::schema::NativeTool::skill(
                 std::nullopt, {.skill_id = "xlsx", .type_ = "anthropic"})};
       },
       greeting(std::nullopt, "Make a sheet"), std::nullopt,
       "files-api-2025-04-14,skills-2025-10-02,code-execution-2025-08-25"},
      {"config_response_schema",
       [](AnthropicLMInvokerOptions& o) {
         o.response_schema = qorv_inference::schema::ResponseSchema(Json::parse(
             R"({"title":"Answer","type":"object","properties":{"value":{"type":"integer"}},"required":["value"]})"));
       },
       greeting(), std::nullopt, "files-api-2025-04-14"},
      {"config_thinking",
       [](AnthropicLMInvokerOptions& o) {
         qorv_inference::schema::ThinkingConfig t;
         t.effort = "high";
         t.kwargs = Json{{"type", "enabled"}, {"budget_tokens", 2000}};
         o.thinking = t;
       },
       greeting(), Json{{"max_tokens", 4096}}, "files-api-2025-04-14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const Json expected =
        qorv_testing::fixture_json(std::string("anthropic/") + c.fixture + ".request.json");
    ScriptedHttpServer server({
        {.method = "POST",
         .target = "/v1/messages",
         .check =
             [&](const ReceivedRequest& r) {
               EXPECT_EQ(r.body, expected.dump());
               EXPECT_EQ(r.headers.get("anthropic-beta").value_or(""), c.betas);
               EXPECT_EQ(r.headers.get("x-api-key").value_or(""), KEY);
               EXPECT_EQ(r.headers.get("anthropic-version").value_or(""), "2023-06-01");
             },
         .response = ScriptedResponse::json(200, MESSAGE_BODY)},
    });
    AnthropicLMInvokerOptions o = options_for(server.url(""));
    if (c.configure) c.configure(o);
    AnthropicLMInvoker invoker(std::move(o));
    InvokeOptions call;
    call.hyperparameters = c.hyperparameters;
    qorv_inference::schema::LMInput input = c.messages;
    (void)invoke(invoker, std::move(input), std::move(call));
    server.verify();
  }
}

TEST(AnthropicInvokerRequest, ModelOrMessagesInTheConfigurationFailBeforeSending) {
  ScriptedHttpServer server({});
  AnthropicLMInvoker invoker(options_for(server.url("")));
  for (const char* key : {"model", "messages"}) {
    InvokeOptions call;
    call.hyperparameters = Json{{key, "x"}};
    qorv_inference::schema::LMInput input = std::string("Hi");
    std::exception_ptr error =
        qorv_testing::run_loop_error(invoker.invoke(std::move(input), std::move(call)));
    ASSERT_TRUE(error);
    EXPECT_THAT(raw_text(error),
                HasSubstr(std::string("multiple values for keyword argument '") + key + "'"));
  }
  EXPECT_TRUE(server.received().empty());
}

TEST(AnthropicInvokerRequest, StreamedCallEmitsEventsAndACutStreamIsNoAnswer) {
  const std::vector<std::string> events = {
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-6","content":[],"stop_reason":null,"usage":{"input_tokens":5,"output_tokens":0}}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})",
      R"({"type":"content_block_stop","index":0})",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":1}})",
      R"({"type":"message_stop"})",
  };
  std::string whole;
  for (const auto& e : events)
    whole += "event: " + Json::parse(e)["type"].get<std::string>() + "\ndata: " + e + "\n\n";
  std::string cut;
  for (std::size_t i = 0; i + 2 < events.size(); ++i) {
    cut += "event: " + Json::parse(events[i])["type"].get<std::string>() + "\ndata: " + events[i] +
           "\n\n";
  }
  ScriptedHttpServer server({
      {.method = "POST",
       .target = "/v1/messages",
       .check = [](const ReceivedRequest& r) { EXPECT_EQ(Json::parse(r.body)["stream"], true); },
       .response = ScriptedResponse::sse(whole, {17, 230})},
      {.method = "POST",
       .target = "/v1/messages",
       .response = ScriptedResponse::json(200, MESSAGE_BODY)},
      {.method = "POST", .target = "/v1/messages", .response = ScriptedResponse::sse(cut)},
  });
  AnthropicLMInvoker invoker(options_for(server.url("")));
  qorv_testing::EventRecorder recorder;
  InvokeOptions streamed;
  streamed.event_emitter = recorder.emitter();
  qorv_inference::schema::LMOutput a = invoke(invoker, std::string("Hi"), std::move(streamed));
  qorv_inference::schema::LMOutput b = invoke(invoker, std::string("Hi"));
  EXPECT_EQ(Json(a.outputs), Json(b.outputs));
  EXPECT_EQ(a.token_usage, b.token_usage);
  EXPECT_EQ(a.finish_details, b.finish_details);
  std::string streamed_text;
  for (const auto& e : *recorder.events) {
    if (e.type == "response" && e.value.is_string()) streamed_text += e.value.get<std::string>();
  }
  EXPECT_EQ(streamed_text, "Hello");

  qorv_testing::EventRecorder again;
  InvokeOptions cut_call;
  cut_call.event_emitter = again.emitter();
  qorv_inference::schema::LMInput input = std::string("Hi");
  std::exception_ptr error =
      qorv_testing::run_loop_error(invoker.invoke(std::move(input), std::move(cut_call)));
  EXPECT_THROW(std::rethrow_exception(error), qorv_inference::exceptions::BaseInvokerError);
  server.verify();
}

TEST(AnthropicInvokerRequest, OverloadedIsRetriedUnderTheRetryConfiguration) {
  const char* overloaded =
      R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
  ScriptedHttpServer server({
      {.method = "POST",
       .target = "/v1/messages",
       .response = ScriptedResponse::json(529, overloaded)},
      {.method = "POST",
       .target = "/v1/messages",
       .response = ScriptedResponse::json(200, MESSAGE_BODY)},
      {.method = "POST",
       .target = "/v1/messages",
       .response = ScriptedResponse::json(529, overloaded)},
  });
  AnthropicLMInvokerOptions o = options_for(server.url(""));
  o.retry_config = Json{{"max_retries", 1}};
  AnthropicLMInvoker invoker(std::move(o));
  EXPECT_EQ(invoke(invoker, std::string("Hi")).text(), "Hello");

  AnthropicLMInvoker no_retry(options_for(server.url("")));
  qorv_inference::schema::LMInput input = std::string("Hi");
  std::exception_ptr error = qorv_testing::run_loop_error(no_retry.invoke(std::move(input)));
  EXPECT_EQ(raw_text(error), "Overloaded");
  server.verify();
}

TEST(AnthropicInvokerRequest, ToolLoopSendsThinkingAndToolUseBackWithTheResult) {
  const char* first =
      R"({"id":"msg_1","type":"message","role":"assistant","content":[)"
      R"({"type":"thinking","thinking":"Need weather.","signature":"sig-1"},)"
      R"({"type":"tool_use","id":"toolu_1","name":"get_weather","input":{"city":"Oslo"}}],)"
      R"("stop_reason":"tool_use","usage":{"input_tokens":10,"output_tokens":5}})";
  const Json second_messages = Json::parse(R"([
    {"role":"user","content":[{"type":"text","text":"Weather in Oslo?"}]},
    {"role":"assistant","content":[
      {"type":"thinking","thinking":"Need weather.","signature":"sig-1"},
      {"type":"tool_use","id":"toolu_1","name":"get_weather","input":{"city":"Oslo"}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"Oslo: 12C"}]}
  ])");
  ScriptedHttpServer server({
      {.method = "POST", .target = "/v1/messages", .response = ScriptedResponse::json(200, first)},
      {.method = "POST",
       .target = "/v1/messages",
       .check =
           [&](const ReceivedRequest& r) {
             EXPECT_EQ(Json::parse(r.body)["messages"].dump(), second_messages.dump());
           },
       .response = ScriptedResponse::json(200, MESSAGE_BODY)},
  });
  AnthropicLMInvokerOptions o = options_for(server.url(""));
  o.tools = std::vector<qorv_inference::schema::LMTool>{weather_tool()};
  o.thinking = Json{{"kwargs", {{"type", "enabled"}}}};
  AnthropicLMInvoker invoker(std::move(o));
  InvokeOptions call;
  call.max_calls = 2;
  qorv_inference::schema::LMOutput out =
      invoke(invoker, std::string("Weather in Oslo?"), std::move(call));
  EXPECT_EQ(out.text(), "Hello");
  ASSERT_TRUE(out.token_usage);
  EXPECT_EQ(out.token_usage->input_tokens, 15);
  server.verify();
}

// ---- context window and token counting ----

TEST(AnthropicInvokerModelInfo, ContextWindowReadsTheModelRecord) {
  struct Case {
    const char* record;
    std::optional<std::int64_t> input;
    std::optional<std::int64_t> output;
  };
  const std::vector<Case> cases = {
      {R"({"id":"claude-sonnet-4-6","max_input_tokens":200000,"max_tokens":64000})", 200000, 64000},
      {R"({"id":"claude-sonnet-4-6","max_input_tokens":null,"max_tokens":null})", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server({
        {.method = "GET",
         .target = "/v1/models/claude-sonnet-4-6",
         .response = ScriptedResponse::json(200, c.record)},
    });
    AnthropicLMInvoker invoker(options_for(server.url("")));
    qorv_inference::schema::ContextWindow window =
        qorv_testing::run_loop(invoker.get_context_window());
    EXPECT_EQ(window.max_input_tokens, c.input) << c.record;
    EXPECT_EQ(window.max_output_tokens, c.output) << c.record;
    server.verify();
  }
}

TEST(AnthropicInvokerModelInfo, FailedLookupClosesTheEphemeralClientAndIsTranslated) {
  ScriptedHttpServer server({
      {.method = "GET",
       .target = "/v1/models/claude-sonnet-4-6",
       .response = ScriptedResponse::json(
           404, R"({"type":"error","error":{"type":"not_found_error","message":"model: nope"}})")},
  });
  AnthropicLMInvoker invoker(options_for(server.url("")));
  std::exception_ptr error = qorv_testing::run_loop_error(invoker.get_context_window());
  EXPECT_EQ(raw_text(error), "model: nope");
  EXPECT_TRUE(server.wait_for_peer_closes(1, 20s));
  server.verify();
}

TEST(AnthropicInvokerModelInfo, TokenCountSendsTheInvocationBodyWithoutItsLimit) {
  struct Case {
    const char* name;
    std::function<void(AnthropicLMInvokerOptions&)> configure;
    std::vector<qorv_inference::schema::Message> messages;
    const char* body;
    const char* betas;
  };
  const std::vector<Case> cases = {
      {"plain", nullptr, greeting(),
       R"({"model":"claude-sonnet-4-6","messages":[{"role":"user","content":[{"type":"text","text":"Hi"}]}]})",
       "files-api-2025-04-14,token-counting-2024-11-01"},
      {"system, tools and thinking",
       [](AnthropicLMInvokerOptions& o) {
         o.tools = std::vector<qorv_inference::schema::LMTool>{
             qorv_inference::schema::NativeTool::code_interpreter()};
         o.thinking = Json{{"kwargs", {{"type", "enabled"}, {"budget_tokens", 1024}}}};
         o.default_hyperparameters = Json{{"temperature", 1}};
       },
       {qorv_inference::schema::Message::system(std::string("Be terse.")),
        qorv_inference::schema::Message::user(std::string("Hi")),
        qorv_inference::schema::Message::assistant(std::string("Yes?")),
        qorv_inference::schema::Message::user(std::string("Count"))},
       R"({"model":"claude-sonnet-4-6","messages":[{"role":"user","content":[{"type":"text","text":"Hi"}]},)"
       R"({"role":"assistant","content":[{"type":"text","text":"Yes?"}]},)"
       R"({"role":"user","content":[{"type":"text","text":"Count"}]}],"system":"Be terse.",)"
       R"("tools":[{"type":"code_execution_20250825","name":"code_execution"}],)"
       R"("thinking":{"type":"enabled","budget_tokens":1024}})",
       "files-api-2025-04-14,code-execution-2025-08-25,token-counting-2024-11-01"},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server({
        {.method = "POST",
         .target = "/v1/messages/count_tokens",
         .check =
             [&](const ReceivedRequest& r) {
               EXPECT_EQ(r.body, c.body) << c.name;
               EXPECT_EQ(r.headers.get("anthropic-beta").value_or(""), c.betas) << c.name;
             },
         .response = ScriptedResponse::json(200, R"({"input_tokens":42})")},
    });
    AnthropicLMInvokerOptions o = options_for(server.url(""));
    if (c.configure) c.configure(o);
    AnthropicLMInvoker invoker(std::move(o));
    qorv_inference::schema::LMInput input = c.messages;
    EXPECT_EQ(qorv_testing::run_loop(invoker.count_input_tokens(std::move(input))), 42) << c.name;
    server.verify();
  }
}

TEST(AnthropicInvokerModelInfo, OverTlsWithTheCallersTransport) {
  ScriptedHttpServer server(
      {
          {.method = "GET",
           .target = "/v1/models/claude-sonnet-4-6",
           .response = ScriptedResponse::json(200, R"({"max_input_tokens":1000,"max_tokens":10})")},
          {.method = "POST",
           .target = "/v1/messages/count_tokens",
           .response = ScriptedResponse::json(200, R"({"input_tokens":7})")},
      },
      {.tls = true});
  AnthropicLMInvokerOptions o = options_for(server.url(""));
  o.client_config = qorv_testing::trusting_client_config();
  AnthropicLMInvoker invoker(std::move(o));
  qorv_inference::schema::ContextWindow window =
      qorv_testing::run_loop(invoker.get_context_window());
  EXPECT_EQ(window.max_input_tokens, 1000);
  qorv_inference::schema::LMInput input = std::string("Hi");
  EXPECT_EQ(qorv_testing::run_loop(invoker.count_input_tokens(std::move(input))), 7);
  EXPECT_EQ(server.connections(), 1u);
  server.verify();
}

}  // namespace anthropic_lm_invoker_test
