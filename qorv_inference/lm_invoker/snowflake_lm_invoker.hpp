// SnowflakeLMInvoker: the Snowflake Cortex REST API in its Chat Completions form, reached at
// the account's base URL with a programmatic access token (or OAuth token) as Bearer.
//
//   SnowflakeLMInvoker::Options options{
//       .model_name = "claude-sonnet-4-5",
//       .base_url = "https://myorg-myaccount.snowflakecomputing.com/api/v2/cortex/v1"};
//   auto invoker = std::make_shared<SnowflakeLMInvoker>(std::move(options));  // SNOWFLAKE_PAT
//   qorv_inference::schema::LMOutput out = co_await invoker->invoke(std::string("Hello"));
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
  std::optional<qorv_core::Json> default_hyperparameters = std::nullopt;
  std::optional<std::vector<qorv_inference::schema::LMTool>> tools = std::nullopt;
  std::optional<qorv_inference::schema::ResponseSchema> response_schema = std::nullopt;
  std::optional<bool> output_analytics = std::nullopt;
  std::optional<RetryConfigArg> retry_config = std::nullopt;
  std::optional<std::vector<input_transformer::InputTransformer>> input_transformers = std::nullopt;
  std::optional<std::vector<output_transformer::OutputTransformer>> output_transformers =
      std::nullopt;
  std::optional<ClientConfigArg> client_config = std::nullopt;
  std::optional<ContentPolicyArg> content_policy = std::nullopt;
};

class SnowflakeLMInvoker : public OpenAIChatCompletionsLMInvoker {
 public:
  using Options = SnowflakeLMInvokerOptions;
  explicit SnowflakeLMInvoker(Options options);
  std::string class_name() const override { return "SnowflakeLMInvoker"; }
};

// ValueError unless `base_url` is an https URL (http for this machine) without user info.
void validate_snowflake_base_url(std::string_view base_url);

}  // namespace qorv_inference::lm_invoker
