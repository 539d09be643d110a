// Errors of calls to the Jina AI API, by HTTP status alone. Every 5xx status resolves to a
// server-side error.
#pragma once

#include <array>

#include "qorv_inference/exceptions/extractor_strategy/base_strategy.hpp"

namespace qorv_inference::exceptions::extractor_strategy {

inline constexpr int HTTP_SERVER_ERROR_MIN = 500;
inline constexpr int HTTP_SERVER_ERROR_MAX = 600;  // excluded
inline constexpr std::array<int, 3> HTTP_OVERLOADED_STATUSES = {502, 503, 504};

const StatusErrorTable& JINA_STATUS_CODE_MAPPING();

class JinaExtractionStrategy : public BaseExtractionStrategy {
 public:
  std::string class_name() const override { return "JinaExtractionStrategy"; }
  const StatusErrorTable& status_code_mapping() const override;
  // The error's own `status`, else its response's `status_code`, unconverted.
  std::optional<qorv_core::Json> _extract_status_code(const RawError& error) const override;
};

}  // namespace qorv_inference::exceptions::extractor_strategy
