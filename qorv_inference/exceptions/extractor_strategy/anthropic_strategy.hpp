// Errors of the Anthropic client library.
#pragma once

#include "qorv_inference/exceptions/extractor_strategy/base_strategy.hpp"

namespace qorv_inference::exceptions::extractor_strategy {

// Functions instead of global objects, so each table is built on first use and can be called from
// another unit's static initialisers.
const TextErrorTable& ANTHROPIC_EXCEPTION_MAPPING();
const TextErrorTable& ANTHROPIC_MESSAGE_PATTERN_MAPPING();
const TextErrorTable& ANTHROPIC_RESPONSE_DETAIL_MAPPING();

// Overrides only the tables and the readers of the raw error. The order of the stages, the status
// code table and the building of the result are inherited from BaseExtractionStrategy.
class AnthropicExtractionStrategy : public BaseExtractionStrategy {
 public:
  std::string class_name() const override { return "AnthropicExtractionStrategy"; }
  const TextErrorTable& exception_mapping() const override;
  const PatternTable& message_pattern_mapping() const override;
  const TextErrorTable& response_detail_mapping() const override;
  // The error type of the body {"error": {"type": ...}}, as stored.
  std::optional<qorv_core::Json> _extract_response_detail(const RawError& error) const override;
  utils::HeaderPairs _extract_headers(const RawError& error) const override;
  std::optional<qorv_core::Json> _extract_status_code(const RawError& error) const override;
};

}  // namespace qorv_inference::exceptions::extractor_strategy
