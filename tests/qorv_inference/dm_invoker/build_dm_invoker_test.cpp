// build_dm_invoker: one row per provider, credentials, configuration entries and the
// invalid-provider error; and the provider vocabularies' distinctive values.
#include "qorv_inference/dm_invoker/build_dm_invoker.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_inference/dm_invoker.hpp"
#include "qorv_inference/dm_invoker/schema/openai.hpp"
#include "qorv_inference/dm_invoker/schema/openrouter.hpp"
#include "qorv_inference/dm_invoker/schema/perplexity.hpp"
#include "qorv_inference/dm_invoker/schema/typesafe.hpp"
#include "tests/testing/error_of.hpp"

namespace build_dm_invoker_test {

using qorv_core::Json;
using qorv_core::Kwargs;
using qorv_core::Value;
using qorv_inference::dm_invoker::build_dm_invoker;
using qorv_inference::dm_invoker::OpenRouterDMInvoker;
using qorv_inference::dm_invoker::PerplexityDMInvoker;
using qorv_inference::dm_invoker::TypeSafeDMInvoker;

TEST(BuildDMInvoker, EveryProviderRowWithATextKey) {
  struct Case {
    std::string model_id;
    std::string class_name;
    std::string model_name;
  };
  const std::vector<Case> cases = {
      {"openai/decider-1", "OpenAIDMInvoker", "decider-1"},
      {"openrouter/typesafe/jev-1.13", "OpenRouterDMInvoker", "typesafe/jev-1.13"},
      {"perplexity/pplx-decider-v1-27b", "PerplexityDMInvoker", "pplx-decider-v1-27b"},
      {"typesafe/jev-latest", "TypeSafeDMInvoker", "jev-latest"},
  };
  for (const auto& c : cases) {
    qorv_core::LogCapture logs;
    const auto invoker = build_dm_invoker(c.model_id, Value(qorv_core::Secret("built-key")));
    EXPECT_EQ(invoker->class_name(), c.class_name);
    EXPECT_EQ(invoker->model_id(), c.model_id);
    EXPECT_EQ(invoker->model_name(), c.model_name);
    EXPECT_TRUE(logs.contains("Building '" + c.class_name + "'")) << c.class_name;
    EXPECT_FALSE(logs.contains("built-key"));
  }
}

TEST(BuildDMInvoker, ConfigurationEntriesReachTheConstructor) {
  Kwargs config = {
      {"provider", Json("typesafe")},
      {"default_hyperparameters", Json{{"seed", 1}}},
      {"retry_config",
       Value(std::make_shared<qorv_core::RetryConfig>(qorv_core::RetryConfig::from_timeout(12.0)))},
      {"model_kwargs", Json{{"base_url", "https://gateway.example.com/api"}}}};
  const auto invoker =
      build_dm_invoker(qorv_inference::schema::ModelId::from_string("openrouter/typesafe/jev-1.13"),
                       Value("k"), config);
  const auto* openrouter = dynamic_cast<const OpenRouterDMInvoker*>(invoker.get());
  ASSERT_NE(openrouter, nullptr);
  EXPECT_EQ(openrouter->_builtin_config, (Json{{"provider", {{"order", {"typesafe"}}}}}));
  EXPECT_EQ(openrouter->default_config, (Json{{"seed", 1}}));
  EXPECT_EQ(openrouter->client_kwargs()["timeout"], 12.0);
  EXPECT_EQ(openrouter->client_kwargs()["base_url"], "https://gateway.example.com/api");

  Kwargs retry_as_mapping = {{"retry_config", Json{{"timeout", 4.0}}},
                             {"client_config", Json{{"lifecycle", "ephemeral"}}}};
  const auto perplexity = build_dm_invoker("perplexity/pplx", Value("k"), retry_as_mapping);
  EXPECT_EQ(dynamic_cast<const PerplexityDMInvoker&>(*perplexity).client_kwargs()["timeout"], 4.0);
}

TEST(BuildDMInvoker, MappingCredentialsAreIgnoredAndTheEnvironmentAnswers) {
  ::unsetenv("TYPESAFE_API_KEY");
  EXPECT_THROW(build_dm_invoker("typesafe/jev", Value(Json{{"api_key", "x"}})),
               qorv_core::ValueError);
  ::setenv("TYPESAFE_API_KEY", "env-ts", 1);
  const auto invoker = build_dm_invoker("typesafe/jev", Value(Json{{"api_key", "x"}}));
  ::unsetenv("TYPESAFE_API_KEY");
  EXPECT_NE(dynamic_cast<const TypeSafeDMInvoker*>(invoker.get()), nullptr);
}

TEST(BuildDMInvoker, UnknownProvidersAndArgumentsAreRefused) {
  qorv_core::LogCapture logs;
  EXPECT_EQ(qorv_testing::error_of([] { build_dm_invoker("anthropic/claude", Value("k")); }),
            "Invalid model provider: 'anthropic'.\nValid providers include:\n- 'openai'\n- 'openrouter'\n"
            "- 'perplexity'\n- 'typesafe'");
  EXPECT_TRUE(logs.records().empty());
  Kwargs tools = {{"tools", Json::array()}};
  EXPECT_EQ(qorv_testing::error_of<qorv_core::TypeError>(
                [&] { build_dm_invoker("typesafe/jev", Value("k"), tools); }),
            "TypeSafeDMInvoker() got an unexpected keyword argument 'tools'");
}

// No decision class takes connection parameters, but a configuration holding them is logged
// before the constructor refuses it: the whole value is masked, whatever its keys are called.
TEST(BuildDMInvoker, ConnectionConfigIsLoggedAsAFixedMask) {
  qorv_core::LogCapture logs;
  Kwargs config = {{"connection_config", Json{{"user", "reporter"},
                                              {"pwd", "hunter2"},
                                              {"account", "acct-42"},
                                              {"login", {{"passcode", "nested-pass"}}}}}};
  EXPECT_EQ(qorv_testing::error_of<qorv_core::TypeError>(
                [&] { build_dm_invoker("typesafe/jev", Value("k"), config); }),
            "TypeSafeDMInvoker() got an unexpected keyword argument 'connection_config'");
  const auto lines = logs.texts("qorv_inference.utils.build_invoker", qorv_core::LogLevel::INFO);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "Building 'TypeSafeDMInvoker' with the following config:\n"
            "{'connection_config': '**********', 'model_name': 'jev'}");
}

TEST(DMInvokerVocabularies, DistinctiveValues) {
  namespace s = qorv_inference::dm_invoker::schema;
  EXPECT_EQ(s::perplexity::Key::AUTHORIZATION, "Authorization");
  EXPECT_EQ(s::openai::InputType::TEXT, "input_text");
  EXPECT_EQ(s::openai::Key::TEXT, "text");
  EXPECT_EQ(s::openai::OutputType::PREDICATE, "predicate");
  EXPECT_EQ(s::openai::InputType::IMAGE, "input_image");
  EXPECT_EQ(s::openrouter::InputType::IMAGE_URL, "image_url");
  EXPECT_EQ(s::openrouter::Key::EXTRA_BODY, s::typesafe::Key::EXTRA_BODY);
  // The base reads the span's provider and BYOK flag under the TypeSafe names.
  EXPECT_EQ(s::typesafe::Key::PROVIDER, qorv_inference::dm_invoker::Key::PROVIDER);
  EXPECT_EQ(s::typesafe::Key::IS_BYOK, qorv_inference::dm_invoker::Key::IS_BYOK);
}

}  // namespace build_dm_invoker_test
