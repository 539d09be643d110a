/*
 * Points the OpenAI embedding invoker at an Azure OpenAI deployment. Key and endpoint are checked
 * inside the base-class initializer, so a bad one throws before OpenAIEMInvoker is built. The
 * deployment becomes the model name, and the endpoint serves as both model path and base URL.
 */
#include "qorv_inference/em_invoker/azure_openai_em_invoker.hpp"

#include "qorv_clients/client_options.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/utils/openai.hpp"

namespace qorv_inference::em_invoker {

namespace {

constexpr const char* AZURE_KEY_ENV = "AZURE_OPENAI_API_KEY";

// The key and the endpoint, checked before anything is built (the key first).
AzureOpenAIEMInvoker::Options& checked(AzureOpenAIEMInvoker::Options& options) {
  options.api_key = qorv_clients::require_api_key(std::move(options.api_key), AZURE_KEY_ENV);
  // Before the suffix check, whose message shows the endpoint.
  utils::refuse_url_userinfo(options.azure_endpoint, "azure_endpoint");
  const std::string_view suffix = constants::AZURE_OPENAI_URL_SUFFIX;
  // The match is exact: an endpoint ending in "/openai/v1" passes, the same one with a trailing
  // slash is refused.
  if (!options.azure_endpoint.ends_with(suffix)) {
    exceptions::InvokerErrorArgs args;
    args.class_name = "AzureOpenAIEMInvoker";
    args.message = "The Azure OpenAI endpoint must end with '" + std::string(suffix) +
                   "'. Received: '" + options.azure_endpoint + "'.";
    throw exceptions::ProviderInvalidArgsError(std::move(args));
  }
  return options;
}

qorv_inference::schema::ModelId azure_model_id(const AzureOpenAIEMInvoker::Options& options) {
  qorv_inference::schema::ModelId id;
  id.provider = qorv_inference::schema::ModelProvider::AZURE_OPENAI;
  id.name = options.azure_deployment;
  id.path = options.azure_endpoint;
  return id;
}

}  // namespace

AzureOpenAIEMInvoker::AzureOpenAIEMInvoker(Options options)
    : OpenAIEMInvoker(SharedTag{},
                      base_em_invoker_options(azure_model_id(checked(options)), options)) {
  // `checked` stored the resolved key back into `options`, so the key moved on here is the final
  // one.
  _init_shared_attributes({.api_key = std::move(options.api_key),
                           .base_url = options.azure_endpoint,
                           .model_kwargs = std::move(options.model_kwargs),
                           .key_env = AZURE_KEY_ENV});
}

}  // namespace qorv_inference::em_invoker
