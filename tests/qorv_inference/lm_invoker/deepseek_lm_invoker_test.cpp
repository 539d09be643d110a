/*
 * Runs the invoker against a scripted local HTTP server and checks both the JSON it sends and the
 * LMOutput it builds from the reply. options_for points an invoker at the server, invoke drives
 * one call to its end, and the check lambdas copy request bodies out to the test. Exchanges are
 * listed in the order the calls are made, so a new call needs its exchange in the same place.
 * Tests about configuration need no server: they construct the invoker and read _builtin_config.
 */
#include "qorv_inference/lm_invoker/deepseek_lm_invoker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "qorv_core/logging.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace deepseek_lm_invoker_test {
namespace {

using qorv_core::Json;
using qorv_inference::lm_invoker::DeepSeekLMInvoker;
using qorv_inference::lm_invoker::InvokeOptions;
using qorv_inference::schema::LMOutput;
using qorv_inference::schema::TokenUsage;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

// The base URL ends in /v1 and the server expects /v1/chat/completions, so the invoker itself
// appends the rest of the path.
DeepSeekLMInvoker::Options options_for(const ScriptedHttpServer& server) {
  DeepSeekLMInvoker::Options o;
  o.model_name = "deepseek-reasoner";
  o.api_key = qorv_core::Secret("sk-ds");
  o.base_url = server.url("/v1");
  o.client_config = qorv_testing::trusting_client_config();
  return o;
}

Json city_schema() {
  return Json::parse(R"({"title": "City", "type": "object", "properties": {
      "city": {"type": "string"}, "population": {"type": "integer"}}, "required": ["city", "population"]})");
}

// The callback is never run here, since the tests that use this tool look only at configuration.
qorv_core::Tool tool(std::string name) {
  return qorv_core::Tool::from_function(std::move(name), "d", Json{{"type", "object"}},
                                        [](const Json&) { return Json("ok"); });
}

// Without an event emitter the call takes the plain JSON route; a caller that sets event_emitter
// in the options gets the streamed one.
LMOutput invoke(DeepSeekLMInvoker& invoker, InvokeOptions options = {}) {
  return qorv_testing::run_loop(invoker.invoke(std::string("Hi"), std::move(options)));
}

TEST(DeepSeekInvoker, ThinkingStreamsAndUsageCountsCacheHits) {
  // Declared before the server because its handlers write here by reference; locals are destroyed
  // in reverse order, so the server goes first.
  Json standard_body, streamed_body;
  // The cut offsets split the SSE text into bytes 0-7, 7-300, 300-301, 301-555 and the rest. One
  // write is a single byte and the cuts ignore event borders, so the parser has to carry partial
  // events over.
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/chat/completions",
        .check = [&](const ReceivedRequest& r) { standard_body = Json::parse(r.body); },
        .response =
            ScriptedResponse::json(200, qorv_testing::read_fixture("deepseek/reasoning.json"))},
       {.check = [&](const ReceivedRequest& r) { streamed_body = Json::parse(r.body); },
        .response = ScriptedResponse::sse(qorv_testing::chunks_sse("deepseek/reasoning.chunks.txt"),
                                          {7, 300, 301, 555})}},
      {.tls = true});
  auto o = options_for(server);
  o.thinking = Json{{"enabled", true}, {"effort", "high"}};
  DeepSeekLMInvoker invoker(std::move(o));
  LMOutput standard = invoke(invoker);
  qorv_testing::EventRecorder recorder;
  InvokeOptions streamed;
  streamed.event_emitter = recorder.emitter();
  LMOutput stream = invoke(invoker, std::move(streamed));

  // In _builtin_config this setting sits under extra_body; on the wire the content of extra_body
  // is lifted to the top level and the wrapper itself is gone.
  EXPECT_EQ(standard_body["thinking"], Json({{"type", "enabled"}}));
  EXPECT_EQ(standard_body["reasoning_effort"], "high");
  EXPECT_FALSE(standard_body.contains("extra_body"));
  EXPECT_EQ(streamed_body["stream_options"], Json({{"include_usage", true}}));
  EXPECT_EQ(standard.thinkings().at(0).thinking, "The user greets me; answer politely.");
  EXPECT_EQ(standard.text(), "Hello! How can I help you today?");
  EXPECT_EQ(standard.token_usage, TokenUsage::from_token_details(16, 20, 10, 0, 11));
  Json a = Json(standard), b = Json(stream);
  // The duration differs from call to call, so it is dropped before everything else is compared.
  a.erase("duration");
  b.erase("duration");
  EXPECT_EQ(a, b);
}

TEST(DeepSeekInvoker, ResponseSchemaIsAForcedToolWhoseArgumentsAreTheOutput) {
  Json body;
  ScriptedHttpServer server(
      {{.check = [&](const ReceivedRequest& r) { body = Json::parse(r.body); },
        .response =
            ScriptedResponse::json(200, qorv_testing::read_fixture("deepseek/forced_tool.json"))}},
      {.tls = true});
  auto o = options_for(server);
  o.model_name = "deepseek-chat";
  o.response_schema = city_schema();
  DeepSeekLMInvoker invoker(std::move(o));
  // The forced tool takes its name from the schema's title, here City.
  EXPECT_EQ(invoker._builtin_config["tool_choice"],
            Json::parse(R"({"type": "function", "function": {"name": "City"}})"));
  LMOutput out = invoke(invoker);
  EXPECT_EQ(body["tools"].size(), 1u);
  EXPECT_EQ(body["tools"][0]["function"]["name"], "City");
  EXPECT_EQ(body["tools"][0]["function"]["parameters"], city_schema());
  EXPECT_EQ(body["tool_choice"]["function"]["name"], "City");
  // The options leave thinking unset, yet the request states it as disabled instead of omitting
  // it.
  EXPECT_EQ(body["thinking"], Json({{"type", "disabled"}}));
  EXPECT_FALSE(body.contains("response_format"));
  ASSERT_TRUE(out.structured_output());
  EXPECT_EQ(std::get<Json>(*out.structured_output()),
            Json({{"city", "Oslo"}, {"population", 709037}}));
  // The forced call is consumed as the structured output, so a caller looking for tools to run
  // finds none.
  EXPECT_TRUE(out.tool_calls().empty());
  EXPECT_EQ(out.token_usage, TokenUsage::from_token_details(120, 24, 64, 0, 0));
}

TEST(DeepSeekInvoker, BuiltInConfiguration) {
  // The third case shows that disabled thinking drops both effort and kwargs: seed 1 appears
  // nowhere. In the fourth, kwargs are merged over the computed value, so type auto replaces
  // enabled and x is added beside it.
  struct Case {
    Json thinking;
    bool with_tool;
    const char* expected;
  } cases[] = {
      {false, false, R"({"extra_body": {"thinking": {"type": "disabled"}}})"},
      {true, false, R"({"extra_body": {"thinking": {"type": "enabled"}}})"},
      {Json{{"enabled", false}, {"effort", "high"}, {"kwargs", {{"seed", 1}}}}, false,
       R"({"extra_body": {"thinking": {"type": "disabled"}}})"},
      {Json{{"enabled", true},
            {"kwargs", {{"extra_body", {{"thinking", {{"type", "auto"}}}, {"x", 1}}}}}},
       false, R"({"extra_body": {"thinking": {"type": "auto"}, "x": 1}})"},
      {false, true, R"({"tools": [{"type": "function", "function": {"name": "t", "description": "d",
          "parameters": {"type": "object"}}}], "extra_body": {"thinking": {"type": "disabled"}}})"},
  };
  for (const auto& c : cases) {
    DeepSeekLMInvoker::Options o;
    o.model_name = "deepseek-chat";
    o.api_key = qorv_core::Secret("k");
    // A JSON boolean is unwrapped first so that ThinkingArg is built from a real bool and not from
    // a Json value.
    o.thinking = c.thinking.is_boolean()
                     ? qorv_inference::lm_invoker::ThinkingArg(c.thinking.get<bool>())
                     : qorv_inference::lm_invoker::ThinkingArg(c.thinking);
    if (c.with_tool) o.tools = std::vector<qorv_inference::schema::LMTool>{tool("t")};
    DeepSeekLMInvoker invoker(std::move(o));
    EXPECT_EQ(invoker._builtin_config, Json::parse(c.expected)) << c.thinking.dump();
  }
}

TEST(DeepSeekInvoker, SchemaAndToolsExcludeEachOther) {
  DeepSeekLMInvoker::Options o;
  o.model_name = "deepseek-chat";
  o.api_key = qorv_core::Secret("k");
  o.tools = std::vector<qorv_inference::schema::LMTool>{tool("t")};
  o.response_schema = city_schema();
  EXPECT_THROW(DeepSeekLMInvoker{std::move(o)}, qorv_core::ValueError);

  DeepSeekLMInvoker::Options ok;
  ok.model_name = "deepseek-chat";
  ok.api_key = qorv_core::Secret("k");
  ok.tools = std::vector<qorv_inference::schema::LMTool>{tool("t")};
  DeepSeekLMInvoker invoker(std::move(ok));
  // Snapshot to show that a refused setter leaves the configuration as it was, with no
  // half-applied schema.
  const Json before = invoker._builtin_config;
  try {
    invoker.set_response_schema(city_schema());
    ADD_FAILURE();
  } catch (const qorv_core::ValueError& e) {
    EXPECT_STREQ(e.what(), "The `response_schema` parameter is not compatible with `tools`.");
  }
  EXPECT_EQ(invoker._builtin_config, before);
  // Removing the tools lifts the conflict, and the same setter call then succeeds.
  invoker.clear_tools();
  invoker.set_response_schema(city_schema());
  EXPECT_TRUE(invoker._builtin_config.contains("tool_choice"));
}

// A paid answer whose usage does not add up is kept, with the invalid-usage mark.
TEST(DeepSeekInvoker, InconsistentUsageKeepsTheAnswer) {
  Json body = qorv_testing::fixture_json("deepseek/reasoning.json");
  // The counts the first test reads from this fixture add up to 57, so 99 cached prompt tokens
  // cannot fit in them.
  body["usage"]["prompt_cache_hit_tokens"] = 99;
  ScriptedHttpServer server({{.response = ScriptedResponse::json(200, body.dump())}},
                            {.tls = true});
  // Must exist before the call, because the warning is logged while the reply is handled.
  qorv_core::LogCapture capture;
  DeepSeekLMInvoker invoker(options_for(server));
  LMOutput out = invoke(invoker);
  EXPECT_EQ(out.text(), "Hello! How can I help you today?");
  EXPECT_FALSE(out.token_usage);
  EXPECT_EQ(out.metadata["qorv.usage.status"], "invalid");
  EXPECT_TRUE(capture.contains("Invalid token usage from 'deepseek/deepseek-reasoner'"));
}

TEST(DeepSeekInvoker, KeyFromTheEnvironmentAndNoAttachments) {
  ::unsetenv("DEEPSEEK_API_KEY");
  DeepSeekLMInvoker::Options none;
  none.model_name = "deepseek-chat";
  none.api_key = qorv_core::Secret("");
  try {
    DeepSeekLMInvoker invoker(std::move(none));
    ADD_FAILURE();
  } catch (const qorv_core::ValueError& e) {
    EXPECT_STREQ(
        e.what(),
        "If `api_key` is not provided, the `DEEPSEEK_API_KEY` environment variable must be set.");
  }
  ::setenv("DEEPSEEK_API_KEY", "sk-env", 1);
  // No key is set in the options, so construction succeeds through the variable. It is unset
  // straight afterwards so that later tests in the same process do not inherit it.
  DeepSeekLMInvoker::Options env;
  env.model_name = "deepseek-chat";
  DeepSeekLMInvoker invoker(std::move(env));
  ::unsetenv("DEEPSEEK_API_KEY");
  EXPECT_EQ(invoker.client_kwargs()["base_url"], "https://api.deepseek.com/v1");
  EXPECT_TRUE(invoker._supported_attachments.empty());
  EXPECT_EQ(invoker._get_otel_provider_name(), "deepseek");
}

}  // namespace
}  // namespace deepseek_lm_invoker_test
