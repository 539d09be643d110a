#include "qorv_inference/lm_invoker/openai_client_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/lm_invoker/anthropic_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/azure_openai_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/deepseek_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/litellm_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
#include "tests/testing/scoped_env.hpp"

namespace openai_client_settings_test {
namespace {

using qorv_core::Json;
namespace lm = qorv_inference::lm_invoker;

using qorv_testing::ScopedEnv;

TEST(OpenAIClientSettings, LoopbackIsJudgedOnTheParsedHost) {
  struct Case {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://localhost:11434/v1", true},
      {"http://LOCALHOST:11434/v1", true},
      {"http://127.0.0.1:8000/v1", true},
      {"http://127.255.3.4/v1", true},
      {"http://[::1]:8000/v1", true},
      {"http://127.attacker.example/v1", false},
      {"http://127.0.0.1.attacker.example/v1", false},
      {"http://localhost.attacker.example/v1", false},
      {"http://128.0.0.1/v1", false},
      {"http://user:pw@evil.example/@127.0.0.1/v1", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lm::is_loopback_url(c.url), c.loopback) << c.url;
  EXPECT_TRUE(lm::is_plain_http_url("HTTP://models.example.com/v1"));
  EXPECT_FALSE(lm::is_plain_http_url("https://models.example.com/v1"));
}

// One contract for every invoker on the OpenAI client: a wrong type is a TypeError, an
// unknown or refused option a ValueError naming it, null the option's default.
TEST(OpenAIClientSettings, ModelKwargsContract) {
  enum class Outcome { OK, TYPE_ERROR, VALUE_ERROR };
  struct Case {
    Json kwargs;
    Outcome outcome;
    const char* named;
  } cases[] = {
      {Json{{"organization", "org-1"}, {"project", nullptr}}, Outcome::OK, ""},
      {Json{{"default_headers", nullptr}}, Outcome::OK, ""},
      {Json{{"default_headers", {{"X-Team", "a"}}}}, Outcome::OK, ""},
      {Json::array({1}), Outcome::TYPE_ERROR, "model_kwargs"},
      {Json{{"organization", 5}}, Outcome::TYPE_ERROR, "organization"},
      {Json{{"default_headers", "x"}}, Outcome::TYPE_ERROR, "default_headers"},
      {Json{{"default_headers", {{"X-Team", 1}}}}, Outcome::TYPE_ERROR, "X-Team"},
      {Json{{"proxy", "x"}}, Outcome::VALUE_ERROR, "proxy"},
      {Json{{"http_client", "mine"}}, Outcome::VALUE_ERROR, "ClientConfig.http_client"},
  };
  // Both invokers read them the same way.
  const std::function<void(Json)> builders[] = {
      [](Json kwargs) {
        lm::OpenAILMInvokerOptions o;
        o.model_name = "gpt-4.1";
        o.api_key = qorv_core::Secret("k");
        o.model_kwargs = std::move(kwargs);
        lm::OpenAILMInvoker invoker(std::move(o));
      },
      [](Json kwargs) {
        lm::OpenAIChatCompletionsLMInvoker::Options o;
        o.model_name = "m";
        o.api_key = qorv_core::Secret("k");
        o.model_kwargs = std::move(kwargs);
        lm::OpenAIChatCompletionsLMInvoker invoker(std::move(o));
      },
  };
  for (const auto& build : builders) {
    for (const auto& c : cases) {
      const std::string label = c.kwargs.dump();
      try {
        build(c.kwargs);
        EXPECT_EQ(c.outcome, Outcome::OK) << label;
      } catch (const qorv_core::TypeError& e) {
        EXPECT_EQ(c.outcome, Outcome::TYPE_ERROR) << label;
        EXPECT_THAT(e.what(), ::testing::HasSubstr(c.named)) << label;
      } catch (const qorv_core::ValueError& e) {
        EXPECT_EQ(c.outcome, Outcome::VALUE_ERROR) << label;
        EXPECT_THAT(e.what(), ::testing::HasSubstr(c.named)) << label;
      }
    }
  }
}

// Every invoker that sends a credential warns when it would go over plain http to a host
// that is not this machine, wherever the credential came from.
TEST(OpenAIClientSettings, PlainHttpCredentialWarningInEveryInvoker) {
  using Make = std::function<void(std::string url, bool with_key)>;
  const std::pair<const char*, Make> invokers[] = {
      {"responses",
       [](std::string url, bool with_key) {
         lm::OpenAILMInvokerOptions o;
         o.model_name = "gpt-4.1";
         if (with_key) o.api_key = qorv_core::Secret("sk-very-secret");
         o.base_url = std::move(url);
         lm::OpenAILMInvoker invoker(std::move(o));
       }},
      {"chat completions",
       [](std::string url, bool with_key) {
         lm::OpenAIChatCompletionsLMInvoker::Options o;
         o.model_name = "m";
         if (with_key) o.api_key = qorv_core::Secret("sk-very-secret");
         o.base_url = std::move(url);
         lm::OpenAIChatCompletionsLMInvoker invoker(std::move(o));
       }},
      {"deepseek",
       [](std::string url, bool) {
         lm::DeepSeekLMInvoker::Options o;
         o.model_name = "deepseek-chat";
         o.api_key = qorv_core::Secret("sk-very-secret");
         o.base_url = std::move(url);
         lm::DeepSeekLMInvoker invoker(std::move(o));
       }},
      {"anthropic",
       [](std::string url, bool) {
         lm::AnthropicLMInvoker::Options o;
         o.model_name = "claude-sonnet-4-5";
         o.api_key = qorv_core::Secret("sk-very-secret");
         o.model_kwargs = qorv_core::Json{{"base_url", std::move(url)}};
         lm::AnthropicLMInvoker invoker(std::move(o));
       }},
  };
  struct Case {
    const char* url;
    bool warns;
  } urls[] = {
      {"http://models.example.com/v1", true},   {"HTTP://models.example.com/v1", true},
      {"http://127.attacker.example/v1", true}, {"http://localhost:11434/v1", false},
      {"http://127.0.0.1:8000/v1", false},      {"http://[::1]:8000/v1", false},
      {"https://models.example.com/v1", false},
  };
  for (const auto& [name, make] : invokers) {
    for (const auto& c : urls) {
      qorv_core::LogCapture capture;
      make(c.url, true);
      EXPECT_EQ(capture.contains("sent over plain HTTP"), c.warns) << name << " " << c.url;
      EXPECT_FALSE(capture.contains("sk-very-secret")) << name;
    }
  }

  // A key the OpenAI client reads from OPENAI_API_KEY travels the same way.
  for (const auto& [name, make] : invokers) {
    if (std::string(name) == "deepseek" || std::string(name) == "anthropic") continue;
    ScopedEnv env("OPENAI_API_KEY", "sk-from-env");
    qorv_core::LogCapture capture;
    make("http://models.example.com/v1", false);
    EXPECT_TRUE(capture.contains("sent over plain HTTP")) << name;
    EXPECT_FALSE(capture.contains("sk-from-env")) << name;
  }
  {
    ScopedEnv env("OPENAI_API_KEY", nullptr);
    qorv_core::LogCapture capture;
    invokers[0].second("http://models.example.com/v1", false);
    EXPECT_FALSE(capture.contains("sent over plain HTTP"));
  }

  // Azure always sends its key; its endpoint is checked the same way.
  {
    qorv_core::LogCapture capture;
    lm::AzureOpenAILMInvokerOptions o;
    o.azure_endpoint = "http://my-resource.example.com/openai/v1";
    o.azure_deployment = "gpt-4.1-prod";
    o.api_key = qorv_core::Secret("az-secret");
    lm::AzureOpenAILMInvoker invoker(std::move(o));
    EXPECT_TRUE(capture.contains("sent over plain HTTP"));
    EXPECT_FALSE(capture.contains("az-secret"));
  }
  // A proxy without authentication gets a placeholder, which is no credential.
  {
    ScopedEnv env("LITELLM_API_KEY", nullptr);
    qorv_core::LogCapture capture;
    lm::LiteLLMLMInvoker::Options o;
    o.model_id = "openai/gpt-4o-mini";
    o.base_url = "http://proxy.example.com:4000";
    lm::LiteLLMLMInvoker invoker(std::move(o));
    EXPECT_FALSE(capture.contains("sent over plain HTTP"));
  }
}

}  // namespace
}  // namespace openai_client_settings_test
