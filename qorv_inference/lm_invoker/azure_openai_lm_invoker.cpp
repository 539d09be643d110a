/*
 * Points the OpenAI invoker at an Azure deployment. The public constructor checks the key and
 * endpoint while forming the argument of the private one, so a bad option throws before any base
 * is constructed. The private one then sets up shared attributes, client keywords and hooks, and
 * registers the client last.
 */
#include "qorv_inference/lm_invoker/azure_openai_lm_invoker.hpp"

#include "qorv_clients/client_options.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/utils/openai.hpp"

namespace qorv_inference::lm_invoker {

namespace {

// The key and the endpoint, checked before the shared construction runs.
AzureOpenAILMInvoker::Options& checked_options(AzureOpenAILMInvoker::Options& options) {
  // The resolved key is stored back into the options, from where the private constructor later
  // moves it into the client keywords.
  options.api_key =
      qorv_clients::require_api_key(std::move(options.api_key), "AZURE_OPENAI_API_KEY");
  utils::refuse_url_userinfo(options.azure_endpoint, "azure_endpoint");
  const std::string_view suffix = constants::AZURE_OPENAI_URL_SUFFIX;
  // An exact suffix test: "/openai/v1/" is refused for its trailing slash.
  if (!options.azure_endpoint.ends_with(suffix)) {
    exceptions::InvokerErrorArgs args;
    // Written out because no object exists yet whose class_name() could be called.
    args.class_name = "AzureOpenAILMInvoker";
    args.message = "The Azure OpenAI endpoint must end with '" + std::string(suffix) +
                   "'. Received: '" + options.azure_endpoint + "'.";
    throw exceptions::ProviderInvalidArgsError(std::move(args));
  }
  return options;
}

}  // namespace

AzureOpenAILMInvoker::AzureOpenAILMInvoker(Options options)
    : AzureOpenAILMInvoker(Checked{}, checked_options(options)) {}

AzureOpenAILMInvoker::AzureOpenAILMInvoker(Checked, Options& options)
    : OpenAILMInvoker(SharedTag{},
                      base_lm_invoker_options(
                          qorv_inference::schema::ModelId{
                              .provider = qorv_inference::schema::ModelProvider::AZURE_OPENAI,
                              .name = options.azure_deployment,
                              .path = options.azure_endpoint},
                          options),
                      false, std::nullopt) {
  _init_shared_attributes();
  qorv_core::check_optional_packages("openai", {.extras = "openai"});
  _set_client_kwargs(options.model_kwargs, std::move(options.api_key), options.azure_endpoint);
  // Emptied after the shared set-up, so hooks it may have added do not stay on this invoker.
  _output_hooks.clear();
  _streaming_hooks.clear();
  _register_persistent_client();
}

}  // namespace qorv_inference::lm_invoker

namespace qorv_inference::lm_invoker {

std::shared_ptr<BaseLMInvoker> AzureOpenAILMInvoker::_copy() const {
  return copy_of(*this);
}

}  // namespace qorv_inference::lm_invoker
