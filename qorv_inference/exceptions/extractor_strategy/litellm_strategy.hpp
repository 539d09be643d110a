// Errors of the LiteLLM completion router, by exception type name only.
#pragma once

#include "qorv_inference/exceptions/extractor_strategy/base_strategy.hpp"

namespace qorv_inference::exceptions::extractor_strategy {

const TextErrorTable& LITELLM_EXCEPTION_MAPPING();

class LiteLLMExtractionStrategy : public BaseExtractionStrategy {
 public:
  std::string class_name() const override { return "LiteLLMExtractionStrategy"; }
  const TextErrorTable& exception_mapping() const override;
};

}  // namespace qorv_inference::exceptions::extractor_strategy
