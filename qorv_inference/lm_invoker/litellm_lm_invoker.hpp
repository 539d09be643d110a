// LiteLLMLMInvoker: A language model invoker to interact with language models using LiteLLM.
// A C++ program has no LiteLLM library to call, so the invoker speaks Chat Completions to a
// LiteLLM proxy server (the OpenAI-compatible service LiteLLM users run), which routes the
// model text ("openai/gpt-4o-mini", "anthropic/claude-...") to its provider with the
// credentials configured there.
//
//   LiteLLMLMInvoker::Options options{.model_id = "openai/gpt-4o-mini",
//                                     .base_url = "http://localhost:4000"};
//   auto invoker = std::make_shared<LiteLLMLMInvoker>(std::move(options));
//   qorv_inference::schema::LMOutput out = co_await invoker->invoke(std::string("Hello"));
#pragma once

#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace qorv_inference::lm_invoker {

struct LiteLLMLMInvokerOptions {
  // The model as the proxy knows it; sent unchanged.
  std::string model_id{};
  // The proxy's base URL.
  std::string base_url{};
  // The proxy's key; none or empty: LITELLM_API_KEY, else none is needed.
  std::optional<qorv_core::Secret> api_key = std::nullopt;
  std::optional<qorv_core::Json> default_hyperparameters = std::nullopt;
  std::optional<std::vector<qorv_inference::schema::LMTool>> tools = std::nullopt;
  std::optional<qorv_inference::schema::ResponseSchema> response_schema = std::nullopt;
  std::optional<bool> output_analytics = std::nullopt;
  std::optional<RetryConfigArg> retry_config = std::nullopt;
  ThinkingArg thinking = false;
  std::optional<std::vector<input_transformer::InputTransformer>> input_transformers = std::nullopt;
  std::optional<std::vector<output_transformer::OutputTransformer>> output_transformers =
      std::nullopt;
  std::optional<input_transformer::InputTransformer> input_transformer = std::nullopt;
  std::optional<output_transformer::OutputTransformer> output_transformer = std::nullopt;
  // Accepted and checked, never honoured: every call uses a client of its own.
  std::optional<ClientConfigArg> client_config = std::nullopt;
  std::optional<ContentPolicyArg> content_policy = std::nullopt;
};

class LiteLLMLMInvoker : public OpenAIChatCompletionsLMInvoker {
 public:
  using Options = LiteLLMLMInvokerOptions;
  explicit LiteLLMLMInvoker(Options options);
  std::string class_name() const override { return "LiteLLMLMInvoker"; }

  // Nothing is kept between calls, so nothing is released.
  qorv_core::Task<void> release_resources() override;
};

}  // namespace qorv_inference::lm_invoker
