// Defines a convenience function to build an embedding model invoker.
//
// build_em_invoker: an embedding-model invoker of any provider of the table from a model id,
// credentials and further constructor settings, without naming the provider's class.
//
//   qorv_core::Kwargs config{{"vector_fuser", qorv_core::Json("average")}};
//   std::shared_ptr<qorv_inference::em_invoker::BaseEMInvoker> invoker =
//       qorv_inference::em_invoker::build_em_invoker(
//           "openai/text-embedding-3-small", qorv_core::Value(qorv_core::Secret(key)), config);
//   qorv_inference::schema::Vector vector = co_await invoker->invoke(std::string("Hello"));
#pragma once

#include <memory>
#include <optional>

#include "qorv_core/kwargs.hpp"
#include "qorv_inference/em_invoker/em_invoker.hpp"
#include "qorv_inference/utils/build_invoker.hpp"

namespace qorv_inference::em_invoker {

// The provider rows, built once, in the order the invalid-provider error lists them.
const utils::ProviderToInvokerMap<BaseEMInvoker>& PROVIDER_TO_EM_INVOKER_MAP();

// `model_id`: text in the model-id form or a ModelId: "openai/<name>" or
// "openai/<base URL>:<name>" (likewise cohere, jina; vllm needs the URL; snowflake parses it
// and its class refuses it), "azure-openai/<endpoint URL>:<deployment>",
// "langchain/<class path>:<name>", "huggingface/<org>/<name>", the name alone for bedrock,
// google, twelvelabs and voyage. `credentials`: an API key (text or Secret), a path ending in
// ".json" (Google's service-account file), or a mapping (Bedrock's access keys, Google's
// service-account record, LangChain's model arguments); none lets the class find its own.
// `config`: the class's further constructor settings by name; it is written to the log
// (without its credentials, its client configuration and Snowflake's connection settings),
// so credentials belong in `credentials` only. ValueError "Invalid model provider: ..." for a
// provider without a row; TypeError for a setting the class does not take or a missing one;
// the class's own errors pass through.
std::shared_ptr<BaseEMInvoker> build_em_invoker(
    const utils::ModelIdArg& model_id, const qorv_core::Value& credentials = {},
    const std::optional<qorv_core::Kwargs>& config = std::nullopt);

}  // namespace qorv_inference::em_invoker
