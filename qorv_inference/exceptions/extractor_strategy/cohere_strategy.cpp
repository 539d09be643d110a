/*
 * Sorts Cohere client errors into invoker error classes by supplying two tables to the inherited
 * resolution: message patterns and exception type names. Both are function-local statics, built on
 * first call, and the class overrides keep separate copies that last as long as the program. Stage
 * order, status reading and header reading are left to the base class.
 */
#include "qorv_inference/exceptions/extractor_strategy/cohere_strategy.hpp"

namespace qorv_inference::exceptions::extractor_strategy {

// Keys carry the full submodule path and are compared whole, so "cohere.errors.NotFoundError"
// would find no row. A gateway timeout counts as ProviderOverloadedError here, not
// APITimeoutError, and a not-found error as ProviderInvalidArgsError, not ModelNotFoundError.
const TextErrorTable& COHERE_EXCEPTION_MAPPING() {
  static const TextErrorTable table = {
      {"cohere.errors.bad_request_error.BadRequestError", error_class<ProviderInvalidArgsError>()},
      {"cohere.errors.client_closed_request_error.ClientClosedRequestError",
       error_class<ProviderInvalidArgsError>()},
      {"cohere.errors.forbidden_error.ForbiddenError", error_class<ProviderAuthError>()},
      {"cohere.errors.gateway_timeout_error.GatewayTimeoutError",
       error_class<ProviderOverloadedError>()},
      {"cohere.errors.internal_server_error.InternalServerError",
       error_class<ProviderInternalError>()},
      {"cohere.errors.invalid_token_error.InvalidTokenError", error_class<ProviderAuthError>()},
      {"cohere.errors.not_found_error.NotFoundError", error_class<ProviderInvalidArgsError>()},
      {"cohere.errors.not_implemented_error.NotImplementedError",
       error_class<ProviderInvalidArgsError>()},
      {"cohere.errors.service_unavailable_error.ServiceUnavailableError",
       error_class<ProviderOverloadedError>()},
      {"cohere.errors.too_many_requests_error.TooManyRequestsError",
       error_class<ProviderRateLimitError>()},
      {"cohere.errors.unauthorized_error.UnauthorizedError", error_class<ProviderAuthError>()},
      {"cohere.errors.unprocessable_entity_error.UnprocessableEntityError",
       error_class<ProviderInvalidArgsError>()},
  };
  return table;
}

// Both rows lead to ContextOverflowError, so their order does not affect the result. "Text is too
// long" meets the first; "exceeds maximum" meets the second, but "exceeds the maximum" does not,
// since only white space may stand between the words.
const TextErrorTable& COHERE_MESSAGE_PATTERN_MAPPING() {
  static const TextErrorTable table = {
      {R"(.*(input.*too\s+long|text.*too\s+long).*)", error_class<ContextOverflowError>()},
      {R"(.*(exceeds?\s+maximum|max\s+tokens?|token\s+limit).*)",
       error_class<ContextOverflowError>()},
  };
  return table;
}

const TextErrorTable& CohereExtractionStrategy::exception_mapping() const {
  static const TextErrorTable table = COHERE_EXCEPTION_MAPPING();
  return table;
}
const PatternTable& CohereExtractionStrategy::message_pattern_mapping() const {
  static const PatternTable table(COHERE_MESSAGE_PATTERN_MAPPING());
  return table;
}

}  // namespace qorv_inference::exceptions::extractor_strategy
