/*
 * Classifies xAI errors by gRPC status instead of HTTP status. The extractor passes the code's
 * text on as the response detail, and the table pairs that text with an error class.
 */
#include "qorv_inference/exceptions/extractor_strategy/xai_strategy.hpp"

namespace qorv_inference::exceptions::extractor_strategy {

// Keys must match the whole text, prefix included: "StatusCode.NOT_FOUND" is a key, "NOT_FOUND" is
// not. The gRPC codes CANCELLED and UNKNOWN have no row, so this table does not classify them.
// Existing resources, aborted operations and failed preconditions share ProviderConflictError.
const TextErrorTable& GRPC_STATUS_CODE_MAPPING() {
  static const TextErrorTable table = {
      {"StatusCode.UNAVAILABLE", error_class<APIConnectionError>()},
      {"StatusCode.INTERNAL", error_class<ProviderInternalError>()},
      {"StatusCode.DEADLINE_EXCEEDED", error_class<APITimeoutError>()},
      {"StatusCode.INVALID_ARGUMENT", error_class<ProviderInvalidArgsError>()},
      {"StatusCode.NOT_FOUND", error_class<ModelNotFoundError>()},
      {"StatusCode.PERMISSION_DENIED", error_class<ProviderAuthError>()},
      {"StatusCode.UNAUTHENTICATED", error_class<ProviderAuthError>()},
      {"StatusCode.RESOURCE_EXHAUSTED", error_class<ProviderRateLimitError>()},
      {"StatusCode.OUT_OF_RANGE", error_class<ProviderInvalidArgsError>()},
      {"StatusCode.ALREADY_EXISTS", error_class<ProviderConflictError>()},
      {"StatusCode.ABORTED", error_class<ProviderConflictError>()},
      {"StatusCode.FAILED_PRECONDITION", error_class<ProviderConflictError>()},
      {"StatusCode.UNIMPLEMENTED", error_class<ProviderInvalidArgsError>()},
      {"StatusCode.DATA_LOSS", error_class<ProviderInternalError>()},
  };
  return table;
}

const TextErrorTable& XAIExtractionStrategy::response_detail_mapping() const {
  static const TextErrorTable table = GRPC_STATUS_CODE_MAPPING();
  return table;
}

std::optional<qorv_core::Json> XAIExtractionStrategy::_extract_response_detail(
    const RawError& error) const {
  // An error without a gRPC code, for example one raised outside a call, yields no detail.
  if (!error.grpc_code) return std::nullopt;
  return qorv_core::Json(*error.grpc_code);
}

}  // namespace qorv_inference::exceptions::extractor_strategy
