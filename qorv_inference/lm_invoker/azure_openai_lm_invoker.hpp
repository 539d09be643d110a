// AzureOpenAILMInvoker: a model deployment of Azure OpenAI through its OpenAI-compatible v1
// endpoint ("https://<resource>.openai.azure.com/openai/v1"); requests, streaming and output
// handling are the OpenAI invoker's. The key comes from `api_key` or AZURE_OPENAI_API_KEY.
//
//   AzureOpenAILMInvokerOptions options{
//       .azure_endpoint = "https://my-resource.openai.azure.com/openai/v1",
//       .azure_deployment = "gpt-4.1-prod"};
//   auto invoker = std::make_shared<AzureOpenAILMInvoker>(std::move(options));
//   LMOutput out = co_await invoker->invoke(std::string("Hello"));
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
  std::optional<qorv_core::Json> default_hyperparameters = std::nullopt;
  std::optional<std::vector<qs::LMTool>> tools = std::nullopt;
  std::optional<qs::ResponseSchema> response_schema = std::nullopt;
  std::optional<bool> output_analytics = std::nullopt;
  std::optional<RetryConfigArg> retry_config = std::nullopt;
  ThinkingArg thinking = false;
  std::optional<std::vector<input_transformer::InputTransformer>> input_transformers = std::nullopt;
  std::optional<std::vector<output_transformer::OutputTransformer>> output_transformers =
      std::nullopt;
  std::optional<input_transformer::InputTransformer> input_transformer = std::nullopt;
  std::optional<output_transformer::OutputTransformer> output_transformer = std::nullopt;
  std::optional<ClientConfigArg> client_config = std::nullopt;
  std::optional<ContentPolicyArg> content_policy = std::nullopt;
};

class AzureOpenAILMInvoker : public OpenAILMInvoker {
 public:
  using Options = AzureOpenAILMInvokerOptions;

  // ValueError without a key; ProviderInvalidArgsError for an endpoint not ending in
  // "/openai/v1". Both are checked before anything is set up.
  explicit AzureOpenAILMInvoker(Options options);

  std::string class_name() const override { return "AzureOpenAILMInvoker"; }

 private:
  struct Checked;
  AzureOpenAILMInvoker(Checked checked, Options& options);
};

}  // namespace qorv_inference::lm_invoker
