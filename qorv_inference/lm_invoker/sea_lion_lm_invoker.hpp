// SeaLionLMInvoker: the SEA-LION API, a Chat Completions service. Thinking is always off;
// images and videos are accepted by URL only.
//
//   namespace lm = qorv_inference::lm_invoker;
//   lm::SeaLionLMInvoker::Options options{.model_name = "aisingapore/Gemma-SEA-LION-v4-27B-IT"};
//   auto invoker = std::make_shared<lm::SeaLionLMInvoker>(std::move(options));  // SEA_LION_API_KEY
//   std::string prompt = "Apa khabar?";
//   qorv_inference::schema::LMOutput out = co_await invoker->invoke(std::move(prompt));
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
  QORV_LM_INVOKER_CALL_OPTIONS
  // No thinking: it is always off.
  QORV_LM_INVOKER_TRANSFORMER_OPTIONS
  QORV_LM_INVOKER_DEPRECATED_TRANSFORMER_OPTIONS
  QORV_LM_INVOKER_CLIENT_CONFIG_OPTION
  QORV_LM_INVOKER_CONTENT_POLICY_OPTION
  // Where the SEA-LION API is reached; tests point it at a local server.
  std::string base_url = std::string(SEA_LION_URL);
};

class SeaLionLMInvoker : public OpenAIChatCompletionsLMInvoker {
 public:
  using Options = SeaLionLMInvokerOptions;
  explicit SeaLionLMInvoker(Options options);
  // Provider, key variable, URL and attachment kinds of the family's shared construction.
  static const ChatCompletionsTraits& traits();
  std::string class_name() const override { return "SeaLionLMInvoker"; }
  std::shared_ptr<BaseLMInvoker> _copy() const override;
};

}  // namespace qorv_inference::lm_invoker
