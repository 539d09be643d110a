// The invoker copy operation: a copy of every provider class on the builder's table, and two
// invokers sharing one persistent client over the loopback server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/build_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
#include "qorv_inference/prompt_builder/prompt_builder.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scoped_env.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace lm_invoker_copy_test {
namespace {

using qorv_core::Json;
using qorv_core::Kwargs;
using qorv_core::Value;
using qorv_inference::lm_invoker::BaseLMInvoker;
using qorv_inference::lm_invoker::OpenAIChatCompletionsLMInvoker;
using qorv_inference::prompt_builder::PromptBuilder;
using qorv_inference::prompt_builder::PromptBuilderOptions;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

std::shared_ptr<PromptBuilder> builder(std::string user_template) {
  PromptBuilderOptions o;
  o.user_template = std::move(user_template);
  return std::make_shared<PromptBuilder>(o);
}

std::string completion(const std::string& text) {
  return Json{
      {"id", "chatcmpl-1"},
      {"object", "chat.completion"},
      {"model", "m"},
      {"choices", Json::array({Json{{"index", 0},
                                    {"message", Json{{"role", "assistant"}, {"content", text}}},
                                    {"finish_reason", "stop"}}})},
      {"usage", Json{{"prompt_tokens", 3}, {"completion_tokens", 1}, {"total_tokens", 4}}}}
      .dump();
}

// Every class of the table, built as a caller builds it.
TEST(LMInvokerCopy, EveryProviderClassCopiesToItselfWithAPromptNamespaceOfItsOwn) {
  const std::vector<std::string> ids = {
      "anthropic/claude-sonnet-4-5",
      "azure-openai/https://example.openai.azure.com/openai/v1:my-deployment",
      "bedrock/anthropic.claude-3-5-haiku-20241022-v1:0",
      "deepseek/deepseek-chat",
      "google/gemini-2.5-flash",
      "groq/llama-3.1-8b-instant",
      "litellm/openai/gpt-4.1-mini",
      "openai/gpt-4.1-mini",
      "openai-chat-completions/http://127.0.0.1:9/v1:llama3.2",
      "openrouter/openai/gpt-4.1-mini",
      "sea-lion/aisingapore/Gemma-SEA-LION-v4-27B-IT",
      "snowflake/https://account.snowflakecomputing.com/api/v2/cortex/v1:llama3.1-8b",
  };
  qorv_testing::ScopedEnv litellm_key("OPENAI_API_KEY", "sk-env");
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    // The proxy has no endpoint of its own.
    std::optional<Kwargs> config;
    if (id.starts_with("litellm/")) config = Kwargs{{"base_url", Json("http://127.0.0.1:4000")}};
    // The access key pair travels as a mapping.
    const Value credentials =
        id.starts_with("bedrock/")
            ? Value(Json{{"access_key_id", "AKIDEXAMPLE"}, {"secret_access_key", "secret"}})
            : Value(Json("sk-test"));
    const auto source = qorv_inference::lm_invoker::build_lm_invoker(id, credentials, config);
    auto source_builder = builder("Source {q}");
    source->prompt().build(source_builder);

    const std::shared_ptr<BaseLMInvoker> copy = source->copy();
    ASSERT_NE(copy, source);
    EXPECT_EQ(typeid(*copy), typeid(*source));
    EXPECT_EQ(copy->class_name(), source->class_name());
    EXPECT_EQ(copy->model_id(), source->model_id());
    EXPECT_EQ(copy->client_config, source->client_config);
    EXPECT_EQ(copy->_builtin_config, source->_builtin_config);
    EXPECT_EQ(copy->retry_config().timeout, source->retry_config().timeout);

    // The copy's namespace starts empty and is bound to the copy.
    EXPECT_EQ(copy->prompt().prompt_builder, nullptr);
    copy->prompt().build(builder("Copy {q}"));
    EXPECT_EQ(source->prompt().prompt_builder, source_builder);
    EXPECT_NE(&copy->batch(), &source->batch());
    EXPECT_NE(&copy->file(), &source->file());

    // Settings changed on the copy afterwards stay on the copy.
    copy->set_response_schema(Json{{"title", "Answer"}, {"type", "object"}});
    EXPECT_FALSE(source->response_schema.has_value());
  }
}

TEST(LMInvokerCopy, BothInvokeOverOnePersistentClient) {
  ScriptedHttpServer server({
      {.method = "POST",
       .target = "/v1/chat/completions",
       .response = ScriptedResponse::json(200, completion("from source"))},
      {.method = "POST",
       .target = "/v1/chat/completions",
       .response = ScriptedResponse::json(200, completion("from copy"))},
  });
  Kwargs config{{"client_config", Value(qorv_testing::trusting_client_config())}};
  const auto source = qorv_inference::lm_invoker::build_lm_invoker(
      "openai-chat-completions/" + server.url("/v1") + ":m", Value(Json("sk-test")), config);
  const auto copy = source->copy();

  const auto* typed_source = dynamic_cast<OpenAIChatCompletionsLMInvoker*>(source.get());
  const auto* typed_copy = dynamic_cast<OpenAIChatCompletionsLMInvoker*>(copy.get());
  ASSERT_NE(typed_source, nullptr);
  ASSERT_NE(typed_copy, nullptr);
  ASSERT_NE(typed_source->client(), nullptr);
  EXPECT_EQ(typed_copy->client(), typed_source->client());

  // The copy's prompt namespace formats with its own builder and invokes the copy.
  copy->prompt().build(builder("Say {word}"));
  EXPECT_EQ(qorv_testing::run_loop(source->invoke(std::string("Hello"))).text(), "from source");
  EXPECT_EQ(qorv_testing::run_loop(copy->prompt().invoke(Json{{"word", "hi"}})).text(),
            "from copy");
  EXPECT_EQ(typed_copy->client(), typed_source->client());

  const auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(Json::parse(received[1].body)["messages"][0]["content"][0]["text"], "Say hi");
  EXPECT_EQ(received[0].connection, received[1].connection);
  server.verify();
}

// A subclass that keeps its parent's `_copy` would come back as the parent: refused.
class ForgetfulInvoker final : public OpenAIChatCompletionsLMInvoker {
 public:
  using OpenAIChatCompletionsLMInvoker::OpenAIChatCompletionsLMInvoker;
  std::string class_name() const override { return "ForgetfulInvoker"; }
};

TEST(LMInvokerCopy, ASubclassWithoutItsOwnCopyIsRefused) {
  OpenAIChatCompletionsLMInvoker::Options o;
  o.model_name = "m";
  o.api_key = qorv_core::Secret("sk-test");
  const auto invoker = std::make_shared<ForgetfulInvoker>(std::move(o));
  try {
    (void)invoker->copy();
    ADD_FAILURE() << "copied";
  } catch (const qorv_core::NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "ForgetfulInvoker does not support copying.");
  }
}

}  // namespace
}  // namespace lm_invoker_copy_test
