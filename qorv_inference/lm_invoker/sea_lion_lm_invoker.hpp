// SeaLionLMInvoker: the SEA-LION API, a Chat Completions service. Thinking is always off;
// images and videos are accepted by URL only.
//
//   SeaLionLMInvoker::Options options{.model_name = "aisingapore/Gemma-SEA-LION-v4-27B-IT"};
//   auto invoker = std::make_shared<SeaLionLMInvoker>(std::move(options));  // SEA_LION_API_KEY
//   qorv_inference::schema::LMOutput out = co_await invoker->invoke(std::string("Apa khabar?"));
#pragma once

#include <string_view>

#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace qorv_inference::lm_invoker {

inline constexpr std::string_view SEA_LION_URL = "https://api.sea-lion.ai/v1";

struct SeaLionLMInvokerOptions {
  std::string model_name{};
  // None or empty: SEA_LION_API_KEY.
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
  std::optional<input_transformer::InputTransformer> input_transformer = std::nullopt;
  std::optional<output_transformer::OutputTransformer> output_transformer = std::nullopt;
  std::optional<ClientConfigArg> client_config = std::nullopt;
  std::optional<ContentPolicyArg> content_policy = std::nullopt;
  // Where the SEA-LION API is reached; tests point it at a local server.
  std::string base_url = std::string(SEA_LION_URL);
};

class SeaLionLMInvoker : public OpenAIChatCompletionsLMInvoker {
 public:
  using Options = SeaLionLMInvokerOptions;
  explicit SeaLionLMInvoker(Options options);
  std::string class_name() const override { return "SeaLionLMInvoker"; }
};

}  // namespace qorv_inference::lm_invoker
