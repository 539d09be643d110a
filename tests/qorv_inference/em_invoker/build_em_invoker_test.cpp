// build_em_invoker: every provider row builds its class with the id's parts routed, refuses
// what the class does not take, and its log line never shows a secret.
#include "qorv_inference/em_invoker/build_em_invoker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/em_invoker/openai_em_invoker.hpp"
#include "qorv_inference/schema/model_id.hpp"
#include "qorv_inference/utils/langchain.hpp"
#include "qorv_inference/utils/langchain_embeddings.hpp"
#include "tests/testing/scoped_env.hpp"

namespace build_em_invoker_test {

using qorv_core::Json;
using qorv_core::Kwargs;
using qorv_core::Value;
using qorv_inference::em_invoker::BaseEMInvoker;
using qorv_inference::em_invoker::build_em_invoker;
using qorv_inference::em_invoker::PROVIDER_TO_EM_INVOKER_MAP;
using qorv_inference::schema::ModelId;
using qorv_inference::schema::ModelProvider;

// The name has to match the logger the builder writes to. With a different name build_lines would
// return nothing: the tests that expect one line would fail, and the one that expects no line
// would pass without proving anything.
constexpr std::string_view LOGGER = "qorv_inference.utils.build_invoker";

// The capture has to exist before build() is called, since the builder writes its line during that
// call. Each test therefore constructs its LogCapture first and reads it afterwards.
std::vector<std::string> build_lines(const qorv_core::LogCapture& logs) {
  return logs.texts(LOGGER, qorv_core::LogLevel::INFO);
}

// How a build ended: the class built, or the error's class and text.
struct Outcome {
  // Stays empty when the build threw, so the tests compare it with "" to show that nothing was
  // built.
  std::string built;
  std::string error_class;
  std::string error;
  // Null after a failed build. A test has to assert on it before looking inside the invoker.
  std::shared_ptr<BaseEMInvoker> invoker;
};
// Turns a thrown error into plain data so that the tables can compare failures as text. Only
// qorv_core::Exception is caught. An exception of another family leaves this function and fails
// the running test.
Outcome build(const qorv_inference::utils::ModelIdArg& id, const Value& credentials = {},
              const std::optional<Kwargs>& config = std::nullopt) {
  Outcome out;
  try {
    // If this throws, neither `invoker` nor `built` has been set, so an Outcome never holds both
    // an invoker and an error.
    out.invoker = build_em_invoker(id, credentials, config);
    out.built = out.invoker->class_name();
  } catch (const qorv_core::Exception& e) {
    out.error_class = e.class_name();
    out.error = e.what();
  }
  return out;
}

// Collects the provider names in iteration order, so a missing row, an extra row and a changed
// order each fail. The refusal text further down lists the valid providers in the same order, one
// per line.
TEST(BuildEMInvoker, TheTableHoldsTheTwelveProvidersInOrder) {
  std::vector<std::string> providers;
  for (const auto& [provider, cls] : PROVIDER_TO_EM_INVOKER_MAP()) {
    providers.push_back(qorv_inference::schema::to_string(provider));
  }
  EXPECT_EQ(providers, (std::vector<std::string>{"azure-openai", "bedrock", "cohere", "google",
                                                 "huggingface", "jina", "langchain", "openai",
                                                 "snowflake", "twelvelabs", "vllm", "voyage"}));
  qorv_core::LogCapture logs;
  // The id parses and the credential is present, so the refusal comes from the provider having no
  // row in the table. The empty list at the end shows that this happens before the builder logs
  // its line.
  const Outcome anthropic = build("anthropic/claude-sonnet-4-5", Value(qorv_core::Secret("k")));
  EXPECT_EQ(anthropic.error_class, "ValueError");
  EXPECT_EQ(anthropic.error,
            "Invalid model provider: 'anthropic'.\nValid providers include:\n- 'azure-openai'\n- "
            "'bedrock'\n- 'cohere'\n- 'google'\n- 'huggingface'\n- 'jina'\n- 'langchain'\n- "
            "'openai'\n- 'snowflake'\n- 'twelvelabs'\n- 'vllm'\n- 'voyage'");
  EXPECT_TRUE(build_lines(logs).empty());
}

TEST(BuildEMInvoker, EachRowRoutesTheIdToItsClass) {
  struct Case {
    std::string id;
    Value credentials;
    std::optional<Kwargs> config;
    // The class the log line names and that is built.
    std::string class_name;
    // The config part of the log line, written as a Python dict. Caller config comes before the
    // parts taken from the id, and the credentials are absent from it, even when they were given
    // as a mapping.
    std::string logged;
    // Empty: built; else the class's construction error.
    std::string error_class{};
  };
  const Value key(qorv_core::Secret("sk-cred"));
  // Some rows carry an extra rule. The openai row passes model_name "replaced", and the id's own
  // name still wins. The snowflake row has its whole connection_config masked, including the
  // harmless account. The bedrock row gives its credential as a mapping, because a bare key would
  // arrive as `api_key`, which that class refuses.
  const std::vector<Case> cases = {
      {"azure-openai/https://my-resource.openai.azure.com/openai/v1:my-deployment", key,
       std::nullopt, "AzureOpenAIEMInvoker",
       "{'azure_endpoint': 'https://my-resource.openai.azure.com/openai/v1', 'azure_deployment': "
       "'my-deployment'}"},
      {"bedrock/cohere.embed-english-v3", Value(Json{{"access_key_id", "AKIAEXAMPLE"}}),
       std::nullopt, "BedrockEMInvoker", "{'model_name': 'cohere.embed-english-v3'}"},
      {"cohere/embed-v4.0", key, std::nullopt, "CohereEMInvoker", "{'model_name': 'embed-v4.0'}"},
      {"cohere/https://cohere.example.com/v2:embed-v4.0", key, std::nullopt, "CohereEMInvoker",
       "{'base_url': 'https://cohere.example.com/v2', 'model_name': 'embed-v4.0'}"},
      {"google/text-embedding-004", key, std::nullopt, "GoogleEMInvoker",
       "{'model_name': 'text-embedding-004'}"},
      {"huggingface/sentence-transformers/all-MiniLM-L6-v2", key, std::nullopt,
       "HuggingFaceEMInvoker", "{'model_name': 'sentence-transformers/all-MiniLM-L6-v2'}"},
      {"jina/jina-embeddings-v2-large", key, std::nullopt, "JinaEMInvoker",
       "{'model_name': 'jina-embeddings-v2-large'}"},
      {"langchain/langchain_openai.OpenAIEmbeddings:text-embedding-3-small",
       Value(Json{{"api_key", "sk-mapped"}}), Kwargs{{"model_kwargs", Json{{"dimensions", 8}}}},
       "LangChainEMInvoker",
       "{'model_kwargs': {'dimensions': 8}, 'model_class_path': "
       "'langchain_openai.OpenAIEmbeddings', 'model_name': 'text-embedding-3-small'}",
       // No embeddings class is registered under that path here.
       "ImportError"},
      {"openai/text-embedding-3-small", key, Kwargs{{"model_name", "replaced"}}, "OpenAIEMInvoker",
       "{'model_name': 'text-embedding-3-small'}"},
      {"openai/http://127.0.0.1:9/v1:text-embedding-3-small", key, std::nullopt, "OpenAIEMInvoker",
       "{'base_url': 'http://127.0.0.1:9/v1', 'model_name': 'text-embedding-3-small'}"},
      {"snowflake/snowflake-arctic-embed-m-v1.5",
       {},
       Kwargs{{"connection_config", Json{{"account", "acme"}, {"pwd", "top-secret"}}}},
       "SnowflakeEMInvoker",
       "{'connection_config': '**********', 'model_name': 'snowflake-arctic-embed-m-v1.5'}"},
      {"twelvelabs/Marengo-retrieval-2.7", key, std::nullopt, "TwelveLabsEMInvoker",
       "{'model_name': 'Marengo-retrieval-2.7'}"},
      {"vllm/http://127.0.0.1:8000/v1:my-model-name",
       {},
       std::nullopt,
       "VLLMEMInvoker",
       "{'base_url': 'http://127.0.0.1:8000/v1', 'model_name': 'my-model-name'}"},
      {"voyage/voyage-3.5-lite", key, std::nullopt, "VoyageEMInvoker",
       "{'model_name': 'voyage-3.5-lite'}"},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps earlier lines out, so the comparison below demands exactly
    // one line per build.
    qorv_core::LogCapture logs;
    const Outcome out = build(c.id, c.credentials, c.config);
    // Checked before the outcome because it holds for failing rows too: the langchain row ends in
    // ImportError and has still logged its line, so logging comes before construction.
    EXPECT_EQ(build_lines(logs),
              (std::vector<std::string>{"Building '" + c.class_name +
                                        "' with the following config:\n" + c.logged}))
        << c.id;
    if (c.error_class.empty()) {
      EXPECT_EQ(out.built, c.class_name) << c.id << ": " << out.error;
    } else {
      EXPECT_EQ(out.error_class, c.error_class) << c.id << ": " << out.error;
    }
  }
}

TEST(BuildEMInvoker, WhatTheInvokerIsBuiltWith) {
  // Keeps a key from the surrounding shell out of this test. The key for the openai build is the
  // credential passed in the call.
  qorv_testing::ScopedEnv env("OPENAI_API_KEY", "");
  const Outcome openai = build("openai/http://127.0.0.1:9/v1:text-embedding-3-small",
                               Value(qorv_core::Secret("sk-cred")));
  // ASSERT rather than EXPECT, since the lines below dereference the pointer, which is null after
  // a failed build.
  ASSERT_TRUE(openai.invoker) << openai.error;
  EXPECT_EQ(openai.invoker->model_name(), "text-embedding-3-small");
  // The cast gives access to client_kwargs() and also proves the concrete type, which class_name()
  // only reports as text.
  const auto* typed =
      dynamic_cast<const qorv_inference::em_invoker::OpenAIEMInvoker*>(openai.invoker.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->client_kwargs()["base_url"], "http://127.0.0.1:9/v1");

  // Passes a ModelId parsed beforehand instead of a string, so both forms of the id argument are
  // exercised in this test.
  const Outcome hf =
      build(ModelId::from_string("huggingface/sentence-transformers/all-MiniLM-L6-v2"),
            Value(qorv_core::Secret("hf-key")));
  ASSERT_TRUE(hf.invoker) << hf.error;
  EXPECT_EQ(hf.invoker->model_name(), "sentence-transformers/all-MiniLM-L6-v2");

  // An Azure id names a deployment, and that deployment is what model_name() reports, without the
  // endpoint before it.
  const Outcome azure =
      build("azure-openai/https://my-resource.openai.azure.com/openai/v1:my-deployment",
            Value(qorv_core::Secret("az-key")));
  ASSERT_TRUE(azure.invoker) << azure.error;
  EXPECT_EQ(azure.invoker->model_name(), "my-deployment");

  // A text ending in ".json" is Google's service-account file: the class goes to read it.
  const Outcome google = build("google/text-embedding-004", Value(Json("/no/such/sa.json")));
  // The path does not exist, so the build has to fail. Finding the path in the error shows that
  // the string was treated as a file to open and not as an API key.
  EXPECT_EQ(google.built, "");
  EXPECT_NE(google.error.find("/no/such/sa.json"), std::string::npos) << google.error;

  // Without this override, a key set in the shell running the tests could let the next build
  // succeed, and the expected ValueError would not come.
  qorv_testing::ScopedEnv tl("TWELVELABS_API_KEY", "");
  const Outcome twelvelabs = build("twelvelabs/Marengo-retrieval-2.7");
  EXPECT_EQ(twelvelabs.error_class, "ValueError");
  EXPECT_EQ(twelvelabs.error,
            "If `api_key` is not provided, the `TWELVELABS_API_KEY` environment variable must be "
            "set.");
}

// A registered LangChain embeddings class, built with what the builder routed.
class RecordedEmbeddings : public qorv_inference::utils::LangChainEmbeddings {
 public:
  Json model_dump() const override { return {{"model", "text-embedding-3-small"}}; }
  // Differs from the path the test registers, "langchain_openai.OpenAIEmbeddings". The id has to
  // match the registered path, not this value.
  std::string module_path() const override { return "langchain_openai.embeddings"; }
  std::string class_name() const override { return "OpenAIEmbeddings"; }
  // Returns one single-element vector per text, so three texts give three vectors. The test below
  // only builds the invoker and does not embed anything.
  qorv_core::Task<std::vector<Vector>> aembed_documents(std::vector<std::string> texts,
                                                        Json) override {
    co_return std::vector<Vector>(texts.size(), Vector{1.0});
  }
};

TEST(BuildEMInvoker, TheLangChainRowBuildsTheRegisteredClassWithMergedArguments) {
  // Declared before the registration because the factory writes to it by reference. It has to
  // outlive the time the factory stays registered.
  Json received;
  qorv_inference::utils::register_langchain_model("langchain_openai.OpenAIEmbeddings",
                                                  [&received](const Kwargs& kwargs) {
                                                    received = kwargs.to_json();
                                                    return std::make_shared<RecordedEmbeddings>();
                                                  });
  const Outcome out = build("langchain/langchain_openai.OpenAIEmbeddings:text-embedding-3-small",
                            Value(Json{{"api_key", "sk-mapped"}}),
                            Kwargs{{"model_kwargs", Json{{"dimensions", 8}}}});
  // Has to come before the ASSERT, which returns from the test when it fails. A factory left
  // behind would keep a reference to the dead `received`, and the langchain row of
  // EachRowRoutesTheIdToItsClass, which expects ImportError for this same path, would find a
  // class.
  qorv_inference::utils::unregister_langchain_model("langchain_openai.OpenAIEmbeddings");
  ASSERT_EQ(out.built, "LangChainEMInvoker") << out.error;
  // Three sources meet in one flat argument list: the id's model name arrives as `model`, the
  // entries of model_kwargs are lifted to the top level, and the credential mapping supplies
  // `api_key`.
  EXPECT_EQ(received["model"], "text-embedding-3-small");
  EXPECT_EQ(received["dimensions"], 8);
  EXPECT_EQ(received["api_key"], "sk-mapped");
}

TEST(BuildEMInvoker, WhatAClassDoesNotTakeIsRefused) {
  struct Case {
    std::string id;
    Value credentials;
    std::optional<Kwargs> config;
    std::string error_class;
    // Left empty where only the error class matters, as in the azure-openai row.
    std::string error;
  };
  const Value key(qorv_core::Secret("sk-cred"));
  // Enough for the snowflake class to accept its config, so the rows that use it fail only because
  // of the base_url or the api_key.
  const Kwargs connection{{"connection_config", Json{{"account", "acme"}}}};
  // A bare Secret is routed as `api_key`, so a class without that parameter refuses it by name.
  // The URL in a snowflake id becomes `base_url` and is refused the same way. The vllm row shows
  // the opposite case: an id without a URL leaves a required argument unfilled.
  const std::vector<Case> cases = {
      {"vllm/my-model",
       {},
       std::nullopt,
       "TypeError",
       "VLLMEMInvoker.__init__() missing required argument: 'base_url'"},
      {"snowflake/https://acme.snowflakecomputing.com:snowflake-arctic-embed-m-v1.5",
       {},
       connection,
       "TypeError",
       "SnowflakeEMInvoker.__init__() got an unexpected keyword argument 'base_url'"},
      {"snowflake/snowflake-arctic-embed-m-v1.5",
       {},
       std::nullopt,
       "TypeError",
       "SnowflakeEMInvoker.__init__() missing required argument: 'connection_config'"},
      {"snowflake/snowflake-arctic-embed-m-v1.5", key, connection, "TypeError",
       "SnowflakeEMInvoker.__init__() got an unexpected keyword argument 'api_key'"},
      {"bedrock/cohere.embed-english-v3", key, std::nullopt, "TypeError",
       "BedrockEMInvoker.__init__() got an unexpected keyword argument 'api_key'"},
      {"langchain/langchain_openai.OpenAIEmbeddings:text-embedding-3-small", key, std::nullopt,
       "TypeError", "LangChainEMInvoker.__init__() got an unexpected keyword argument 'api_key'"},
      {"openai/text-embedding-3-small", key, Kwargs{{"region_name", "us-east-1"}}, "TypeError",
       "OpenAIEMInvoker.__init__() got an unexpected keyword argument 'region_name'"},
      {"azure-openai/my-deployment", key, std::nullopt, "ValueError", ""},
  };
  for (const auto& c : cases) {
    const Outcome out = build(c.id, c.credentials, c.config);
    EXPECT_EQ(out.built, "") << c.id;
    EXPECT_EQ(out.error_class, c.error_class) << c.id << ": " << out.error;
    if (!c.error.empty()) {
      EXPECT_EQ(out.error, c.error) << c.id;
    }
  }
}

// Every row's log line, given secrets in each place a caller might put them.
TEST(BuildEMInvoker, TheLogLineShowsNoSecretOnAnyRow) {
  // One marker for each place a secret can sit: the credential argument, a top-level api_key, a
  // token nested in model_kwargs, the connection password and an authorization header.
  const std::vector<std::string> secrets = {"sk-cred", "sk-config", "sk-nested", "top-secret",
                                            "Bearer hdr"};
  for (const auto& [provider, cls] : PROVIDER_TO_EM_INVOKER_MAP()) {
    const std::string value = qorv_inference::schema::to_string(provider);
    // "/m" is enough for most rows. The three below need a URL or a class path in the id, and both
    // URLs carry a user and password, so the id itself becomes another place for a secret to leak
    // from.
    std::string id = value + "/m";
    if (provider == ModelProvider::AZURE_OPENAI) id = value + "/https://user:pw@h.example.com:m";
    if (provider == ModelProvider::LANGCHAIN) id = value + "/pkg.Embeddings:m";
    if (provider == ModelProvider::VLLM) id = value + "/http://u:pw@127.0.0.1:8000/v1:m";
    Kwargs config{{"api_key", Json("sk-config")},
                  {"client_config", Json::object()},
                  {"model_kwargs", Json{{"default_headers", Json{{"Authorization", "Bearer hdr"}}},
                                        {"auth", Json{{"token", "sk-nested"}}}}},
                  {"connection_config", Json{{"account", "acme"}, {"pwd", "top-secret"}}}};
    qorv_core::LogCapture logs;
    // The outcome is dropped on purpose. A row may refuse this mixed config, as snowflake does
    // with api_key, but its line is logged before the class is constructed, so there is still a
    // line to check.
    build(id, Value(qorv_core::Secret("sk-cred")), config);
    const auto lines = build_lines(logs);
    // Stops here on an empty list, because front() below needs an element.
    ASSERT_EQ(lines.size(), 1u) << value;
    const std::string& line = lines.front();
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(line.rfind("Building '" + cls.name + "' with the following config:\n", 0), 0u)
        << line;
    for (const auto& secret : secrets) {
      EXPECT_EQ(line.find(secret), std::string::npos) << value << ": " << line;
    }
    // In both URLs the password stands directly before the "@", so this text would appear if the
    // user part were logged unmasked.
    EXPECT_EQ(line.find("pw@"), std::string::npos) << value << ": " << line;
    // Shows that the config did reach the line and was masked. Without it, a line that left the
    // config out would pass the searches above.
    EXPECT_NE(line.find("'connection_config': '**********'"), std::string::npos) << line;
  }
}

}  // namespace build_em_invoker_test
