/*
 * Turns a model id, credentials and named settings into a ready language-model invoker. A table
 * maps each provider to a class name and a factory; the factory binds the settings to that class's
 * Options and constructs it. The parameter list behind each row is derived at compile time from
 * the fields its Options type has. build_lm_invoker() first settles the base URL and key for
 * providers found by compatible_provider_config(), then hands over to utils::build_invoker() with
 * the table. The table is the only shared state, and it is constant once built.
 */
#include "qorv_inference/lm_invoker/build_lm_invoker.hpp"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "qorv_clients/client_options.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_inference/lm_invoker/anthropic_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/azure_openai_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/bedrock_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/datasaur_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/deepseek_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/google_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/langchain_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/litellm_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/lm_invoker_params.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/openrouter_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/portkey_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/sea_lion_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/snowflake_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/xai_lm_invoker.hpp"

namespace qorv_inference::lm_invoker {

using qorv_core::Json;
using qorv_core::Kwargs;
using qorv_core::Param;
using qorv_core::Value;
using qorv_inference::schema::ModelProvider;

namespace {

// One class of the table: its parameter table, bound and constructed.
template <typename Invoker>
utils::InvokerClass<BaseLMInvoker> lm_invoker_class(
    std::string name, std::vector<Param<typename Invoker::Options>> params) {
  // Copied out before `name` is moved into the result, because the lambda still needs the text.
  // For the name "XAILMInvoker" settings are bound under "XAILMInvoker.__init__".
  const std::string callee = name + ".__init__";
  // The factory owns its callee text and parameter table, so it can outlive this call and run many
  // times. Each run binds into a fresh Options and moves that into a new invoker, so no two
  // invokers share one Options object.
  return {std::move(name), [callee, params = std::move(params)](const Kwargs& kwargs) {
            auto options = qorv_core::bind_kwargs(callee, kwargs, params);
            return std::shared_ptr<BaseLMInvoker>(std::make_shared<Invoker>(std::move(options)));
          }};
}

// Each class's parameters, declared once.
template <typename Invoker>
std::vector<Param<typename Invoker::Options>> params_of() {
  using O = typename Invoker::Options;
  // Starts from the parameters common to the invokers, then adds one entry for each optional field
  // the Options type has. The requires-expression depends on O, so a missing field makes the test
  // false instead of failing to compile, and the discarded push_back is not instantiated. An
  // Options type with `region_name` but no `location` therefore gets the first entry and not the
  // second. A new Options field that matches none of these tests stays unreachable by name until a
  // branch is added here.
  auto params = lm_invoker_params<O>();
  if constexpr (requires { &O::image_generation; }) {
    params.push_back(qorv_core::param("image_generation", &O::image_generation));
  }
  // List fields go through typed_list_param() instead of the plain param(), as do the two hook
  // lists below.
  if constexpr (requires { &O::data_stores; }) {
    params.push_back(typed_list_param("data_stores", &O::data_stores));
  }
  if constexpr (requires { &O::output_hooks; }) {
    params.push_back(typed_list_param("output_hooks", &O::output_hooks));
  }
  if constexpr (requires { &O::streaming_hooks; }) {
    params.push_back(typed_list_param("streaming_hooks", &O::streaming_hooks));
  }
  if constexpr (requires { &O::access_key_id; }) {
    params.push_back(qorv_core::param("access_key_id", &O::access_key_id));
  }
  if constexpr (requires { &O::secret_access_key; }) {
    params.push_back(qorv_core::param("secret_access_key", &O::secret_access_key));
  }
  if constexpr (requires { &O::region_name; }) {
    params.push_back(qorv_core::param("region_name", &O::region_name));
  }
  if constexpr (requires { &O::credentials_path; }) {
    params.push_back(qorv_core::param("credentials_path", &O::credentials_path));
  }
  if constexpr (requires { &O::credentials_info; }) {
    params.push_back(qorv_core::param("credentials_info", &O::credentials_info));
  }
  if constexpr (requires { &O::project_id; }) {
    params.push_back(qorv_core::param("project_id", &O::project_id));
  }
  if constexpr (requires { &O::location; }) {
    params.push_back(qorv_core::param("location", &O::location));
  }
  if constexpr (requires { &O::provider; }) {
    params.push_back(qorv_core::param("provider", &O::provider));
  }
  // Portkey's authentication fields.
  if constexpr (requires { &O::portkey_api_key; }) {
    params.push_back(qorv_core::param("portkey_api_key", &O::portkey_api_key));
  }
  if constexpr (requires { &O::config; }) params.push_back(qorv_core::param("config", &O::config));
  if constexpr (requires { &O::provider_api_key; }) {
    params.push_back(qorv_core::param("provider_api_key", &O::provider_api_key));
  }
  if constexpr (requires { &O::custom_host; }) {
    params.push_back(qorv_core::param("custom_host", &O::custom_host));
  }
  // Datasaur's token mode and citations.
  if constexpr (requires { &O::jwe_secret_or_config; }) {
    params.push_back(secret_or_record_param("jwe_secret_or_config", &O::jwe_secret_or_config,
                                            "DatasaurJWEConfig"));
  }
  if constexpr (requires { &O::citations; }) {
    params.push_back(qorv_core::param("citations", &O::citations));
  }
  // LangChain's chat model, given or named by class path.
  if constexpr (requires { &O::model_class_path; }) {
    params.push_back(qorv_core::param("model_class_path", &O::model_class_path));
  }
  // The test looks at the field's name alone. An Options type that gains a `model` field of
  // another kind would also take this branch and be bound as a "BaseChatModel" object.
  if constexpr (requires { &O::model; }) {
    params.push_back(object_param("model", &O::model, "BaseChatModel"));
  }
  return params;
}

// Ties a class's display name to its parameter table. The name is plain text that the compiler
// does not check against Invoker, so both must be changed together.
template <typename Invoker>
utils::InvokerClass<BaseLMInvoker> row(std::string name) {
  return lm_invoker_class<Invoker>(std::move(name), params_of<Invoker>());
}

// Tells whether credentials count as not given, for the providers whose key is settled in this
// file. None, an empty Secret, an empty text, an empty mapping or list, and false are empty. An
// object other than a Secret is not, since its content cannot be judged here.
bool empty_credentials(const Value& credentials) {
  if (credentials.is_none()) return true;
  if (auto secret = credentials.object<const qorv_core::Secret>()) return secret->reveal().empty();
  if (!credentials.is_json()) return false;
  const Json& j = credentials.json();
  if (j.is_string()) return j.get_ref<const std::string&>().empty();
  if (j.is_object() || j.is_array()) return j.empty();
  // Numbers end up here and count as given, zero included: for 0, is_boolean() is false, so the
  // result is false.
  return j.is_boolean() && !j.get<bool>();
}

}  // namespace

const utils::ProviderToInvokerMap<BaseLMInvoker>& PROVIDER_TO_LM_INVOKER_MAP() {
  using CC = OpenAIChatCompletionsLMInvoker;
  // A function-local static is built on the first call, thread-safely, and then shared, so the
  // returned reference stays valid for later callers. Several providers use the same Chat
  // Completions class and differ only in their key. Row order matters, as it is the order shown in
  // the invalid-provider error.
  static const utils::ProviderToInvokerMap<BaseLMInvoker> table = {
      {ModelProvider::ALIBABA, row<CC>("OpenAIChatCompletionsLMInvoker")},
      {ModelProvider::ANTHROPIC, row<AnthropicLMInvoker>("AnthropicLMInvoker")},
      {ModelProvider::AZURE_OPENAI, row<AzureOpenAILMInvoker>("AzureOpenAILMInvoker")},
      {ModelProvider::BEDROCK, row<BedrockLMInvoker>("BedrockLMInvoker")},
      {ModelProvider::DATASAUR, row<DatasaurLMInvoker>("DatasaurLMInvoker")},
      {ModelProvider::DEEPSEEK, row<DeepSeekLMInvoker>("DeepSeekLMInvoker")},
      {ModelProvider::DEEPINFRA, row<CC>("OpenAIChatCompletionsLMInvoker")},
      {ModelProvider::GOOGLE, row<GoogleLMInvoker>("GoogleLMInvoker")},
      {ModelProvider::GROQ, row<CC>("OpenAIChatCompletionsLMInvoker")},
      {ModelProvider::LANGCHAIN, row<LangChainLMInvoker>("LangChainLMInvoker")},
      {ModelProvider::LITELLM, row<LiteLLMLMInvoker>("LiteLLMLMInvoker")},
      {ModelProvider::MOONSHOTAI, row<CC>("OpenAIChatCompletionsLMInvoker")},
      {ModelProvider::NOVITAAI, row<CC>("OpenAIChatCompletionsLMInvoker")},
      {ModelProvider::OPENAI, row<OpenAILMInvoker>("OpenAILMInvoker")},
      {ModelProvider::OPENAI_CHAT_COMPLETIONS, row<CC>("OpenAIChatCompletionsLMInvoker")},
      {ModelProvider::OPENROUTER, row<OpenRouterLMInvoker>("OpenRouterLMInvoker")},
      {ModelProvider::PORTKEY, row<PortkeyLMInvoker>("PortkeyLMInvoker")},
      {ModelProvider::SEA_LION, row<SeaLionLMInvoker>("SeaLionLMInvoker")},
      {ModelProvider::SNOWFLAKE, row<SnowflakeLMInvoker>("SnowflakeLMInvoker")},
      {ModelProvider::TOGETHERAI, row<CC>("OpenAIChatCompletionsLMInvoker")},
      {ModelProvider::XAI, row<XAILMInvoker>("XAILMInvoker")},
      {ModelProvider::ZAI, row<CC>("OpenAIChatCompletionsLMInvoker")},
  };
  return table;
}

std::shared_ptr<BaseLMInvoker> build_lm_invoker(const utils::ModelIdArg& model_id,
                                                const Value& credentials,
                                                const std::optional<Kwargs>& config) {
  // Resolved up front because the provider decides which of the two paths below is taken.
  const qorv_inference::schema::ModelId id = utils::detail::resolve_model_id(model_id);
  const CompatibleProviderConfig* compatible = compatible_provider_config(id.provider);
  // Without an entry of its own the provider takes the caller's arguments unchanged, and finding a
  // key is left to the class.
  if (compatible == nullptr) {
    return utils::build_invoker(model_id, credentials, config, PROVIDER_TO_LM_INVOKER_MAP());
  }
  // The table's endpoint wins over the caller's, in a mapping of our own.
  Kwargs effective = config.value_or(Kwargs{});
  // Set after the copy, so a `base_url` in the caller's config is replaced while the caller's own
  // mapping stays as it was.
  effective.set(std::string(utils::Key::BASE_URL), Json(std::string(compatible->base_url)));
  Value key = credentials;
  // Only None starts the search of the environment. An explicit empty text skips it and fails the
  // check below, even when the variable is set.
  if (key.is_none()) {
    if (auto found = qorv_clients::find_api_key(std::nullopt, compatible->api_key_env)) {
      key = Value(std::move(*found));
    }
  }
  // Catches both a search that found nothing and an empty value passed by the caller, before any
  // invoker is constructed. The message names the provider's own variable.
  if (empty_credentials(key)) {
    throw qorv_core::ValueError("If credentials are not provided, the " +
                                std::string(compatible->api_key_env) +
                                " environment variable must be set.");
  }
  // Passes the id already resolved above, together with the settled key and settings.
  return utils::build_invoker(id, key, effective, PROVIDER_TO_LM_INVOKER_MAP());
}

}  // namespace qorv_inference::lm_invoker
