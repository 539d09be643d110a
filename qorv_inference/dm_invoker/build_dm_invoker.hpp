// build_dm_invoker: a decision-model invoker of any supported provider from a model id,
// credentials and further constructor settings, without naming the provider's class.
//
//   qorv_core::Kwargs config = {{"default_hyperparameters", qorv_core::Json{{"seed", 7}}}};
//   std::shared_ptr<BaseDMInvoker> invoker = build_dm_invoker(
//       "perplexity/pplx-decider-v1-27b", qorv_core::Value(qorv_core::Secret(key)), config);
//   qorv_inference::schema::OrderedMap<qorv_inference::schema::DMQuestion> questions = {{"urgent",
//   qorv_inference::schema::DMQuestion::noul("Urgent?")}}; qorv_inference::schema::DMContent
//   state("Server down"); qorv_inference::schema::DMOutput out = co_await
//   invoker->invoke(std::move(state), std::move(questions));
#pragma once

#include <memory>
#include <optional>

#include "qorv_core/kwargs.hpp"
#include "qorv_inference/dm_invoker/dm_invoker.hpp"
#include "qorv_inference/utils/build_invoker.hpp"

namespace qorv_inference::dm_invoker {

// The provider rows, in the order the invalid-provider error lists them.
const utils::ProviderToInvokerMap<BaseDMInvoker>& PROVIDER_TO_DM_INVOKER_MAP();

// Credentials: an API key (text or Secret); a mapping or anything else is ignored. `config`:
// the class's constructor settings by name ("default_hyperparameters", "retry_config",
// "client_config", "model_kwargs", OpenRouter's "provider"). ValueError "Invalid model
// provider: ..." for a provider without a row; the class's own errors pass through.
std::shared_ptr<BaseDMInvoker> build_dm_invoker(
    const utils::ModelIdArg& model_id, const qorv_core::Value& credentials = {},
    const std::optional<qorv_core::Kwargs>& config = std::nullopt);

}  // namespace qorv_inference::dm_invoker
