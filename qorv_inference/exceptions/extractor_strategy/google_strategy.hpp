// Errors of the Google Gen AI client library.
#pragma once

#include "qorv_inference/exceptions/extractor_strategy/base_strategy.hpp"

namespace qorv_inference::exceptions::extractor_strategy {

const TextErrorTable& GOOGLE_EXCEPTION_MAPPING();
const TextErrorTable& GOOGLE_MESSAGE_PATTERN_MAPPING();
// The default status rows with 504 set to APITimeoutError; the other entries follow the default
// table.
const StatusErrorTable& GOOGLE_STATUS_CODE_MAPPING();

// Overrides all the tables except the response detail one, which stays with the base class.
class GoogleExtractionStrategy : public BaseExtractionStrategy {
 public:
  std::string class_name() const override { return "GoogleExtractionStrategy"; }
  const TextErrorTable& exception_mapping() const override;
  const PatternTable& message_pattern_mapping() const override;
  const StatusErrorTable& status_code_mapping() const override;
  // The error's `code` attribute, unconverted.
  std::optional<qorv_core::Json> _extract_status_code(const RawError& error) const override;
  // Reads the response, unlike the status, so an error can have a status and still yield no
  // headers.
  utils::HeaderPairs _extract_headers(const RawError& error) const override;
};

}  // namespace qorv_inference::exceptions::extractor_strategy
