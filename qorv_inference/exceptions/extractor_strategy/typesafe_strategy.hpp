// Errors of the TypeSafe client library and of the HTTP client it runs on.
#pragma once

#include "qorv_inference/exceptions/extractor_strategy/base_strategy.hpp"

namespace qorv_inference::exceptions::extractor_strategy {

const StatusErrorTable& TYPESAFE_STATUS_CODE_MAPPING();
const TextErrorTable& TYPESAFE_EXCEPTION_MAPPING();

class TypeSafeExtractionStrategy : public BaseExtractionStrategy {
 public:
  std::string class_name() const override { return "TypeSafeExtractionStrategy"; }
  const TextErrorTable& response_detail_mapping() const override;
  const PatternTable& message_pattern_mapping() const override;
  const StatusErrorTable& status_code_mapping() const override;
  const TextErrorTable& exception_mapping() const override;
  // The limit source, else the error type, of the error body.
  std::optional<qorv_core::Json> _extract_response_detail(const RawError& error) const override;
  // The integer `status`; a text of digits is not converted.
  std::optional<qorv_core::Json> _extract_status_code(const RawError& error) const override;
};

}  // namespace qorv_inference::exceptions::extractor_strategy
