// Errors of the xAI gRPC client, by gRPC status.
#pragma once

#include "qorv_inference/exceptions/extractor_strategy/base_strategy.hpp"

namespace qorv_inference::exceptions::extractor_strategy {

// "StatusCode.<NAME>" to error class, fourteen rows.
const TextErrorTable& GRPC_STATUS_CODE_MAPPING();

class XAIExtractionStrategy : public BaseExtractionStrategy {
 public:
  std::string class_name() const override { return "XAIExtractionStrategy"; }
  const TextErrorTable& response_detail_mapping() const override;
  // The text form of the error's gRPC status code.
  std::optional<qorv_core::Json> _extract_response_detail(const RawError& error) const override;
};

}  // namespace qorv_inference::exceptions::extractor_strategy
