// PortkeyLMInvoker: models reached through the Portkey AI gateway's Chat Completions endpoint,
// authenticated by a config id, a model-catalog entry or a direct provider with its own key
// (optionally through a custom host). The gateway key travels as `x-portkey-api-key`, never
// as a Bearer token.
//
//   namespace schema = qorv_inference::schema;
//   namespace lm_invoker = qorv_inference::lm_invoker;
//   lm_invoker::PortkeyLMInvoker::Options options{.model_name = "@openai-custom/gpt-5-nano"};
//   auto invoker = std::make_shared<lm_invoker::PortkeyLMInvoker>(std::move(options));  // PORTKEY_API_KEY
//   schema::LMOutput out = co_await invoker->invoke(std::string("Hello"));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace qorv_inference::lm_invoker {

inline constexpr std::string_view PORTKEY_URL = "https://api.portkey.ai/v1";
inline constexpr std::int64_t MIN_THINKING_BUDGET = 1024;
extern const std::string VALID_AUTH_METHODS;

struct PortkeyLMInvokerOptions {
  // A plain name (direct provider), or "@" + catalog slug + "/" + model (model catalog).
  std::optional<std::string> model_name = std::nullopt;
  // Deprecated name of the gateway key.
  std::optional<qorv_core::Secret> portkey_api_key = std::nullopt;
  // An upstream provider name, or "@" + catalog slug.
  std::optional<std::string> provider = std::nullopt;
  // The gateway key; none: PORTKEY_API_KEY; neither: no key header (a self-hosted gateway).
  std::optional<qorv_core::Secret> api_key = std::nullopt;
  // A Portkey config id; when given, the other authentication options are ignored.
  std::optional<std::string> config = std::nullopt;
  // The upstream provider's key, sent as `Authorization` exactly as given.
  std::optional<qorv_core::Secret> provider_api_key = std::nullopt;
  std::optional<std::string> custom_host = std::nullopt;
  // Client options of the family: "organization", "project", "default_headers".
  std::optional<qorv_core::Json> model_kwargs = std::nullopt;
  QORV_LM_INVOKER_CALL_OPTIONS
  QORV_LM_INVOKER_THINKING_OPTION
  QORV_LM_INVOKER_TRANSFORMER_OPTIONS
  QORV_LM_INVOKER_DEPRECATED_TRANSFORMER_OPTIONS
  QORV_LM_INVOKER_CLIENT_CONFIG_OPTION
  QORV_LM_INVOKER_CONTENT_POLICY_OPTION
  // Where the gateway is reached: a self-hosted gateway, or a local server in tests.
  std::string base_url = std::string(PORTKEY_URL);
};

// The authentication entries of the winning method, in the order they were added.
struct PortkeyAuth {
  std::optional<std::string> config{};
  std::optional<std::string> custom_host{};
  std::optional<std::string> provider{};
  std::optional<qorv_core::Secret> authorization{};
  // "config", "custom_host", "provider", "Authorization": the names as added.
  std::vector<std::string> names{};
};

class PortkeyLMInvoker : public OpenAIChatCompletionsLMInvoker {
 public:
  using Options = PortkeyLMInvokerOptions;

  explicit PortkeyLMInvoker(Options options);
  static const ChatCompletionsTraits& traits();
  std::string class_name() const override { return "PortkeyLMInvoker"; }
  std::shared_ptr<BaseLMInvoker> _copy() const override;

  // Stored as given (a new empty mapping when none or empty).
  qorv_core::Json model_kwargs = qorv_core::empty_json_object();
  const PortkeyAuth& auth() const noexcept { return auth_; }
  // The retained client in the persistent lifecycle, as stored (none once released);
  // RuntimeError in the ephemeral one, where no client outlives a call.
  std::shared_ptr<qorv_clients::openai::Client> client() const;

  void _build_config() override;
  PortkeyAuth _determine_auth_method(const std::optional<std::string>& model_name,
                                     const std::optional<std::string>& provider,
                                     const std::optional<qorv_core::Secret>& provider_api_key,
                                     const std::optional<std::string>& config,
                                     const std::optional<std::string>& custom_host) const;
  std::unique_ptr<openai_chat_completions::OutputMapper> _make_output_mapper() const override;

  // The request headers of the gateway (credentials apart), in the order they are sent.
  std::vector<std::pair<std::string, std::string>> portkey_headers() const;

 protected:
  std::shared_ptr<ChatCompletionsClient> _create_client() override;
  void _extend_client_kwargs(qorv_core::Json& client_kwargs) const override;

 private:
  PortkeyAuth auth_{};
  std::optional<qorv_core::Secret> portkey_key_;
};

}  // namespace qorv_inference::lm_invoker
