// Cross-provider errors: transport failures of the HTTP layer by type name, and any error
// carrying an HTTP response whose status the default table knows.
#pragma once

#include "qorv_inference/exceptions/extractor_strategy/base_strategy.hpp"

namespace qorv_inference::exceptions::extractor_strategy {

// Transport failure type names to their invoker error classes, ten rows in order.
const TextErrorTable& HTTP_ERROR_MAPPING();

class CommonExtractionStrategy : public BaseExtractionStrategy {
 public:
  std::string class_name() const override { return "CommonExtractionStrategy"; }
  const TextErrorTable& exception_mapping() const override;
  std::optional<qorv_core::Json> _extract_status_code(const RawError& error) const override;
};

}  // namespace qorv_inference::exceptions::extractor_strategy
