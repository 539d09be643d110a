// DatasaurLMInvoker: models deployed behind Datasaur's LLM Projects Deployment API (an API
// key) or its AgentKit API (a compact JWE bearer token minted from a shared secret for every
// attempt), both Chat Completions endpoints at the caller's base URL. No model name, tools,
// response schema or system message; "contexts" of a response may become citations.
//
//   namespace schema = qorv_inference::schema;
//   namespace lm_invoker = qorv_inference::lm_invoker;
//   lm_invoker::DatasaurLMInvoker::Options options{.base_url = "https://deployment.datasaur.ai/api/v1/7"};
//   auto invoker = std::make_shared<lm_invoker::DatasaurLMInvoker>(std::move(options));  // DATASAUR_API_KEY
//   schema::LMOutput out = co_await invoker->invoke(std::string("Hello"));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qorv_inference/invoker_core/option_holder.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/schema/datasaur.hpp"

namespace qorv_inference::lm_invoker {

inline constexpr std::string_view TOOL_CALLING_NOT_SUPPORTED_MESSAGE =
    "`DatasaurLMInvoker` does not support tool calling.";

// The shared secret as text, a mapping of the JWE fields, or the whole configuration.
using DatasaurJWEInput =
    std::variant<qorv_core::Secret, qorv_core::Json, schema::datasaur::DatasaurJWEConfig>;
// The member holding it (see option_holder.hpp): an including unit builds none of the variant.
using DatasaurJWEOption = invoker_core::OptionHolder<std::optional<DatasaurJWEInput>>;

struct DatasaurLMInvokerOptions {
  // The deployment's or the AgentKit API's base URL; the model id's path.
  std::string base_url{};
  // A Deployment API key; none or empty (and no JWE input): DATASAUR_API_KEY.
  std::optional<qorv_core::Secret> api_key = std::nullopt;
  // Token mode; cannot be combined with `api_key`.
  DatasaurJWEOption jwe_secret_or_config{};
  // Laid over the client's "base_url", "timeout", "max_retries" and, with a key, "api_key";
  // further client options of the family ("organization", "project", "default_headers").
  std::optional<qorv_core::Json> model_kwargs = std::nullopt;
  QORV_INVOKER_DEFAULT_HYPERPARAMETERS_OPTION
  std::optional<bool> output_analytics = std::nullopt;
  QORV_INVOKER_RETRY_CONFIG_OPTION
  // The "contexts" of responses and chunks become citations.
  bool citations = false;
  QORV_LM_INVOKER_TRANSFORMER_OPTIONS
  QORV_LM_INVOKER_DEPRECATED_TRANSFORMER_OPTIONS
  // Kept but without effect: every call makes and closes its own client.
  QORV_LM_INVOKER_CLIENT_CONFIG_OPTION
  QORV_LM_INVOKER_CONTENT_POLICY_OPTION
};

class DatasaurLMInvoker : public OpenAIChatCompletionsLMInvoker {
 public:
  using Options = DatasaurLMInvokerOptions;

  explicit DatasaurLMInvoker(Options options);
  static const ChatCompletionsTraits& traits();
  std::string class_name() const override { return "DatasaurLMInvoker"; }
  std::shared_ptr<BaseLMInvoker> _copy() const override;

  // None in API-key mode.
  std::optional<schema::datasaur::DatasaurJWEConfig> jwe_config{};
  bool citations = false;

  // A fresh token from the JWE configuration; ProviderAuthError "Failed to create JWE
  // token: ..." on any failure.
  std::string _create_jwe_token() const;
  // The symmetric JSON Web Key of the tokens: {"kty": "oct", "k": the unpadded base64url of
  // the secret's first `key_len` bytes, zero-padded}.
  qorv_core::Json _build_jwe_key() const;

  // Both always fail: the deployment takes neither.
  void set_tools(std::optional<std::vector<qorv_inference::schema::LMTool>> tools) override;
  void set_response_schema(
      std::optional<qorv_inference::schema::ResponseSchema> response_schema) override;

  qorv_core::Task<qorv_inference::schema::LMOutput> _invoke(qorv_core::Json messages,
                                                            const qorv_core::Json& config,
                                                            OutputTransformerChain* streamer,
                                                            bool stream) override;
  std::unique_ptr<openai_chat_completions::OutputMapper> _make_output_mapper() const override;
  qorv_core::Json _format_messages(
      const std::vector<qorv_inference::schema::Message>& messages) const override;
  std::pair<std::vector<qorv_inference::schema::Message>, qorv_core::Json> _handle_system_message(
      std::vector<qorv_inference::schema::Message> messages) const override;

 protected:
  std::shared_ptr<ChatCompletionsClient> _create_client() override;
  void _extend_client_kwargs(qorv_core::Json& client_kwargs) const override;

 private:
  struct Resolved;
  DatasaurLMInvoker(Options&& options, std::shared_ptr<Resolved> resolved);

  qorv_core::Task<qorv_inference::schema::LMOutput> _invoke_streamed_datasaur(
      ChatCompletionsClient& client, qorv_core::Json body, OutputTransformerChain* streamer);

  // An "api_key" entry of `model_kwargs` in token mode: every call fails before it is sent.
  bool token_mode_key_clash_ = false;
  std::optional<qorv_core::Json> model_kwargs_max_retries_;
};

}  // namespace qorv_inference::lm_invoker
