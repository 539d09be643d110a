// OpenRouterLMInvoker: OpenRouter's Chat Completions API, with provider-routing preferences,
// its web-search tool and URL citations read from message and delta annotations.
//
//   OpenRouterLMInvoker::Options options{.model_name = "openai/gpt-4o-mini",
//                                        .provider = qorv_core::Json::array({"openai"})};
//   auto invoker = std::make_shared<OpenRouterLMInvoker>(std::move(options));  // OPENROUTER_API_KEY
//   std::string prompt = "Hello";
//   qorv_inference::schema::LMOutput out = co_await invoker->invoke(prompt);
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
  std::optional<ClientConfigArg> client_config = std::nullopt;
  bool include_raw_response = false;
  // Where OpenRouter is reached; tests point it at a local server.
  std::string base_url = std::string(OPENROUTER_URL);
};

class OpenRouterLMInvoker : public OpenAIChatCompletionsLMInvoker {
 public:
  using Options = OpenRouterLMInvokerOptions;

  explicit OpenRouterLMInvoker(Options options);

  std::string class_name() const override { return "OpenRouterLMInvoker"; }

  // The normalised routing preferences; fixed at construction.
  std::optional<qorv_core::Json> provider_config{};

  void _build_config() override;
  static qorv_core::Json _format_native_tool(const qorv_inference::schema::NativeTool& tool);
  std::unique_ptr<openai_chat_completions::OutputMapper> _make_output_mapper() const override;
};

}  // namespace qorv_inference::lm_invoker
