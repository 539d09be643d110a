// DeepSeekLMInvoker: A language model invoker to interact with DeepSeek API. Structured
// output is a forced tool call, thinking a switch in the request body, and the cached-token
// count DeepSeek's own prompt-cache-hit counter.
//
//   namespace lm = qorv_inference::lm_invoker;
//   lm::DeepSeekLMInvoker::Options options{.model_name = "deepseek-chat"};  // DEEPSEEK_API_KEY
//   auto invoker = std::make_shared<lm::DeepSeekLMInvoker>(std::move(options));
//   std::string prompt = "Hello";
//   qorv_inference::schema::LMOutput out = co_await invoker->invoke(std::move(prompt));
#pragma once

#include <string_view>

#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace qorv_inference::lm_invoker {

inline constexpr std::string_view DEEPSEEK_URL = "https://api.deepseek.com/v1";

struct DeepSeekLMInvokerOptions {
  std::string model_name{};
  // None or empty: DEEPSEEK_API_KEY.
  std::optional<qorv_core::Secret> api_key = std::nullopt;
  std::optional<qorv_core::Json> model_kwargs = std::nullopt;
  QORV_LM_INVOKER_CALL_OPTIONS
  QORV_LM_INVOKER_THINKING_OPTION
  QORV_LM_INVOKER_TRANSFORMER_OPTIONS
  QORV_LM_INVOKER_CLIENT_CONFIG_OPTION
  QORV_LM_INVOKER_CONTENT_POLICY_OPTION
  // Where the DeepSeek API is reached; tests point it at a local server.
  std::string base_url = std::string(DEEPSEEK_URL);
};

class DeepSeekLMInvoker : public OpenAIChatCompletionsLMInvoker {
 public:
  using Options = DeepSeekLMInvokerOptions;

  explicit DeepSeekLMInvoker(Options options);
  // Provider, key variable, URL and attachment kinds of the family's shared construction.
  static const ChatCompletionsTraits& traits();

  std::string class_name() const override { return "DeepSeekLMInvoker"; }
  std::shared_ptr<BaseLMInvoker> _copy() const override;

  // Tools, the response schema as a forced tool, the thinking switch under "extra_body".
  // ValueError "The `response_schema` parameter is not compatible with `tools`." first.
  void _build_config() override;
  std::unique_ptr<openai_chat_completions::OutputMapper> _make_output_mapper() const override;
};

}  // namespace qorv_inference::lm_invoker
