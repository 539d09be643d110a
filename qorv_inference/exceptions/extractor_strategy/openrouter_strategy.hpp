// The OpenAI strategy with OpenRouter's meanings (402 billing, 408 time-out, the in-flight
// budget limit), and the OpenRouter error-body readers the TypeSafe strategy shares.
#pragma once

#include <string_view>

#include "qorv_inference/exceptions/extractor_strategy/openai_strategy.hpp"

namespace qorv_inference::exceptions::extractor_strategy {

inline constexpr std::string_view OPENROUTER_IN_FLIGHT_BUDGET_LIMIT_SOURCE =
    "openrouter_in_flight_budget";
inline constexpr std::string_view OPENROUTER_MODERATION_ERROR_TYPE = "moderation";
inline constexpr std::string_view OPENROUTER_GUARDRAIL_ERROR_TYPE = "guardrail";

const StatusErrorTable& OPENROUTER_STATUS_CODE_MAPPING();
const TextErrorTable& OPENROUTER_RESPONSE_DETAIL_MAPPING();
const TextErrorTable& OPENROUTER_ERROR_TYPE_MAPPING();

// metadata.limit_source of the error payload (under "error" when that is an object).
std::optional<std::string> extract_openrouter_limit_source(const qorv_core::Json& body);
// The error type the body carries, or "moderation" / "guardrail" for those blocks.
std::optional<std::string> extract_openrouter_error_type(const qorv_core::Json& body);

class OpenRouterOpenAIExtractionStrategy : public OpenAIExtractionStrategy {
 public:
  std::string class_name() const override { return "OpenRouterOpenAIExtractionStrategy"; }
  const TextErrorTable& response_detail_mapping() const override;
  const StatusErrorTable& status_code_mapping() const override;
  std::optional<qorv_core::Json> _extract_response_detail(const RawError& error) const override;
};

}  // namespace qorv_inference::exceptions::extractor_strategy
