// Errors of the OpenAI client library and of OpenAI-compatible services, and the errors
// raised for provider errors embedded in a response.
#pragma once

#include <array>
#include <string_view>

#include "qorv_inference/exceptions/extractor_strategy/base_strategy.hpp"

namespace qorv_inference::exceptions::extractor_strategy {

const TextErrorTable& OPENAI_EXCEPTION_MAPPING();
const TextErrorTable& OPENAI_RESPONSE_DETAIL_MAPPING();
const TextErrorTable& OPENAI_MESSAGE_PATTERN_MAPPING();
// The wording of a transient per-minute token throttle.
inline constexpr std::array<std::string_view, 2> OPENAI_TRANSIENT_THROTTLE_PROSE_PATTERNS = {
    R"((?i).*exceeded token rate limit.*)",
    R"((?i).*token.*(per\s*min(ute)?|tpm)\b.*)",
};

class OpenAIExtractionStrategy : public BaseExtractionStrategy {
 public:
  std::string class_name() const override { return "OpenAIExtractionStrategy"; }
  const TextErrorTable& exception_mapping() const override;
  const TextErrorTable& response_detail_mapping() const override;
  const PatternTable& message_pattern_mapping() const override;

  // The non-numeric provider error code; "insufficient_quota" worded as a token throttle
  // is left to the message stage.
  std::optional<qorv_core::Json> _extract_response_detail(const RawError& error) const override;
  bool _matches_transient_throttle_prose(const RawError& error) const;
  utils::HeaderPairs _extract_headers(const RawError& error) const override;
  // `status_code` when it is a non-zero number, else a numeric `code`.
  std::optional<qorv_core::Json> _extract_status_code(const RawError& error) const override;
};

}  // namespace qorv_inference::exceptions::extractor_strategy
