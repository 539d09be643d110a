// Errors of the Cohere client library, by message and type name only.
#pragma once

#include "qorv_inference/exceptions/extractor_strategy/base_strategy.hpp"

namespace qorv_inference::exceptions::extractor_strategy {

const TextErrorTable& COHERE_EXCEPTION_MAPPING();
const TextErrorTable& COHERE_MESSAGE_PATTERN_MAPPING();

class CohereExtractionStrategy : public BaseExtractionStrategy {
 public:
  std::string class_name() const override { return "CohereExtractionStrategy"; }
  const TextErrorTable& exception_mapping() const override;
  const PatternTable& message_pattern_mapping() const override;
};

}  // namespace qorv_inference::exceptions::extractor_strategy
