// LiteLLMLMInvoker: A language model invoker to interact with language models using LiteLLM.
// A C++ program has no LiteLLM library to call, so the invoker speaks Chat Completions to a
// LiteLLM proxy server (the OpenAI-compatible service LiteLLM users run), which routes the
// model text ("openai/gpt-4o-mini", "anthropic/claude-...") to its provider with the
// credentials configured there.
//
//   namespace lm = qorv_inference::lm_invoker;
//   lm::LiteLLMLMInvoker::Options options{.model_id = "openai/gpt-4o-mini",
//                                     .base_url = "http://localhost:4000"};
//   auto invoker = std::make_shared<lm::LiteLLMLMInvoker>(std::move(options));
//   std::string prompt = "Hello";
//   qorv_inference::schema::LMOutput out = co_await invoker->invoke(std::move(prompt));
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
  QORV_LM_INVOKER_CALL_OPTIONS
  QORV_LM_INVOKER_THINKING_OPTION
  QORV_LM_INVOKER_TRANSFORMER_OPTIONS
  QORV_LM_INVOKER_DEPRECATED_TRANSFORMER_OPTIONS
  // Accepted and checked, never honoured: every call uses a client of its own.
  QORV_LM_INVOKER_CLIENT_CONFIG_OPTION
  QORV_LM_INVOKER_CONTENT_POLICY_OPTION
};

class LiteLLMLMInvoker : public OpenAIChatCompletionsLMInvoker {
 public:
  using Options = LiteLLMLMInvokerOptions;
  explicit LiteLLMLMInvoker(Options options);
  // Provider, key variable (a placeholder when unset), attachment kinds of the family's
  // shared construction.
  static const ChatCompletionsTraits& traits();
  std::string class_name() const override { return "LiteLLMLMInvoker"; }
  std::shared_ptr<BaseLMInvoker> _copy() const override;

  // Nothing is kept between calls, so nothing is released.
  qorv_core::Task<void> release_resources() override;

 private:
  LiteLLMLMInvoker(bool client_config_given, Options options);
};

}  // namespace qorv_inference::lm_invoker
