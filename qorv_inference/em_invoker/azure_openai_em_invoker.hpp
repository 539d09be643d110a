// AzureOpenAIEMInvoker: texts to vectors with an embedding deployment of an Azure OpenAI
// resource, through its OpenAI-compatible v1 endpoint (ending in "/openai/v1"); the
// deployment name travels as the request's model.
//
//   auto invoker = std::make_shared<AzureOpenAIEMInvoker>(AzureOpenAIEMInvokerOptions{
//       .azure_endpoint = "https://my-resource.openai.azure.com/openai/v1",
//       .azure_deployment = "embeddings"});
//   qorv_inference::schema::Vector vector = co_await
//   invoker->invoke(qorv_inference::schema::EMContent("Hello"));
#pragma once

#include "qorv_inference/em_invoker/openai_em_invoker.hpp"

namespace qorv_inference::em_invoker {

struct AzureOpenAIEMInvokerOptions {
  std::string azure_endpoint{};
  std::string azure_deployment{};
  // None or empty: AZURE_OPENAI_API_KEY, read at construction.
  std::optional<qorv_core::Secret> api_key = std::nullopt;
  std::optional<qorv_core::Json> model_kwargs = std::nullopt;
  QORV_EM_INVOKER_OPTIONS
};

class AzureOpenAIEMInvoker final : public OpenAIEMInvoker {
 public:
  using Options = AzureOpenAIEMInvokerOptions;

  // ValueError without a key; ProviderInvalidArgsError for an endpoint without the suffix.
  explicit AzureOpenAIEMInvoker(Options options);

  std::string class_name() const override { return "AzureOpenAIEMInvoker"; }
};

}  // namespace qorv_inference::em_invoker
