// The factory core behind the invoker builders: a model id, credentials and configuration
// become an invoker class's keyword arguments, and the invoker is constructed.
//
//   #include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
//   namespace lm = qorv_inference::lm_invoker;
//   namespace utils = qorv_inference::utils;
//   std::function<std::shared_ptr<lm::BaseLMInvoker>(const qorv_core::Kwargs&)> construct =
//       [](const qorv_core::Kwargs& kw) -> std::shared_ptr<lm::BaseLMInvoker> {
//     std::string model = kw.at("model_name").json();
//     return std::make_shared<lm::OpenAILMInvoker>(lm::OpenAILMInvoker::Options{.model_name = model});
//   };
//   utils::ProviderToInvokerMap<lm::BaseLMInvoker> table = {
//       {qorv_inference::schema::ModelProvider::OPENAI, {"OpenAILMInvoker", construct}}};
//   qorv_core::Value credentials(qorv_core::Secret("sk-1"));
//   auto invoker = utils::build_invoker<lm::BaseLMInvoker>("openai/gpt-4.1", credentials,
//                                                          std::nullopt, table);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qorv_core/kwargs.hpp"
#include "qorv_inference/schema/model_id.hpp"

namespace qorv_inference::utils {

// Defines valid keys in the config.
struct Key {
  static constexpr std::string_view ACCESS_KEY_ID = "access_key_id";
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view AZURE_DEPLOYMENT = "azure_deployment";
  static constexpr std::string_view AZURE_ENDPOINT = "azure_endpoint";
  static constexpr std::string_view BASE_URL = "base_url";
  static constexpr std::string_view CLIENT_CONFIG = "client_config";
  static constexpr std::string_view CONFIG = "config";
  static constexpr std::string_view CONNECTION_CONFIG = "connection_config";
  static constexpr std::string_view CREDENTIALS_INFO = "credentials_info";
  static constexpr std::string_view CREDENTIALS_PATH = "credentials_path";
  static constexpr std::string_view CUSTOM_HOST = "custom_host";
  static constexpr std::string_view JWE_SECRET_OR_CONFIG = "jwe_secret_or_config";
  static constexpr std::string_view MODEL_ID = "model_id";
  static constexpr std::string_view MODEL_KWARGS = "model_kwargs";
  static constexpr std::string_view MODEL_NAME = "model_name";
  static constexpr std::string_view MODEL_CLASS_PATH = "model_class_path";
  static constexpr std::string_view PORTKEY_API_KEY = "portkey_api_key";
  static constexpr std::string_view PROVIDER = "provider";
  static constexpr std::string_view PROVIDER_API_KEY = "provider_api_key";
  static constexpr std::string_view SECRET_ACCESS_KEY = "secret_access_key";
};

inline constexpr schema::ModelProvider PROVIDERS_REQUIRE_BASE_URL[] = {
    schema::ModelProvider::DATASAUR};
inline constexpr std::pair<schema::ModelProvider, std::string_view> MODEL_NAME_KEY_MAP[] = {
    {schema::ModelProvider::AZURE_OPENAI, Key::AZURE_DEPLOYMENT},
    {schema::ModelProvider::LITELLM, Key::MODEL_ID}};
inline constexpr std::string_view DEFAULT_MODEL_NAME_KEY = Key::MODEL_NAME;
// Datasaur API keys begin with this; any other text is a JWE secret.
inline constexpr std::string_view DATASAUR_API_KEY_PREFIX = "dsr_";

// One invoker class: its name (for the log line) and its constructor over keyword arguments.
template <typename Invoker>
struct InvokerClass {
  std::string name;
  std::function<std::shared_ptr<Invoker>(const qorv_core::Kwargs&)> construct;
};
template <typename Invoker>
using ProviderToInvokerMap = std::vector<std::pair<schema::ModelProvider, InvokerClass<Invoker>>>;

using ModelIdArg = std::variant<std::string, schema::ModelId>;

namespace detail {
schema::ModelId resolve_model_id(const ModelIdArg& model_id);
[[noreturn]] void throw_invalid_provider(schema::ModelProvider provider,
                                         const std::vector<schema::ModelProvider>& valid);
// Steps after the class is chosen: the id's path and name, the log line, the credentials.
qorv_core::Kwargs build_invoker_kwargs(const schema::ModelId& id,
                                       const qorv_core::Value& credentials,
                                       const std::optional<qorv_core::Kwargs>& config,
                                       std::string_view class_name);
// The configuration as logged: no client_config and no secret-bearing entry; every key
// naming a credential is masked at any depth, URLs are redacted.
std::string render_logged_config(const qorv_core::Kwargs& kwargs);
}  // namespace detail

// Credentials are text (or a Secret), a mapping, or anything else (ignored). ValueError when
// the id's provider is not in `provider_to_invoker_map`; the class's own errors pass through.
template <typename Invoker>
std::shared_ptr<Invoker> build_invoker(
    const ModelIdArg& model_id, const qorv_core::Value& credentials,
    const std::optional<qorv_core::Kwargs>& config,
    const ProviderToInvokerMap<Invoker>& provider_to_invoker_map) {
  const schema::ModelId id = detail::resolve_model_id(model_id);
  const InvokerClass<Invoker>* cls = nullptr;
  std::vector<schema::ModelProvider> valid;
  for (const auto& [provider, entry] : provider_to_invoker_map) {
    valid.push_back(provider);
    if (provider == id.provider && cls == nullptr) cls = &entry;
  }
  if (cls == nullptr) detail::throw_invalid_provider(id.provider, valid);
  return cls->construct(detail::build_invoker_kwargs(id, credentials, config, cls->name));
}

}  // namespace qorv_inference::utils
