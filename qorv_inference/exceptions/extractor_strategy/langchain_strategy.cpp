/*
 * Classifies LangChain errors by their error code: the extractor hands the code over as the
 * response detail, and the table pairs it with an error class.
 */
#include "qorv_inference/exceptions/extractor_strategy/langchain_strategy.hpp"

namespace qorv_inference::exceptions::extractor_strategy {

// A failure to parse the model's output counts as a provider-side error, while bad prompt input,
// tool results and message coercion are put down to the request's arguments.
const TextErrorTable& LANGCHAIN_RESPONSE_DETAIL_MAPPING() {
  static const TextErrorTable table = {
      {"INVALID_PROMPT_INPUT", error_class<ProviderInvalidArgsError>()},
      {"INVALID_TOOL_RESULTS", error_class<ProviderInvalidArgsError>()},
      {"MESSAGE_COERCION_FAILURE", error_class<ProviderInvalidArgsError>()},
      {"MODEL_AUTHENTICATION", error_class<ProviderAuthError>()},
      {"MODEL_NOT_FOUND", error_class<ModelNotFoundError>()},
      {"MODEL_RATE_LIMIT", error_class<ProviderRateLimitError>()},
      {"OUTPUT_PARSING_FAILURE", error_class<ProviderInternalError>()},
  };
  return table;
}

const TextErrorTable& LangChainExtractionStrategy::response_detail_mapping() const {
  // Copied from the shared table once, on the first call.
  static const TextErrorTable table = LANGCHAIN_RESPONSE_DETAIL_MAPPING();
  return table;
}

std::optional<qorv_core::Json> LangChainExtractionStrategy::_extract_response_detail(
    const RawError& error) const {
  return error.error_code;
}

}  // namespace qorv_inference::exceptions::extractor_strategy
