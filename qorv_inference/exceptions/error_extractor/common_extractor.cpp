/*
 * Builds an extractor around one strategy and offers its class as a single shared value, which the
 * registry hands out for providers that have no row.
 */
#include "qorv_inference/exceptions/error_extractor/common_extractor.hpp"

#include "qorv_inference/exceptions/extractor_strategy/common_strategy.hpp"

namespace qorv_inference::exceptions::error_extractor {
namespace {

std::vector<std::unique_ptr<BaseExtractionStrategy>> common_only() {
  std::vector<std::unique_ptr<BaseExtractionStrategy>> s;
  s.push_back(std::make_unique<extractor_strategy::CommonExtractionStrategy>());
  return s;
}

}  // namespace

CommonErrorExtractor::CommonErrorExtractor() : BaseErrorExtractor(common_only()) {}

const ExtractorClass& CommonErrorExtractor::cls() {
  // Created once, so every call returns the same pointer and comparison by identity holds.
  static const ExtractorClass c = std::make_shared<const ExtractorClassInfo>(
      "CommonErrorExtractor", [] { return std::make_unique<CommonErrorExtractor>(); });
  return c;
}

}  // namespace qorv_inference::exceptions::error_extractor
