/*
 * Classifies LiteLLM errors by the qualified name of the exception type. The strategy overrides
 * the exception table alone, so status, codes and message wording are left to the behaviour
 * inherited from BaseExtractionStrategy.
 */
#include "qorv_inference/exceptions/extractor_strategy/litellm_strategy.hpp"

namespace qorv_inference::exceptions::extractor_strategy {

// Keys include the `litellm.` prefix, so a bare `RateLimitError` is not a key here. An exceeded
// budget shares ProviderRateLimitError with real rate limits instead of using
// ProviderBillingError, and an unknown provider is reported in the same way as an unknown model.
const TextErrorTable& LITELLM_EXCEPTION_MAPPING() {
  static const TextErrorTable table = {
      {"litellm.AuthenticationError", error_class<ProviderAuthError>()},
      {"litellm.BadRequestError", error_class<ProviderInvalidArgsError>()},
      {"litellm.BudgetExceededError", error_class<ProviderRateLimitError>()},
      {"litellm.ContentPolicyViolationError", error_class<ProviderInvalidArgsError>()},
      {"litellm.ContextWindowExceededError", error_class<ProviderInvalidArgsError>()},
      {"litellm.InternalServerError", error_class<ProviderInternalError>()},
      {"litellm.InvalidRequestError", error_class<ProviderInvalidArgsError>()},
      {"litellm.JSONSchemaValidationError", error_class<ProviderInvalidArgsError>()},
      {"litellm.LiteLLMUnknownProvider", error_class<ModelNotFoundError>()},
      {"litellm.NotFoundError", error_class<ModelNotFoundError>()},
      {"litellm.RateLimitError", error_class<ProviderRateLimitError>()},
      {"litellm.ServiceUnavailableError", error_class<ProviderOverloadedError>()},
      {"litellm.UnprocessableEntityError", error_class<ProviderInvalidArgsError>()},
      {"litellm.UnsupportedParamsError", error_class<ProviderInvalidArgsError>()},
  };
  return table;
}

const TextErrorTable& LiteLLMExtractionStrategy::exception_mapping() const {
  static const TextErrorTable table = LITELLM_EXCEPTION_MAPPING();
  return table;
}

}  // namespace qorv_inference::exceptions::extractor_strategy
