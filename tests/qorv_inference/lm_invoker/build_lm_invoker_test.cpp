#include "qorv_inference/lm_invoker/build_lm_invoker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/lm_invoker/anthropic_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/datasaur_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/langchain_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/portkey_lm_invoker.hpp"
#include "qorv_inference/schema/model_id.hpp"
#include "qorv_inference/utils/langchain.hpp"
#include "qorv_inference/utils/langchain_chat_model.hpp"
#include "tests/testing/scoped_env.hpp"

namespace build_lm_invoker_test {
namespace {

using qorv_core::Json;
using qorv_core::Kwargs;
using qorv_core::Value;
using qorv_inference::lm_invoker::BaseLMInvoker;
using qorv_inference::lm_invoker::build_lm_invoker;
using qorv_inference::lm_invoker::OpenAIChatCompletionsLMInvoker;
using qorv_inference::lm_invoker::PROVIDER_TO_LM_INVOKER_MAP;
using qorv_inference::schema::ModelId;
using qorv_inference::schema::ModelProvider;
using qorv_testing::ScopedEnv;
using ::testing::HasSubstr;

template <typename E, typename F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "no error of the expected class";
  return "";
}

const Json& client_kwargs_of(const std::shared_ptr<BaseLMInvoker>& invoker) {
  const auto* cc = dynamic_cast<const OpenAIChatCompletionsLMInvoker*>(invoker.get());
  EXPECT_NE(cc, nullptr);
  return cc->client_kwargs();
}

// The same key as `key` gives the same connection identity, whatever path it came by.
Json identity_for_key(const std::string& base_url, const std::string& key) {
  OpenAIChatCompletionsLMInvoker::Options o;
  o.model_name = "m";
  o.base_url = base_url;
  o.api_key = qorv_core::Secret(key);
  return OpenAIChatCompletionsLMInvoker(std::move(o)).client_kwargs();
}

TEST(BuildLMInvoker, EachRowBuildsItsClassWithTheIdRouted) {
  struct Case {
    std::string id;
    std::string class_name;
    std::optional<std::string> model_name;
  };
  const std::vector<Case> cases = {
      {"anthropic/claude-sonnet-4-5", "AnthropicLMInvoker", "claude-sonnet-4-5"},
      {"azure-openai/https://example.openai.azure.com/openai/v1:my-deployment",
       "AzureOpenAILMInvoker", std::nullopt},
      {"deepseek/deepseek-chat", "DeepSeekLMInvoker", "deepseek-chat"},
      {"google/gemini-2.5-flash", "GoogleLMInvoker", "gemini-2.5-flash"},
      {"litellm/openai/gpt-4.1-mini", "LiteLLMLMInvoker", std::nullopt},
      {"openai/gpt-4.1-mini", "OpenAILMInvoker", "gpt-4.1-mini"},
      {"openai-chat-completions/http://127.0.0.1:9/v1:llama3.2:1b",
       "OpenAIChatCompletionsLMInvoker", "llama3.2:1b"},
      {"openrouter/openai/gpt-4.1-mini", "OpenRouterLMInvoker", "openai/gpt-4.1-mini"},
      {"sea-lion/aisingapore/Gemma-SEA-LION-v4-27B-IT", "SeaLionLMInvoker",
       "aisingapore/Gemma-SEA-LION-v4-27B-IT"},
      {"snowflake/https://account.snowflakecomputing.com/api/v2/cortex/v1:llama3.1-8b",
       "SnowflakeLMInvoker", "llama3.1-8b"},
  };
  ScopedEnv openai("OPENAI_API_KEY", "sk-env");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::optional<Kwargs> config;
    if (c.class_name == "LiteLLMLMInvoker") {
      config = Kwargs{{"base_url", Json("http://127.0.0.1:4000")}};
    }
    const auto invoker = build_lm_invoker(c.id, Value(Json("sk-test")), config);
    EXPECT_EQ(invoker->class_name(), c.class_name);
    if (c.model_name) {
      EXPECT_EQ(invoker->model_name(), c.model_name);
    }
    // The record form gives the same invoker as the text form.
    const auto from_record =
        build_lm_invoker(ModelId::from_string(c.id), Value(Json("sk-test")), config);
    EXPECT_EQ(from_record->class_name(), c.class_name);
    EXPECT_EQ(from_record->model_id(), invoker->model_id());
  }
  // The explicit provider takes its endpoint from the id and reads no compatible variable.
  const auto local = build_lm_invoker("openai-chat-completions/http://127.0.0.1:9/v1:llama3.2",
                                      Value(Json("sk-test")));
  EXPECT_EQ(client_kwargs_of(local)["base_url"], "http://127.0.0.1:9/v1");
}

TEST(BuildLMInvoker, BedrockTakesItsKeyPairFromAMappingAndItsRegionFromTheConfiguration) {
  const auto invoker = build_lm_invoker(
      "bedrock/anthropic.claude-3-5-haiku-20241022-v1:0",
      Value(Json{{"access_key_id", "AKIDEXAMPLE"}, {"secret_access_key", "secret"}}),
      Kwargs{{"region_name", Json("eu-west-1")}});
  EXPECT_EQ(invoker->class_name(), "BedrockLMInvoker");
  EXPECT_EQ(invoker->model_name(), "anthropic.claude-3-5-haiku-20241022-v1:0");
  // Text credentials become `api_key`, which the class does not take.
  EXPECT_THAT(
      message_of<qorv_core::TypeError>([] {
        build_lm_invoker("bedrock/anthropic.claude-3-5-haiku-20241022-v1:0", Value(Json("key")));
      }),
      HasSubstr("BedrockLMInvoker.__init__() got an unexpected keyword argument 'api_key'"));
}

TEST(BuildLMInvoker, CompatibleProvidersTakeTheTableEndpointAndTheirVariable) {
  for (const auto& row :
       qorv_inference::lm_invoker::OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG) {
    const std::string variable(row.api_key_env);
    const std::string base_url(row.base_url);
    SCOPED_TRACE(variable);
    ScopedEnv key(variable.c_str(), "key-from-env");
    const std::string id = std::string(to_string(row.provider)) + "/org/some-model";
    Kwargs config{{"base_url", Json("http://127.0.0.1:9/v1")}};
    const auto invoker = build_lm_invoker(id, {}, config);
    EXPECT_EQ(invoker->class_name(), "OpenAIChatCompletionsLMInvoker");
    EXPECT_EQ(invoker->model_name(), "org/some-model");
    EXPECT_EQ(client_kwargs_of(invoker), identity_for_key(base_url, "key-from-env"));
    // The caller's mapping keeps its own entry.
    EXPECT_EQ(config.at("base_url").json(), "http://127.0.0.1:9/v1");
    // Given credentials win over the variable.
    EXPECT_EQ(client_kwargs_of(build_lm_invoker(id, Value(qorv_core::Secret("given")))),
              identity_for_key(base_url, "given"));
  }
}

TEST(BuildLMInvoker, CompatibleProviderWithoutAUsableKeyIsRefused) {
  const std::string message =
      "If credentials are not provided, the GROQ_API_KEY environment variable must be set.";
  const std::string id = "groq/llama-3.1-8b-instant";
  {
    ScopedEnv unset("GROQ_API_KEY", nullptr);
    EXPECT_EQ(message_of<qorv_core::ValueError>([&] { build_lm_invoker(id); }), message);
  }
  {
    ScopedEnv empty("GROQ_API_KEY", "");
    EXPECT_EQ(message_of<qorv_core::ValueError>([&] { build_lm_invoker(id); }), message);
  }
  // Given but empty: refused even though the variable holds a key, which is then not read.
  ScopedEnv set("GROQ_API_KEY", "key-from-env");
  qorv_core::LogCapture logs;
  EXPECT_EQ(message_of<qorv_core::ValueError>([&] { build_lm_invoker(id, Value(Json(""))); }),
            message);
  EXPECT_EQ(message_of<qorv_core::ValueError>(
                [&] { build_lm_invoker(id, Value(qorv_core::Secret(""))); }),
            message);
  // Nothing is built, so nothing is logged.
  EXPECT_FALSE(logs.contains("Building"));
}

// A setting the model id overrides is dropped with a warning naming both; an equal one, or
// none, says nothing.
TEST(BuildLMInvoker, ASettingTheModelIdOverridesIsDroppedWithAWarning) {
  const std::string id = "openai-chat-completions/http://127.0.0.1:9/v1:llama3.2";
  {
    qorv_core::LogCapture logs;
    Kwargs config;
    config.set("base_url", Json("http://other.example/v1"));
    build_lm_invoker(id, Value(Json("sk-test")), config);
    EXPECT_TRUE(logs.contains("The 'base_url' setting 'http://other.example/v1' is dropped: the "
                              "model id gives 'http://127.0.0.1:9/v1'."));
  }
  {
    qorv_core::LogCapture logs;
    Kwargs config;
    config.set("base_url", Json("http://127.0.0.1:9/v1"));
    build_lm_invoker(id, Value(Json("sk-test")), config);
    EXPECT_FALSE(logs.contains("is dropped"));
  }
}

TEST(BuildLMInvoker, TheTableListsItsProvidersInOrderInTheInvalidProviderError) {
  const auto& table = PROVIDER_TO_LM_INVOKER_MAP();
  std::string expected = "Invalid model provider: 'cohere'.\nValid providers include:";
  std::vector<ModelProvider> order;
  for (const auto& [provider, cls] : table) {
    expected += "\n- '" + std::string(to_string(provider)) + "'";
    order.push_back(provider);
  }
  EXPECT_EQ(message_of<qorv_core::ValueError>([] { build_lm_invoker("cohere/embed-v4.0"); }),
            expected);
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), ModelProvider::ALIBABA);
  EXPECT_EQ(order.back(), ModelProvider::ZAI);
  const auto at = [&](ModelProvider p) { return std::find(order.begin(), order.end(), p); };
  EXPECT_LT(at(ModelProvider::DEEPSEEK), at(ModelProvider::DEEPINFRA));
  // Eight rows reach the Chat Completions class.
  int chat_completions = 0;
  for (const auto& [provider, cls] : table) {
    if (cls.name == "OpenAIChatCompletionsLMInvoker") ++chat_completions;
  }
  EXPECT_EQ(chat_completions, 8);
}

TEST(BuildLMInvoker, ConfigurationReachesTheClassAndWrongArgumentsAreRefused) {
  Kwargs config{{"default_hyperparameters", Json{{"temperature", 0.5}}},
                {"thinking", Json(true)},
                {"retry_config", Json{{"max_retries", 2}, {"timeout", 12.0}}}};
  const auto invoker = build_lm_invoker("openai-chat-completions/http://127.0.0.1:9/v1:m",
                                        Value(Json("sk")), config);
  EXPECT_EQ(invoker->default_config, (Json{{"temperature", 0.5}}));
  EXPECT_TRUE(invoker->thinking.enabled);
  EXPECT_EQ(invoker->retry_config().max_retries, 2);
  EXPECT_EQ(invoker->retry_config().timeout, 12.0);

  EXPECT_EQ(message_of<qorv_core::TypeError>([] {
              build_lm_invoker("openai/gpt-4.1", Value(Json("sk")), Kwargs{{"bogus", Json(1)}});
            }),
            "OpenAILMInvoker.__init__() got an unexpected keyword argument 'bogus'");
  EXPECT_THAT(message_of<qorv_core::TypeError>([] {
                build_lm_invoker("openai/gpt-4.1", Value(Json("sk")),
                                 Kwargs{{"tools", Json("not a list")}});
              }),
              HasSubstr("'tools'"));
  // A class without OpenAI's deprecated options refuses them.
  EXPECT_THAT(message_of<qorv_core::TypeError>([] {
                build_lm_invoker("anthropic/claude-sonnet-4-5", Value(Json("sk")),
                                 Kwargs{{"image_generation", Json(true)}});
              }),
              HasSubstr("AnthropicLMInvoker.__init__() got an unexpected keyword argument"));
}

TEST(BuildLMInvoker, TheLoggedConfigurationShowsNoSecret) {
  ScopedEnv groq("GROQ_API_KEY", "gsk-hidden-env");
  struct Case {
    std::string id;
    Kwargs config;
  };
  const std::vector<Case> cases = {
      {"openai/gpt-4.1",
       Kwargs{{"model_kwargs", Json{{"default_headers", Json{{"X-Api-Key", "hidden-1"}}},
                                    {"organization", "org-visible"}}}}},
      {"anthropic/claude-sonnet-4-5",
       Kwargs{{"model_kwargs", Json{{"api_key", "hidden-1"},
                                    {"default_headers", Json{{"authorization", "hidden-2"}}}}}}},
      {"groq/llama-3.1-8b-instant",
       Kwargs{{"default_hyperparameters", Json{{"extra_body", Json{{"token", "hidden-1"}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    qorv_core::LogCapture logs;
    const bool groq_row = c.id.starts_with("groq/");
    (void)build_lm_invoker(c.id, groq_row ? Value() : Value(Json("sk-hidden-key")), c.config);
    const auto texts = logs.texts("qorv_inference.utils.build_invoker", qorv_core::LogLevel::INFO);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_THAT(texts[0], HasSubstr("Building '"));
    for (const char* secret : {"hidden-1", "hidden-2", "sk-hidden-key", "gsk-hidden-env"}) {
      EXPECT_THAT(texts[0], ::testing::Not(HasSubstr(secret)));
    }
  }
  // The rows of the credential mappings the other classes take, rendered as the builder logs.
  const std::vector<Kwargs> mappings = {
      Kwargs{{"portkey_api_key", Json("hidden-1")},
             {"provider_api_key", Json("hidden-2")},
             {"config", Json("pc-visible")}},
      Kwargs{{"access_key_id", Json("AKIA-visible")}, {"secret_access_key", Json("hidden-1")}},
      Kwargs{{"jwe_secret_or_config",
              Json{{"secret", "hidden-1"}, {"extra_claims", Json{{"password", "hidden-2"}}}}}},
      Kwargs{{"credentials_info", Json{{"private_key", "hidden-1"}}}},
  };
  for (const auto& kwargs : mappings) {
    const std::string text = qorv_inference::utils::detail::render_logged_config(kwargs);
    EXPECT_THAT(text, ::testing::Not(HasSubstr("hidden-1")));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("hidden-2")));
  }
}

// No header value is shown, whatever its name: a cookie or a vendor's own token header is
// as secret as Authorization. Neither the builder's log line nor the client's keyword
// arguments carry one (the latter keep a fingerprint, so clients still tell them apart).
TEST(BuildLMInvoker, NoDefaultHeaderValueIsShownWhateverItsName) {
  const Json headers = {
      {"Cookie", "session=hidden-1"}, {"X-Foo-Token", "hidden-2"}, {"X-Trace", "hidden-3"}};
  for (const std::string id : {"openai/gpt-4.1", "openai-chat-completions/gpt-4.1"}) {
    SCOPED_TRACE(id);
    qorv_core::LogCapture logs;
    std::shared_ptr<BaseLMInvoker> invoker =
        build_lm_invoker(id, Value(Json("sk-hidden-key")),
                         Kwargs{{"model_kwargs", Json{{"default_headers", headers}}}});
    const auto texts = logs.texts("qorv_inference.utils.build_invoker", qorv_core::LogLevel::INFO);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_THAT(texts[0], HasSubstr("'Cookie'"));
    std::string kwargs;
    if (auto responses =
            std::dynamic_pointer_cast<qorv_inference::lm_invoker::OpenAILMInvoker>(invoker)) {
      kwargs = responses->client_kwargs().dump();
    } else if (auto chat = std::dynamic_pointer_cast<OpenAIChatCompletionsLMInvoker>(invoker)) {
      kwargs = chat->client_kwargs().dump();
    }
    EXPECT_THAT(kwargs, HasSubstr("Cookie"));
    for (const char* secret : {"hidden-1", "hidden-2", "hidden-3"}) {
      EXPECT_THAT(texts[0], ::testing::Not(HasSubstr(secret)));
      EXPECT_THAT(kwargs, ::testing::Not(HasSubstr(secret)));
    }
  }
  // At any depth of the logged configuration, and as a top-level option.
  const std::string text = qorv_inference::utils::detail::render_logged_config(
      Kwargs{{"default_headers", headers}, {"model_kwargs", Json{{"default_headers", headers}}}});
  for (const char* secret : {"hidden-1", "hidden-2", "hidden-3"}) {
    EXPECT_THAT(text, ::testing::Not(HasSubstr(secret)));
  }
}

// A chat model class registered for the LangChain row: it keeps what it was built with.
class RecordingChatModel : public qorv_inference::utils::langchain::BaseChatModel {
 public:
  explicit RecordingChatModel(Json kwargs) : kwargs_(std::move(kwargs)) {}
  Json model_dump() const override { return Json{{"model", kwargs_["model"]}}; }
  std::string module_path() const override { return "builderpkg.chat_models"; }
  std::string class_name() const override { return "ChatRecording"; }
  qorv_core::Task<qorv_inference::utils::langchain::RunnableOutput> ainvoke(
      std::vector<qorv_inference::utils::langchain::BaseMessage>, Json) override {
    co_return qorv_inference::utils::langchain::AIMessage{};
  }
  std::unique_ptr<qorv_inference::utils::langchain::ChatStream> astream(
      std::vector<qorv_inference::utils::langchain::BaseMessage>, Json) override {
    return std::make_unique<qorv_inference::utils::langchain::ChunkListStream>(
        std::vector<qorv_inference::utils::langchain::AIMessage>{});
  }
  std::shared_ptr<qorv_inference::utils::langchain::ChatRunnable> bind_tools(
      std::vector<qorv_inference::utils::langchain::LangChainTool>) override {
    return nullptr;
  }
  std::shared_ptr<qorv_inference::utils::langchain::ChatRunnable> with_structured_output(
      Json, bool) override {
    return nullptr;
  }
  Json kwargs_;
};

class GatewayAndBridgeRows : public ::testing::Test {
 protected:
  void SetUp() override {
    qorv_inference::utils::register_langchain_model(
        "builderpkg.ChatRecording", [this](const Kwargs& kwargs) {
          received = kwargs.to_json();
          return std::make_shared<RecordingChatModel>(received);
        });
  }
  void TearDown() override {
    qorv_inference::utils::unregister_langchain_model("builderpkg.ChatRecording");
  }
  Json received;
};

TEST_F(GatewayAndBridgeRows, EachBuildsItsClassWithTheIdAndCredentialsRouted) {
  ScopedEnv no_datasaur("DATASAUR_API_KEY", nullptr);
  ScopedEnv no_portkey("PORTKEY_API_KEY", nullptr);
  using qorv_inference::lm_invoker::DatasaurLMInvoker;
  using qorv_inference::lm_invoker::LangChainLMInvoker;
  using qorv_inference::lm_invoker::PortkeyLMInvoker;
  const std::string datasaur_id = "datasaur/https://deployment.example.com/api/v1";

  // Datasaur: the whole path is the base URL; a key with the API-key prefix is a key, any
  // other text or a mapping is the JWE secret.
  const auto keyed = build_lm_invoker(datasaur_id, Value(Json("dsr_abc")));
  ASSERT_EQ(keyed->class_name(), "DatasaurLMInvoker");
  EXPECT_FALSE(dynamic_cast<DatasaurLMInvoker&>(*keyed).jwe_config.has_value());
  EXPECT_EQ(client_kwargs_of(keyed)["base_url"], "https://deployment.example.com/api/v1");
  const auto token = build_lm_invoker(datasaur_id, Value(Json("shared-secret")));
  ASSERT_TRUE(dynamic_cast<DatasaurLMInvoker&>(*token).jwe_config.has_value());
  EXPECT_EQ(dynamic_cast<DatasaurLMInvoker&>(*token).jwe_config->enc, "A256GCM");
  const auto mapped = build_lm_invoker(
      datasaur_id, Value(Json{{"secret", "shared-secret"}, {"enc", "A128GCM"}}),
      Kwargs{{"citations", Json(true)}});
  ASSERT_TRUE(dynamic_cast<DatasaurLMInvoker&>(*mapped).jwe_config.has_value());
  EXPECT_EQ(dynamic_cast<DatasaurLMInvoker&>(*mapped).jwe_config->enc, "A128GCM");
  EXPECT_TRUE(dynamic_cast<DatasaurLMInvoker&>(*mapped).citations);

  // Portkey: the name, and the authentication fields of a mapping.
  const auto portkey = build_lm_invoker(
      "portkey/gpt-4.1-mini",
      Value(Json{{"api_key", "pk-1"}, {"provider", "openai"}, {"provider_api_key", "sk-up"},
                 {"ignored", "x"}}));
  ASSERT_EQ(portkey->class_name(), "PortkeyLMInvoker");
  EXPECT_EQ(portkey->model_name(), "gpt-4.1-mini");
  const auto& auth = dynamic_cast<PortkeyLMInvoker&>(*portkey).auth();
  EXPECT_EQ(auth.provider, "openai");
  ASSERT_TRUE(auth.authorization.has_value());
  EXPECT_EQ(auth.authorization->reveal(), "sk-up");
  const auto by_config = build_lm_invoker("portkey/gpt-4.1-mini", Value(Json("pk-1")),
                                          Kwargs{{"config", Json("pc-abc")}});
  EXPECT_EQ(dynamic_cast<PortkeyLMInvoker&>(*by_config).auth().config, "pc-abc");
  // A model-catalog name keeps its slash: everything after the first one is the name.
  const auto catalog = build_lm_invoker("portkey/@openai-prod/gpt-4.1", Value(Json("pk-1")));
  EXPECT_EQ(catalog->model_name(), "@openai-prod/gpt-4.1");
  EXPECT_EQ(dynamic_cast<PortkeyLMInvoker&>(*catalog).auth().provider, std::nullopt);

  // LangChain: the path is the class path, the name the model; a mapping is merged into
  // model_kwargs, its entries winning; the class gets the retry time-out and no retries.
  const auto bridge = build_lm_invoker(
      "langchain/builderpkg.ChatRecording:m-1",
      Value(Json{{"api_key", "lc-key"}, {"temperature", 0.1}}),
      Kwargs{{"model_kwargs", Json{{"temperature", 0.9}, {"top_p", 0.5}}},
             {"retry_config", Json{{"timeout", 10.0}}}});
  ASSERT_EQ(bridge->class_name(), "LangChainLMInvoker");
  EXPECT_EQ(bridge->model_id(), "langchain/builderpkg.ChatRecording:m-1");
  EXPECT_EQ(received, (Json{{"model", "m-1"},
                            {"temperature", 0.1},
                            {"top_p", 0.5},
                            {"api_key", "lc-key"},
                            {"timeout", 10.0},
                            {"max_retries", 0}}));
  EXPECT_NE(dynamic_cast<LangChainLMInvoker*>(bridge.get()), nullptr);
}

TEST_F(GatewayAndBridgeRows, KeywordsTheClassDoesNotTakeAreRefused) {
  ScopedEnv no_portkey("PORTKEY_API_KEY", nullptr);
  struct Case {
    std::string id;
    Value credentials;
    Kwargs config;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Datasaur takes no tools, no thinking and no model name.
      {"datasaur/https://deployment.example.com/api/v1", Value(Json("dsr_abc")),
       Kwargs{{"tools", Json::array()}},
       "DatasaurLMInvoker.__init__() got an unexpected keyword argument 'tools'"},
      {"datasaur/https://deployment.example.com/api/v1", Value(Json("dsr_abc")),
       Kwargs{{"thinking", Json(true)}},
       "DatasaurLMInvoker.__init__() got an unexpected keyword argument 'thinking'"},
      {"portkey/gpt-4.1-mini", Value(Json("pk")), Kwargs{{"bogus", Json(1)}},
       "PortkeyLMInvoker.__init__() got an unexpected keyword argument 'bogus'"},
      // Text credentials become `api_key`, which the LangChain class does not take.
      {"langchain/builderpkg.ChatRecording:m-1", Value(Json("key")), Kwargs{},
       "LangChainLMInvoker.__init__() got an unexpected keyword argument 'api_key'"},
      {"langchain/builderpkg.ChatRecording:m-1", Value(), Kwargs{{"thinking", Json(true)}},
       "LangChainLMInvoker.__init__() got an unexpected keyword argument 'thinking'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.message);
    EXPECT_THAT(message_of<qorv_core::TypeError>(
                    [&] { build_lm_invoker(c.id, c.credentials, c.config); }),
                HasSubstr(c.message));
  }
  // A JWE mapping of the wrong form reaches the class's own validation.
  EXPECT_THROW(build_lm_invoker("datasaur/https://deployment.example.com/api/v1",
                                Value(Json{{"secret", "s"}, {"alg", "none"}})),
               qorv_core::ValueError);
}

TEST_F(GatewayAndBridgeRows, TheLoggedConfigurationShowsNoSecretAtAnyDepth) {
  ScopedEnv no_portkey("PORTKEY_API_KEY", nullptr);
  struct Case {
    std::string id;
    Value credentials;
    Kwargs config;
  };
  const std::vector<Case> cases = {
      {"portkey/gpt-4.1-mini", Value(Json{{"portkey_api_key", "hidden-1"},
                                          {"provider_api_key", "hidden-2"},
                                          {"provider", "openai"},
                                          {"custom_host", "https://user:hidden-3@llm.example"}}),
       Kwargs{{"model_kwargs",
               Json{{"default_headers", Json{{"x-portkey-api-key", "hidden-4"}}}}}}},
      // Passed in the configuration rather than the credentials, the JWE mapping still never
      // shows.
      {"datasaur/https://deployment.example.com/api/v1", Value(),
       Kwargs{{"jwe_secret_or_config",
               Json{{"secret", "hidden-1"}, {"claims", Json{{"password", "hidden-2"}}}}},
              {"model_kwargs", Json{{"default_headers", Json{{"Authorization", "hidden-3"}}}}}}},
      {"langchain/builderpkg.ChatRecording:m-1", Value(Json{{"api_key", "hidden-1"}}),
       Kwargs{{"model_kwargs", Json{{"nested", Json{{"client_secret", "hidden-2"}}},
                                    {"base_url", "https://user:hidden-3@llm.example/v1"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    qorv_core::LogCapture logs;
    (void)build_lm_invoker(c.id, c.credentials, c.config);
    const auto texts = logs.texts("qorv_inference.utils.build_invoker", qorv_core::LogLevel::INFO);
    ASSERT_EQ(texts.size(), 1u);
    for (const char* secret : {"hidden-1", "hidden-2", "hidden-3", "hidden-4"}) {
      EXPECT_THAT(texts[0], ::testing::Not(HasSubstr(secret)));
    }
  }
}

}  // namespace
}  // namespace build_lm_invoker_test
