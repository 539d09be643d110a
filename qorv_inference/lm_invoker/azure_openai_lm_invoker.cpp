#include "qorv_inference/lm_invoker/azure_openai_lm_invoker.hpp"

#include <cstdlib>

#include "qorv_core/optional_packages.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/utils/openai.hpp"

namespace qorv_inference::lm_invoker {

namespace {

constexpr std::string_view API_KEY_ENV = "AZURE_OPENAI_API_KEY";

}  // namespace

// The key and the endpoint, checked before the shared construction runs.
struct AzureOpenAILMInvoker::Checked {
  qorv_core::Secret api_key;
  OpenAISharedAttributes attributes;
};

namespace {

AzureOpenAILMInvoker::Options& checked_options(AzureOpenAILMInvoker::Options& options) {
  const bool given = options.api_key && !options.api_key->empty();
  if (!given) {
    const char* env = std::getenv(std::string(API_KEY_ENV).c_str());
    if (env == nullptr || *env == '\0') {
      throw qorv_core::ValueError(
          "If `api_key` is not provided, the `AZURE_OPENAI_API_KEY` environment variable must be "
          "set.");
    }
    options.api_key = qorv_core::Secret(env);
  }
  utils::refuse_url_userinfo(options.azure_endpoint, "azure_endpoint");
  const std::string_view suffix = constants::AZURE_OPENAI_URL_SUFFIX;
  if (!options.azure_endpoint.ends_with(suffix)) {
    exceptions::InvokerErrorArgs args;
    args.class_name = "AzureOpenAILMInvoker";
    args.message = "The Azure OpenAI endpoint must end with '" + std::string(suffix) +
                   "'. Received: '" + options.azure_endpoint + "'.";
    throw exceptions::ProviderInvalidArgsError(std::move(args));
  }
  return options;
}

OpenAISharedAttributes shared_of(AzureOpenAILMInvoker::Options& o) {
  OpenAISharedAttributes a;
  qs::ModelId id;
  id.provider = qs::ModelProvider::AZURE_OPENAI;
  id.name = o.azure_deployment;
  id.path = o.azure_endpoint;
  a.model_id = std::move(id);
  a.default_hyperparameters = std::move(o.default_hyperparameters);
  a.tools = std::move(o.tools);
  a.response_schema = std::move(o.response_schema);
  a.output_analytics = o.output_analytics;
  a.retry_config = std::move(o.retry_config);
  a.input_transformers = std::move(o.input_transformers);
  a.output_transformers = std::move(o.output_transformers);
  a.thinking = std::move(o.thinking);
  a.image_generation = false;
  a.input_transformer = std::move(o.input_transformer);
  a.output_transformer = std::move(o.output_transformer);
  a.client_config = std::move(o.client_config);
  a.content_policy = std::move(o.content_policy);
  return a;
}

}  // namespace

AzureOpenAILMInvoker::AzureOpenAILMInvoker(Options options)
    : AzureOpenAILMInvoker(Checked{}, checked_options(options)) {}

AzureOpenAILMInvoker::AzureOpenAILMInvoker(Checked, Options& options)
    : OpenAILMInvoker(SharedTag{}, shared_of(options)) {
  _init_shared_attributes();
  qorv_core::CheckOptionalPackagesOptions check;
  check.extras = "openai";
  qorv_core::check_optional_packages("openai", check);
  _set_client_kwargs(options.model_kwargs, std::move(options.api_key), options.azure_endpoint);
  _output_hooks.clear();
  _streaming_hooks.clear();
  _register_persistent_client();
}

}  // namespace qorv_inference::lm_invoker
