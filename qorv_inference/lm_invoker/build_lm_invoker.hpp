// Defines a convenience function to build a language model invoker.
//
// build_lm_invoker: a language-model invoker of any provider of the table from a model id,
// credentials and further constructor settings, without naming the provider's class.
//
//   namespace lm_invoker = qorv_inference::lm_invoker;
//   qorv_core::Kwargs config{{"default_hyperparameters", qorv_core::Json{{"temperature", 0}}}};
//   // Groq's key comes from GROQ_API_KEY when no credentials are given.
//   std::shared_ptr<lm_invoker::BaseLMInvoker> invoker =
//       lm_invoker::build_lm_invoker("groq/llama-3.1-8b-instant", qorv_core::Value(), config);
//   qorv_inference::schema::LMOutput out = co_await invoker->invoke(std::string("Hello"));
#pragma once

#include <memory>
#include <optional>

#include "qorv_core/kwargs.hpp"
#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"
#include "qorv_inference/utils/build_invoker.hpp"

namespace qorv_inference::lm_invoker {

// The provider rows, built once, in the order the invalid-provider error lists them.
const utils::ProviderToInvokerMap<BaseLMInvoker>& PROVIDER_TO_LM_INVOKER_MAP();

// `model_id`: text in the model-id form or a ModelId. `credentials`: an API key (text or
// Secret), or a mapping for the providers that take one; none lets the class find its own,
// except for the OpenAI-compatible providers of the Chat Completions table, whose key then
// comes from the provider's variable and whose base URL is always the table's. `config`: the
// class's further constructor settings by name; it is written to the log (without its
// credentials and client configuration), so credentials belong in `credentials` only.
// ValueError "If credentials are not provided, the <VAR> environment variable must be set."
// for a compatible provider without a usable key (an empty text too); ValueError "Invalid
// model provider: ..." for a provider without a row; TypeError for a setting the class does
// not take; the class's own errors pass through.
std::shared_ptr<BaseLMInvoker> build_lm_invoker(
    const utils::ModelIdArg& model_id, const qorv_core::Value& credentials = {},
    const std::optional<qorv_core::Kwargs>& config = std::nullopt);

}  // namespace qorv_inference::lm_invoker
