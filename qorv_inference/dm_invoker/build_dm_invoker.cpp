#include "qorv_inference/dm_invoker/build_dm_invoker.hpp"

#include <string>
#include <typeinfo>
#include <vector>

#include "qorv_core/retry.hpp"
#include "qorv_inference/dm_invoker/openai_dm_invoker.hpp"
#include "qorv_inference/dm_invoker/openrouter_dm_invoker.hpp"
#include "qorv_inference/dm_invoker/perplexity_dm_invoker.hpp"
#include "qorv_inference/dm_invoker/typesafe_dm_invoker.hpp"
#include "qorv_inference/invoker_core/option_params.hpp"
#include "qorv_inference/schema/config.hpp"

namespace qorv_inference::dm_invoker {

using qorv_core::Accepts;
using qorv_core::JsonKind;
using qorv_core::Kwargs;
using qorv_core::Param;
using qorv_core::param;
using qorv_core::Value;

namespace {

// The settings every decision-model class takes by name.
template <typename O>
std::vector<Param<O>> dm_params() {
  std::vector<Param<O>> params;
  params.push_back(param("model_name", &O::model_name, qorv_core::REQUIRED));
  params.push_back(param("api_key", &O::api_key));
  params.push_back(param("default_hyperparameters", &O::default_hyperparameters));
  params.push_back(invoker_core::option_params::retry_config_param<O>());
  params.push_back(invoker_core::option_params::client_config_param<O>());
  params.push_back(param("model_kwargs", &O::model_kwargs));
  return params;
}

template <typename Invoker>
utils::InvokerClass<BaseDMInvoker> dm_invoker_class(
    std::string name, std::vector<Param<typename Invoker::Options>> params) {
  return {name, [name, params = std::move(params)](const Kwargs& kwargs) {
            auto options = qorv_core::bind_kwargs(name, kwargs, params);
            return std::shared_ptr<BaseDMInvoker>(std::make_shared<Invoker>(std::move(options)));
          }};
}

std::vector<Param<OpenRouterDMInvokerOptions>> openrouter_params() {
  auto params = dm_params<OpenRouterDMInvokerOptions>();
  params.push_back(param("provider", &OpenRouterDMInvokerOptions::provider));
  return params;
}

}  // namespace

const utils::ProviderToInvokerMap<BaseDMInvoker>& PROVIDER_TO_DM_INVOKER_MAP() {
  static const utils::ProviderToInvokerMap<BaseDMInvoker> table = {
      {qorv_inference::schema::ModelProvider::OPENAI,
       dm_invoker_class<OpenAIDMInvoker>("OpenAIDMInvoker", dm_params<OpenAIDMInvokerOptions>())},
      {qorv_inference::schema::ModelProvider::OPENROUTER,
       dm_invoker_class<OpenRouterDMInvoker>("OpenRouterDMInvoker", openrouter_params())},
      {qorv_inference::schema::ModelProvider::PERPLEXITY,
       dm_invoker_class<PerplexityDMInvoker>("PerplexityDMInvoker",
                                             dm_params<PerplexityDMInvokerOptions>())},
      {qorv_inference::schema::ModelProvider::TYPESAFE,
       dm_invoker_class<TypeSafeDMInvoker>("TypeSafeDMInvoker",
                                           dm_params<TypeSafeDMInvokerOptions>())},
  };
  return table;
}

std::shared_ptr<BaseDMInvoker> build_dm_invoker(const utils::ModelIdArg& model_id,
                                                const Value& credentials,
                                                const std::optional<Kwargs>& config) {
  return utils::build_invoker(model_id, credentials, config, PROVIDER_TO_DM_INVOKER_MAP());
}

}  // namespace qorv_inference::dm_invoker
