// LangChain's own errors, by the error code they carry.
#pragma once

#include "qorv_inference/exceptions/extractor_strategy/base_strategy.hpp"

namespace qorv_inference::exceptions::extractor_strategy {

const TextErrorTable& LANGCHAIN_RESPONSE_DETAIL_MAPPING();

class LangChainExtractionStrategy : public BaseExtractionStrategy {
 public:
  std::string class_name() const override { return "LangChainExtractionStrategy"; }
  const TextErrorTable& response_detail_mapping() const override;
  // The `error_code` attribute, unconverted.
  std::optional<qorv_core::Json> _extract_response_detail(const RawError& error) const override;
};

}  // namespace qorv_inference::exceptions::extractor_strategy
