// AzureOpenAILMInvoker: a model deployment of Azure OpenAI through its OpenAI-compatible v1
// endpoint ("https://<resource>.openai.azure.com/openai/v1"); requests, streaming and output
// handling are the OpenAI invoker's. The key comes from `api_key` or AZURE_OPENAI_API_KEY.
//
//   namespace lm = qorv_inference::lm_invoker;
//   lm::AzureOpenAILMInvokerOptions options{
//       .azure_endpoint = "https://my-resource.openai.azure.com/openai/v1",
//       .azure_deployment = "gpt-4.1-prod"};
//   auto invoker = std::make_shared<lm::AzureOpenAILMInvoker>(std::move(options));
//   std::string prompt = "Hello";
//   qorv_inference::schema::LMOutput out = co_await invoker->invoke(std::move(prompt));
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"

namespace qorv_inference::lm_invoker {

struct AzureOpenAILMInvokerOptions {
  std::string azure_endpoint{};
  std::string azure_deployment{};
  std::optional<qorv_core::Secret> api_key = std::nullopt;
  std::optional<qorv_core::Json> model_kwargs = std::nullopt;
  QORV_LM_INVOKER_CALL_OPTIONS
  QORV_LM_INVOKER_THINKING_OPTION
  QORV_LM_INVOKER_TRANSFORMER_OPTIONS
  QORV_LM_INVOKER_DEPRECATED_TRANSFORMER_OPTIONS
  QORV_LM_INVOKER_CLIENT_CONFIG_OPTION
  QORV_LM_INVOKER_CONTENT_POLICY_OPTION
};

class AzureOpenAILMInvoker : public OpenAILMInvoker {
 public:
  using Options = AzureOpenAILMInvokerOptions;

  // ValueError without a key; ProviderInvalidArgsError for an endpoint not ending in
  // "/openai/v1". Both are checked before anything is set up.
  explicit AzureOpenAILMInvoker(Options options);

  std::string class_name() const override { return "AzureOpenAILMInvoker"; }
  std::shared_ptr<BaseLMInvoker> _copy() const override;

 private:
  struct Checked {};
  AzureOpenAILMInvoker(Checked checked, Options& options);
};

}  // namespace qorv_inference::lm_invoker
