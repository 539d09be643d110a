#include "qorv_inference/utils/build_invoker.hpp"

#include <gtest/gtest.h>

#include "qorv_core/logging.hpp"

namespace qorv_inference::utils {
namespace {

using qorv_core::Json;
using qorv_core::Kwargs;
using qorv_core::Secret;
using qorv_core::Value;
using schema::ModelProvider;

// A test provider: records the keyword arguments it was built with.
struct RecordingInvoker {
  Kwargs kwargs;
};

// A provider with a real parameter table, for the wrong-argument errors.
struct TypedInvoker {
  struct Options {
    std::optional<std::string> model_name;
    std::optional<std::string> base_url;
  };
  Options options;
};

ProviderToInvokerMap<RecordingInvoker> recording_table(std::initializer_list<ModelProvider> ps) {
  ProviderToInvokerMap<RecordingInvoker> t;
  for (auto p : ps) {
    t.emplace_back(p, InvokerClass<RecordingInvoker>{"RecordingInvoker", [](const Kwargs& kw) {
                                                       return std::make_shared<RecordingInvoker>(
                                                           RecordingInvoker{kw});
                                                     }});
  }
  return t;
}

const auto kAll =
    recording_table({ModelProvider::OPENAI, ModelProvider::AZURE_OPENAI, ModelProvider::LANGCHAIN,
                     ModelProvider::DATASAUR, ModelProvider::LITELLM, ModelProvider::GOOGLE,
                     ModelProvider::BEDROCK, ModelProvider::PORTKEY, ModelProvider::ANTHROPIC});

std::string show(const Kwargs& kw) {
  Json out = Json::object();
  for (const auto& [name, value] : kw) {
    if (auto s = value.object<const Secret>()) {
      out[name] = "secret:" + s->reveal();
    } else {
      out[name] = value.json();
    }
  }
  return out.dump();
}

TEST(BuildInvoker, RoutesIdAndCredentialsByProvider) {
  struct Case {
    schema::ModelId id;
    Value credentials;
    std::optional<Kwargs> config;
    const char* want;
  };
  const std::vector<Case> cases = {
      {{ModelProvider::OPENAI, "gpt-4.1", std::nullopt},
       Value(),
       std::nullopt,
       R"({"model_name":"gpt-4.1"})"},
      {{ModelProvider::OPENAI, "m", "http://localhost:8000/v1"},
       Value("sk"),
       std::nullopt,
       R"({"base_url":"http://localhost:8000/v1","model_name":"m","api_key":"secret:sk"})"},
      {{ModelProvider::AZURE_OPENAI, "dep", "https://x.openai.azure.com"},
       Value(),
       std::nullopt,
       R"({"azure_endpoint":"https://x.openai.azure.com","azure_deployment":"dep"})"},
      {{ModelProvider::LITELLM, "openai/gpt", std::nullopt},
       Value(),
       std::nullopt,
       R"({"model_id":"openai/gpt"})"},
      {{ModelProvider::DATASAUR, std::nullopt, "https://deployment.datasaur.ai/api/x"},
       Value("jwe-secret"),
       std::nullopt,
       R"({"base_url":"https://deployment.datasaur.ai/api/x","jwe_secret_or_config":"secret:jwe-secret"})"},
      {{ModelProvider::DATASAUR, std::nullopt, "p"},
       Value(std::string(DATASAUR_API_KEY_PREFIX) + "k"),
       std::nullopt,
       R"({"base_url":"p","api_key":"secret:dsr_k"})"},
      {{ModelProvider::DATASAUR, std::nullopt, "p"},
       Value(Json{{"kty", "oct"}}),
       std::nullopt,
       R"({"base_url":"p","jwe_secret_or_config":{"kty":"oct"}})"},
      {{ModelProvider::GOOGLE, "gemini", std::nullopt},
       Value("sa.json"),
       std::nullopt,
       R"({"model_name":"gemini","credentials_path":"sa.json"})"},
      {{ModelProvider::GOOGLE, "gemini", std::nullopt},
       Value("SA.JSON"),
       std::nullopt,
       R"({"model_name":"gemini","api_key":"secret:SA.JSON"})"},
      {{ModelProvider::GOOGLE, "gemini", std::nullopt},
       Value(Json{{"type", "service_account"}}),
       std::nullopt,
       R"({"model_name":"gemini","credentials_info":{"type":"service_account"}})"},
      {{ModelProvider::BEDROCK, "m", std::nullopt},
       Value(Json{{"access_key_id", "AK"}}),
       Kwargs{{"secret_access_key", "old"}},
       R"({"secret_access_key":null,"model_name":"m","access_key_id":"AK"})"},
      {{ModelProvider::PORTKEY, "m", std::nullopt},
       Value(Json{{"portkey_api_key", "pk"}, {"provider", "openai"}, {"junk", 1}}),
       std::nullopt,
       R"({"model_name":"m","portkey_api_key":"secret:pk","provider":"openai"})"},
      {{ModelProvider::ANTHROPIC, "claude", std::nullopt},
       Value(Json::array({1})),
       Kwargs{{"model_name", "replaced"}, {"api_key", "from-config"}},
       R"({"model_name":"claude","api_key":"from-config"})"},
      {{ModelProvider::ANTHROPIC, "claude", std::nullopt},
       Value("sk-new"),
       Kwargs{{"api_key", "from-config"}},
       R"({"api_key":"secret:sk-new","model_name":"claude"})"},
      {{ModelProvider::ANTHROPIC, "claude", std::nullopt},
       Value(5),
       std::nullopt,
       R"({"model_name":"claude"})"},
  };
  for (const auto& c : cases) {
    const auto inv = build_invoker<RecordingInvoker>(c.id, c.credentials, c.config, kAll);
    EXPECT_EQ(show(inv->kwargs), c.want) << c.id.to_string();
  }
}

TEST(BuildInvoker, LangChainCredentialsMergeIntoACopyOfModelKwargs) {
  const std::optional<Kwargs> config = Kwargs{{"model_kwargs", Json{{"temperature", 0}, {"a", 1}}}};
  const auto inv =
      build_invoker<RecordingInvoker>("langchain/langchain_openai.ChatOpenAI:gpt-4.1",
                                      Value(Json{{"a", 2}, {"api_key", "k"}}), config, kAll);
  EXPECT_EQ(
      show(inv->kwargs),
      R"({"model_kwargs":{"temperature":0,"a":2,"api_key":"k"},"model_class_path":"langchain_openai.ChatOpenAI","model_name":"gpt-4.1"})");
  EXPECT_EQ(config->at("model_kwargs").json(), (Json{{"temperature", 0}, {"a", 1}}));
}

TEST(BuildInvoker, UnknownProviderListsTheTable) {
  const auto table = recording_table({ModelProvider::OPENAI, ModelProvider::COHERE});
  try {
    build_invoker<RecordingInvoker>("anthropic/claude", Value(), std::nullopt, table);
    FAIL();
  } catch (const qorv_core::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Invalid model provider: 'anthropic'.\nValid providers include:\n- 'openai'\n- "
                 "'cohere'");
  }
}

TEST(BuildInvoker, ConstructorArgumentErrorsPassThrough) {
  static const std::vector<qorv_core::Param<TypedInvoker::Options>> params = {
      qorv_core::param("model_name", &TypedInvoker::Options::model_name),
      qorv_core::param("base_url", &TypedInvoker::Options::base_url)};
  ProviderToInvokerMap<TypedInvoker> table = {
      {ModelProvider::OPENAI, {"TypedInvoker", [](const Kwargs& kw) {
                                 return std::make_shared<TypedInvoker>(TypedInvoker{
                                     qorv_core::bind_kwargs("TypedInvoker", kw, params)});
                               }}}};
  EXPECT_EQ(
      build_invoker<TypedInvoker>("openai/gpt", Value(), std::nullopt, table)->options.model_name,
      "gpt");
  try {
    build_invoker<TypedInvoker>("openai/gpt", Value("sk"), std::nullopt, table);
    FAIL();
  } catch (const qorv_core::TypeError& e) {
    EXPECT_STREQ(e.what(), "TypedInvoker() got an unexpected keyword argument 'api_key'");
  }
}

TEST(BuildInvoker, LogLineMasksCredentialsAtAnyDepthAndRedactsUrls) {
  qorv_core::LogCapture capture;
  const Kwargs config = {
      {"api_key", "sk-config-secret"},
      {"client_config", Json{{"headers", {{"x", "client-secret"}}}}},
      {"default_hyperparameters", Json{{"temperature", 0.2}}},
      {"extra_headers", Json{{"Authorization", "Bearer hdr-secret"}, {"X-Trace", "t"}}},
      {"nested", Json{{"deep", {{"refresh_token", "tok-secret"}, {"db_password", "pw-secret"}}}}},
      {"AWS_Credential_blob", "cred-secret"},
      {"webhook", "https://user:url-secret@hooks.example.com/path?sig=query-secret"},
  };
  build_invoker<RecordingInvoker>("openai/gpt-4.1", Value("sk-credential-secret"), config, kAll);
  const auto lines = capture.texts("qorv_inference.utils.build_invoker", qorv_core::LogLevel::INFO);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_TRUE(line.starts_with("Building 'RecordingInvoker' with the following config:\n{"));
  for (const char* secret :
       {"sk-config-secret", "client-secret", "hdr-secret", "tok-secret", "pw-secret", "cred-secret",
        "url-secret", "query-secret", "sk-credential-secret"}) {
    EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
  }
  EXPECT_NE(line.find("'temperature': 0.2"), std::string::npos) << line;
  EXPECT_NE(line.find("'X-Trace': 't'"), std::string::npos) << line;
  EXPECT_NE(line.find("hooks.example.com"), std::string::npos) << line;
  EXPECT_NE(line.find("'model_name': 'gpt-4.1'"), std::string::npos) << line;
}

}  // namespace
}  // namespace qorv_inference::utils
