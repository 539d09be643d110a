#include "qorv_inference/schema/model_id.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/utils/py_regex.hpp"
#include "tests/testing/paths.hpp"
#include "tests/testing/error_of.hpp"

namespace qorv_inference::schema {
namespace model_id_test {

using qorv_core::Json;

Json load(const std::string& name) {
  std::ifstream in(qorv_testing::fixtures_dir() + "/schema/" + name);
  return Json::parse(in);
}

using qorv_testing::error_of;

TEST(ModelProvider, ThirtyMembersInOrder) {
  const auto values = qorv_core::enum_values<ModelProvider>();
  ASSERT_EQ(values.size(), 30u);
  EXPECT_EQ(values[16], "openai");
  EXPECT_EQ(values[17], "portkey");
  EXPECT_EQ(values[18], "openai-chat-completions");
  EXPECT_TRUE(ModelProvider::SEA_LION == "sea-lion");
}

TEST(ModelId, ParsesPerProviderPathRules) {
  struct Case {
    std::string text;
    ModelProvider provider;
    std::optional<std::string> name, path;
    std::string round_trip;  // to_string
    std::string log;         // to_log_string
  };
  const std::vector<Case> cases = {
      {"openai/gpt-5-nano", ModelProvider::OPENAI, "gpt-5-nano", std::nullopt, "openai/gpt-5-nano",
       "openai/gpt-5-nano"},
      {"sea-lion/aisingapore/Qwen-SEA-LION-v4-32B-IT", ModelProvider::SEA_LION,
       "aisingapore/Qwen-SEA-LION-v4-32B-IT", std::nullopt,
       "sea-lion/aisingapore/Qwen-SEA-LION-v4-32B-IT",
       "sea-lion/aisingapore/Qwen-SEA-LION-v4-32B-IT"},
      {"litellm/openai/gpt-4o-mini", ModelProvider::LITELLM, "openai/gpt-4o-mini", std::nullopt,
       "litellm/openai/gpt-4o-mini", "litellm/openai/gpt-4o-mini"},
      {"bedrock/us.anthropic.claude-sonnet-4-20250514-v1:0", ModelProvider::BEDROCK,
       "us.anthropic.claude-sonnet-4-20250514-v1:0", std::nullopt,
       "bedrock/us.anthropic.claude-sonnet-4-20250514-v1:0",
       "bedrock/us.anthropic.claude-sonnet-4-20250514-v1:0"},
      {"openai/https://api.example.com/v1:my-model", ModelProvider::OPENAI, "my-model",
       "https://api.example.com/v1", "openai/https://api.example.com/v1:my-model",
       "openai/my-model"},
      // Names with ":" or "/" are names, where the path is optional.
      {"openai-chat-completions/llama3.2:1b", ModelProvider::OPENAI_CHAT_COMPLETIONS, "llama3.2:1b",
       std::nullopt, "openai-chat-completions/llama3.2:1b", "openai-chat-completions/llama3.2:1b"},
      {"openai-chat-completions/Qwen/Qwen3-8B", ModelProvider::OPENAI_CHAT_COMPLETIONS,
       "Qwen/Qwen3-8B", std::nullopt, "openai-chat-completions/Qwen/Qwen3-8B",
       "openai-chat-completions/Qwen/Qwen3-8B"},
      {"vllm/http://localhost:8000/v1", ModelProvider::VLLM, "8000/v1", "http://localhost",
       "vllm/http://localhost:8000/v1", "vllm/8000/v1"},
      {"azure-openai/https://r.openai.azure.com/openai/v1:deploy", ModelProvider::AZURE_OPENAI,
       "deploy", "https://r.openai.azure.com/openai/v1",
       "azure-openai/https://r.openai.azure.com/openai/v1:deploy", "azure-openai/deploy"},
      {"langchain/langchain_openai.ChatOpenAI:gpt-4o-mini", ModelProvider::LANGCHAIN, "gpt-4o-mini",
       "langchain_openai.ChatOpenAI", "langchain/langchain_openai.ChatOpenAI:gpt-4o-mini",
       "langchain/gpt-4o-mini"},
      {"langchain/a:b:c", ModelProvider::LANGCHAIN, "b:c", "a", "langchain/a:b:c", "langchain/b:c"},
      {"langchain/:gpt-4o", ModelProvider::LANGCHAIN, "gpt-4o", "", "langchain/gpt-4o",
       "langchain/gpt-4o"},
      {"openai/", ModelProvider::OPENAI, "", std::nullopt, "openai/", "openai"},
      {"snowflake/claude-4", ModelProvider::SNOWFLAKE, "claude-4", std::nullopt,
       "snowflake/claude-4", "snowflake/claude-4"},
      {"datasaur/https://deploy.example/api/123", ModelProvider::DATASAUR, std::nullopt,
       "https://deploy.example/api/123", "datasaur/https://deploy.example/api/123", "datasaur"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ModelId id = ModelId::from_string(c.text);
    EXPECT_EQ(id.provider, c.provider);
    EXPECT_EQ(id.name, c.name);
    EXPECT_EQ(id.path, c.path);
    EXPECT_EQ(id.to_string(), c.round_trip);
    EXPECT_EQ(id.to_log_string(), c.log);
  }
  EXPECT_EQ((ModelId{ModelProvider::XAI, std::nullopt, std::nullopt}).to_string(), "xai/");
}

TEST(ModelId, Errors) {
  struct Case {
    std::string text;
    std::optional<ModelValidationMap> map;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"openai", std::nullopt, "Invalid format: 'openai'. Expected 'provider/model-name'."},
      {"azure-openai/my-deployment", std::nullopt,
       "Invalid format: 'my-deployment'. Expected 'base-url:name'."},
      {"langchain/ChatOpenAI", std::nullopt, "Invalid format: 'ChatOpenAI'. Expected 'path:name'."},
      // A mistyped base URL is refused, not taken as a name that would send the call to the
      // provider's own URL.
      {"openai-chat-completions/127.0.0.1:11434/v1:llama3.2", std::nullopt,
       "Invalid format: '127.0.0.1:11434/v1:llama3.2'. Expected 'base-url:name'."},
      {"openai-chat-completions/htp://127.0.0.1:11434/v1:llama3.2", std::nullopt,
       "Invalid format: 'htp://127.0.0.1:11434/v1:llama3.2'. Expected 'base-url:name'."},
      {"vllm/http://gpu-box/v1", std::nullopt,
       "Invalid format: 'http://gpu-box/v1'. Expected 'base-url:name'."},
      {"openai/gpt-4", ModelValidationMap{{"openai", {"gpt-5", "o3"}}},
       "Invalid 'openai' model: 'gpt-4'. Valid model names: {'gpt-5', 'o3'}."},
      {"datasaur/https://x.example/d", ModelValidationMap{{"datasaur", {"a"}}},
       "Invalid 'datasaur' model: None. Valid model names: {'a'}."},
      {"openai/x", ModelValidationMap{{"openai", {}}},
       "Invalid 'openai' model: 'x'. Valid model names: set()."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { ModelId::from_string(c.text, c.map); }), c.message) << c.text;
  }
  // Unknown providers: the enumeration's own invalid-value error.
  EXPECT_THROW(ModelId::from_string("nope/x"), qorv_core::ValueError);
  // A bad map key fails before the (malformed) model id is looked at.
  const std::string bad_key = error_of([] {
    ModelId::from_string("malformed", ModelValidationMap{{"nope", {}}});
  });
  EXPECT_NE(bad_key.find("'nope'"), std::string::npos) << bad_key;
  // A map for openai leaves openai-chat-completions alone.
  EXPECT_NO_THROW(ModelId::from_string("openai-chat-completions/gpt-4",
                                       ModelValidationMap{{"openai", {"gpt-5"}}}));
  EXPECT_NO_THROW(ModelId::from_string("openai/gpt-5", ModelValidationMap{{"openai", {"gpt-5"}}}));
}

TEST(ModelId, CredentialsInABaseUrlStayInThePath) {
  const ModelId id = ModelId::from_string("openai/https://user:s3cret@api.example.com/v1:gpt-5");
  EXPECT_EQ(id.path, "https://user:s3cret@api.example.com/v1");
  EXPECT_EQ(id.name, "gpt-5");
  EXPECT_EQ(id.to_log_string(), "openai/gpt-5");
  EXPECT_EQ(id.to_string(), "openai/https://user:s3cret@api.example.com/v1:gpt-5");

  const ModelId no_path = ModelId::from_string("vllm/http://u:pw@gpu:8000:llama");
  EXPECT_EQ(no_path.path, "http://u:pw@gpu:8000");
  EXPECT_EQ(no_path.name, "llama");

  // A base URL with credentials but no model name is refused rather than kept as the name,
  // and the message does not show the password.
  for (const std::string text : {"openai/https://user:s3cret@api.example.com/v1",
                                 "azure-openai/https://k:s3cret@r.example.com/x"}) {
    const std::string message = error_of([&] { ModelId::from_string(text); });
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
    EXPECT_NE(message.find("Expected 'base-url:name'."), std::string::npos) << message;
  }
}

TEST(ModelId, JsonRecord) {
  const Json j = Json::parse(R"({"provider": "datasaur", "path": "https://d.example/1"})");
  const ModelId id = j.get<ModelId>();
  EXPECT_EQ(id.provider, ModelProvider::DATASAUR);
  EXPECT_EQ(id.to_string(), "datasaur/https://d.example/1");
  EXPECT_EQ(Json(id).dump(), R"({"provider":"datasaur","name":null,"path":"https://d.example/1"})");
  EXPECT_THROW(Json::parse(R"({"provider": "OpenAI"})").get<ModelId>(), qorv_core::ValueError);
  EXPECT_THROW(Json::parse(R"({"name": "x"})").get<ModelId>(), qorv_core::ValueError);
}

// The published pattern under Python `re` semantics (Unicode \s and \d, "$" before a final
// line feed), against Python's own answers.
TEST(ModelId, UrlNamePatternMatchesPython) {
  const utils::PyRegex re{URL_NAME_REGEX_PATTERN};
  for (const auto& row : load("url_name_regex.json")) {
    const std::string text = row["text"];
    SCOPED_TRACE(text);
    const auto m = re.match(text);
    if (row["groups"].is_null()) {
      EXPECT_FALSE(m.has_value());
      continue;
    }
    ASSERT_TRUE(m.has_value());
    for (std::size_t g = 0; g < row["groups"].size(); ++g) {
      EXPECT_EQ((*m)[g].value_or("<none>"), row["groups"][g].get<std::string>());
    }
    // The parser's extended pattern agrees wherever there are no credentials.
    const auto [path, name] = ModelId::_parse_path(text, true, true);
    EXPECT_EQ(path, (*m)[1]);
    EXPECT_EQ(name, *(*m)[2]);
  }
}

}  // namespace model_id_test
}  // namespace qorv_inference::schema
