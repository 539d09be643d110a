// Errors of the AWS SDK layer the Bedrock invokers call through. The status and headers
// come from the response metadata ("HTTPStatusCode", "HTTPHeaders") a service error carries,
// which the raw error presents as its response.
#pragma once

#include "qorv_inference/exceptions/extractor_strategy/base_strategy.hpp"

namespace qorv_inference::exceptions::extractor_strategy {

const TextErrorTable& BEDROCK_EXCEPTION_MAPPING();
const TextErrorTable& BEDROCK_MESSAGE_PATTERN_MAPPING();

class BedrockExtractionStrategy : public BaseExtractionStrategy {
 public:
  std::string class_name() const override { return "BedrockExtractionStrategy"; }
  const TextErrorTable& exception_mapping() const override;
  const PatternTable& message_pattern_mapping() const override;
  const StatusErrorTable& status_code_mapping() const override;
  std::optional<qorv_core::Json> _extract_status_code(const RawError& error) const override;
  utils::HeaderPairs _extract_headers(const RawError& error) const override;
};

}  // namespace qorv_inference::exceptions::extractor_strategy
