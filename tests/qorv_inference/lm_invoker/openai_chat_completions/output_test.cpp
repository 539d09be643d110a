#include "qorv_inference/lm_invoker/openai_chat_completions/output.hpp"

#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/utils/openai.hpp"

namespace output_test {
namespace {

using qorv_core::Json;
using qorv_inference::lm_invoker::openai_chat_completions::OutputMapper;
using qorv_inference::lm_invoker::openai_chat_completions::OutputSettings;
using qorv_inference::schema::LMOutput;
using qorv_inference::schema::TokenUsage;

qorv_core::Tool tool(std::string name, Json schema) {
  return qorv_core::Tool::from_function(std::move(name), "d", std::move(schema),
                                        [](const Json&) { return Json(nullptr); });
}

Json response(Json message, Json extra = Json::object()) {
  Json r = {
      {"id", "chatcmpl-1"},
      {"object", "chat.completion"},
      {"choices", Json::array({{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

LMOutput map(const Json& r, OutputSettings s = {}) {
  return OutputMapper(std::move(s))._process_standard_output(r);
}

TEST(ChatCompletionsOutput, TextRefusalAndThinking) {
  Json msg = {{"role", "assistant"}, {"content", "Hi"}, {"reasoning", "why"}};
  LMOutput plain = map(response(msg));
  EXPECT_EQ(plain.texts(), std::vector<std::string>{"Hi"});
  EXPECT_TRUE(plain.thinkings().empty());  // thinking disabled
  EXPECT_EQ(plain.finish_details, Json({{"finish_reason", "stop"}}));

  LMOutput thought = map(response(msg), {.thinking_enabled = true});
  ASSERT_EQ(thought.outputs.size(), 2u);
  EXPECT_EQ(thought.outputs[0].type, "thinking");
  EXPECT_EQ(thought.thinkings()[0].thinking, "why");
  msg["reasoning_content"] = "first";
  EXPECT_EQ(map(response(msg), {.thinking_enabled = true}).thinkings()[0].thinking, "first");

  Json refused = {{"content", "{\"a\": 1}"}, {"refusal", "No."}};
  LMOutput r = map(response(refused), {.has_response_schema = true});
  ASSERT_EQ(r.outputs.size(), 1u);
  EXPECT_EQ(r.texts(), std::vector<std::string>{"No."});
  EXPECT_TRUE(map(response({{"content", ""}}), {.has_response_schema = true}).outputs.empty());
}

TEST(ChatCompletionsOutput, StructuredOutputIsRepairedAndMustBeAMapping) {
  LMOutput out = map(response({{"content", "{'city': 'Oslo',}"}}), {.has_response_schema = true});
  ASSERT_TRUE(out.structured_output());
  EXPECT_EQ(std::get<Json>(*out.structured_output()), Json({{"city", "Oslo"}}));
  for (const char* content : {"[1, 2]", "not json at all {"}) {
    try {
      map(response({{"content", content}}), {.has_response_schema = true});
      ADD_FAILURE() << content;
    } catch (const qorv_core::TypeError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(
          "Expected structured_output to be a dictionary, got <class '"))
          << e.what();
    }
  }
}

TEST(ChatCompletionsOutput, ChoicesAndEmbeddedErrors) {
  Json two = response({{"content", "a"}});
  two["choices"].push_back(
      {{"index", 1}, {"message", {{"content", "b"}}}, {"finish_reason", "length"}});
  two["choices"].push_back({{"index", 2}, {"message", nullptr}});
  LMOutput out = map(two);
  EXPECT_EQ(out.texts(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(out.finish_details["finish_reason"], "stop");

  for (const char* body : {R"({"choices": null})", R"({"choices": []})", R"({})"}) {
    LMOutput empty = map(Json::parse(body));
    EXPECT_TRUE(empty.outputs.empty());
    EXPECT_TRUE(empty.finish_details.empty());
  }
  for (const char* error : {R"({})", R"("boom")", "null"}) {
    Json r = response({{"content", "fine"}});
    r["error"] = Json::parse(error);
    EXPECT_EQ(map(r).text(), "fine") << error;
  }
  Json failed = response({{"content", "x"}});
  failed["error"] = {{"code", 429}};
  try {
    map(failed);
    ADD_FAILURE();
  } catch (const qorv_inference::utils::EmbeddedProviderError& e) {
    EXPECT_STREQ(e.what(), "The model provider reported an error in the response.");
    EXPECT_EQ(e.status_code(), 429);
    EXPECT_EQ(e.body(), Json({{"code", 429}}));
  }
}

TEST(ChatCompletionsOutput, ToolCallsNeedToolsAndStrictArguments) {
  Json msg = {{"content", nullptr}, {"tool_calls", Json::parse(R"([
                {"id": "c1", "type": "function", "function": {"name": "w", "arguments": "{}"}},
                {"id": "c2", "type": "function", "function": {"name": "w", "arguments": "{\"x\": 1}"}}])")}};
  EXPECT_TRUE(map(response(msg)).tool_calls().empty());
  OutputSettings with_tools{.tools = {tool("w", Json::object())}};
  auto calls = map(response(msg), std::move(with_tools)).tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "c1");
  EXPECT_EQ(calls[0].args, Json::object());
  EXPECT_EQ(calls[1].args, Json({{"x", 1}}));
  for (const char* args : {"{", "[1]"}) {
    msg["tool_calls"][0]["function"]["arguments"] = args;
    EXPECT_THROW(map(response(msg), {.tools = {tool("w", Json::object())}}), qorv_core::ValueError)
        << args;
  }
}

TEST(ChatCompletionsOutput, ArgumentNormalisationFollowsTheToolSchema) {
  Json schema = Json::parse(R"({"type": "object", "properties": {
      "count": {"type": "integer"}, "tags": {"type": "array"}, "note": {"type": "string"},
      "label": {"anyOf": [{"type": "string"}, {"type": "null"}]},
      "either": {"type": ["string", "null"]}}})");
  Json args = {{"count", "5"},          {"tags", "[\"a\"]"}, {"note", "{\"k\": 1}"},
               {"label", "{\"k\": 1}"}, {"extra", "true"},   {"either", "{\"k\": 2}"},
               {"broken", "[1,"}};
  Json msg = {
      {"tool_calls",
       Json::array({{{"id", "c"},
                     {"function", {{"name", "t"}, {"arguments", qorv_core::json_dumps(args)}}}}})}};
  auto call = map(response(msg), {.tools = {tool("t", schema)}}).tool_calls().at(0);
  EXPECT_EQ(call.args, Json::parse(R"({"count": 5, "tags": ["a"], "note": "{\"k\": 1}",
      "label": "{\"k\": 1}", "extra": true, "either": {"k": 2}, "broken": "[1,"})"));
  // A call naming no held tool stays as received.
  msg["tool_calls"][0]["function"]["name"] = "other";
  auto other = map(response(msg), {.tools = {tool("t", schema)}}).tool_calls().at(0);
  EXPECT_EQ(other.args["count"], "5");
}

TEST(ChatCompletionsOutput, UsageProviderAndByok) {
  Json usage = Json::parse(R"({"prompt_tokens": 100, "completion_tokens": 40, "is_byok": false,
      "prompt_tokens_details": {"cached_tokens": 30, "cache_write_tokens": 10},
      "completion_tokens_details": {"reasoning_tokens": 15}})");
  LMOutput out = map(response({{"content", "x"}}, {{"usage", usage}, {"provider", "Groq"}}));
  EXPECT_EQ(out.token_usage, TokenUsage::from_token_details(100, 40, 30, 10, 15));
  EXPECT_EQ(out.metadata, Json({{"provider", "Groq"}, {"is_byok", false}}));

  usage["is_byok"] = "true";
  usage["prompt_tokens_details"] = nullptr;
  out = map(response({{"content", "x"}}, {{"usage", usage}, {"provider", 7}}));
  EXPECT_EQ(out.token_usage, TokenUsage::from_token_details(100, 40, 0, 0, 15));
  EXPECT_EQ(out.metadata, Json({{"provider", "7"}}));

  for (const char* none : {"null", "{}"}) {
    LMOutput no_usage = map(response({{"content", "x"}}, {{"usage", Json::parse(none)}}));
    EXPECT_FALSE(no_usage.token_usage);
    EXPECT_TRUE(no_usage.metadata.empty());
  }
}

// Usage that does not add up, or lacks its totals, never costs the caller the answer.
TEST(ChatCompletionsOutput, InvalidUsageIsMarkedNotThrown) {
  const char* cases[] = {
      R"({"prompt_tokens": 10, "completion_tokens": 5, "prompt_tokens_details": {"cached_tokens": 8, "cache_write_tokens": 8}})",
      R"({"prompt_tokens": 10, "completion_tokens": 5, "completion_tokens_details": {"reasoning_tokens": 6}})",
      R"({"completion_tokens": 5})",
      R"({"prompt_tokens": "ten", "completion_tokens": 5})",
  };
  for (const char* usage : cases) {
    qorv_core::LogCapture capture;
    OutputSettings s{.model_id = "openai-chat-completions/m",
                     .logger = qorv_core::LoggerManager().get_logger("output_test")};
    LMOutput out =
        map(response({{"content", "kept"}}, {{"usage", Json::parse(usage)}}), std::move(s));
    EXPECT_EQ(out.text(), "kept");
    EXPECT_FALSE(out.token_usage) << usage;
    EXPECT_EQ(out.metadata["qorv.usage.status"], "invalid") << usage;
    EXPECT_TRUE(out.metadata["qorv.usage.invalid_reason"].is_string());
    auto records = capture.records("output_test");
    ASSERT_EQ(records.size(), 1u) << usage;
    EXPECT_TRUE(
        records[0].text.starts_with("Invalid token usage from 'openai-chat-completions/m': "))
        << records[0].text;
    EXPECT_TRUE(records[0].text.ends_with("; returning the response without usage analytics."));
  }
  // A later chunk with good usage does not undo the mark; finish reason still updates.
  OutputMapper mapper({});
  LMOutput out;
  mapper._process_analytics(Json::parse(std::string(R"({"usage": )") + cases[0] + "}"), out);
  mapper._process_analytics(Json::parse(R"({"choices": [{"finish_reason": "stop"}],
      "usage": {"prompt_tokens": 1, "completion_tokens": 1}})"),
                            out);
  EXPECT_FALSE(out.token_usage);
  EXPECT_EQ(out.finish_details["finish_reason"], "stop");
}

}  // namespace
}  // namespace output_test
