// OpenRouterLMInvoker: OpenRouter's Chat Completions API, with provider-routing preferences,
// its web-search tool and URL citations read from message and delta annotations.
//
//   namespace lm = qorv_inference::lm_invoker;
//   lm::OpenRouterLMInvoker::Options options{.model_name = "openai/gpt-4o-mini",
//                                        .provider = qorv_core::Json::array({"openai"})};
//   // The key comes from OPENROUTER_API_KEY.
//   auto invoker = std::make_shared<lm::OpenRouterLMInvoker>(std::move(options));
//   std::string prompt = "Hello";
//   qorv_inference::schema::LMOutput out = co_await invoker->invoke(std::move(prompt));
#pragma once

#include <string_view>

#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace qorv_inference::lm_invoker {

inline constexpr std::string_view OPENROUTER_URL = "https://openrouter.ai/api/v1";

struct OpenRouterLMInvokerOptions {
  std::string model_name{};
  // None or empty: OPENROUTER_API_KEY.
  std::optional<qorv_core::Secret> api_key = std::nullopt;
  // Routing preferences: a provider name or a list of names (an "order"), or a mapping sent
  // as it is.
  std::optional<qorv_core::Json> provider = std::nullopt;
  std::optional<qorv_core::Json> model_kwargs = std::nullopt;
  QORV_LM_INVOKER_CALL_OPTIONS
  QORV_LM_INVOKER_THINKING_OPTION
  QORV_LM_INVOKER_TRANSFORMER_OPTIONS
  QORV_LM_INVOKER_DEPRECATED_TRANSFORMER_OPTIONS
  QORV_LM_INVOKER_CLIENT_CONFIG_OPTION
  bool include_raw_response = false;
  // No content policy: an OpenRouter invoker never has one.
  // Where OpenRouter is reached; tests point it at a local server.
  std::string base_url = std::string(OPENROUTER_URL);
};

class OpenRouterLMInvoker : public OpenAIChatCompletionsLMInvoker {
 public:
  using Options = OpenRouterLMInvokerOptions;

  explicit OpenRouterLMInvoker(Options options);
  // Provider, key variable, URL and attachment kinds of the family's shared construction.
  static const ChatCompletionsTraits& traits();

  std::string class_name() const override { return "OpenRouterLMInvoker"; }
  std::shared_ptr<BaseLMInvoker> _copy() const override;

  // The normalised routing preferences; fixed at construction.
  std::optional<qorv_core::Json> provider_config{};

  void _build_config() override;
  static qorv_core::Json _format_native_tool(const qorv_inference::schema::NativeTool& tool);
  std::unique_ptr<openai_chat_completions::OutputMapper> _make_output_mapper() const override;
};

}  // namespace qorv_inference::lm_invoker
