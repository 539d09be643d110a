// SnowflakeLMInvoker: the Snowflake Cortex REST API in its Chat Completions form, reached at
// the account's base URL with a programmatic access token (or OAuth token) as Bearer.
//
//   namespace lm = qorv_inference::lm_invoker;
//   lm::SnowflakeLMInvoker::Options options{
//       .model_name = "claude-sonnet-4-5",
//       .base_url = "https://myorg-myaccount.snowflakecomputing.com/api/v2/cortex/v1"};
//   auto invoker = std::make_shared<lm::SnowflakeLMInvoker>(std::move(options));  // SNOWFLAKE_PAT
//   std::string prompt = "Hello";
//   qorv_inference::schema::LMOutput out = co_await invoker->invoke(std::move(prompt));
#pragma once

#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace qorv_inference::lm_invoker {

struct SnowflakeLMInvokerOptions {
  std::string model_name{};
  // https (http only for a server on this machine), without user information: it is also
  // the model id's path.
  std::string base_url{};
  // None or empty: SNOWFLAKE_PAT.
  std::optional<qorv_core::Secret> api_key = std::nullopt;
  std::optional<qorv_core::Json> model_kwargs = std::nullopt;
  QORV_LM_INVOKER_CALL_OPTIONS
  // No thinking (always off), no deprecated single transformers (always none).
  QORV_LM_INVOKER_TRANSFORMER_OPTIONS
  QORV_LM_INVOKER_CLIENT_CONFIG_OPTION
  QORV_LM_INVOKER_CONTENT_POLICY_OPTION
};

class SnowflakeLMInvoker : public OpenAIChatCompletionsLMInvoker {
 public:
  using Options = SnowflakeLMInvokerOptions;
  explicit SnowflakeLMInvoker(Options options);
  // Provider, key variable, URL and attachment kinds of the family's shared construction.
  static const ChatCompletionsTraits& traits();
  std::string class_name() const override { return "SnowflakeLMInvoker"; }
  std::shared_ptr<BaseLMInvoker> _copy() const override;
};

// ValueError unless `base_url` is an https URL (http for this machine) without user info.
void validate_snowflake_base_url(std::string_view base_url);

}  // namespace qorv_inference::lm_invoker
