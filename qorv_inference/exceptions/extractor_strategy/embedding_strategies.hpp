// Errors of the TwelveLabs and Voyage AI client libraries, by message and type name.
#pragma once

#include "qorv_inference/exceptions/extractor_strategy/base_strategy.hpp"

namespace qorv_inference::exceptions::extractor_strategy {

// These return raw rows, with message patterns still plain text; the compiled form comes from
// message_pattern_mapping() of the matching class.
const TextErrorTable& TWELVELABS_EXCEPTION_MAPPING();
const TextErrorTable& TWELVELABS_MESSAGE_PATTERN_MAPPING();
const TextErrorTable& VOYAGE_EXCEPTION_MAPPING();
const TextErrorTable& VOYAGE_MESSAGE_PATTERN_MAPPING();

// Replaces the two tables only. Status and header handling stay with the base class, so changes
// there reach this strategy too.
class TwelveLabsExtractionStrategy : public BaseExtractionStrategy {
 public:
  std::string class_name() const override { return "TwelveLabsExtractionStrategy"; }
  const TextErrorTable& exception_mapping() const override;
  const PatternTable& message_pattern_mapping() const override;
};

// Kept separate from the TwelveLabs strategy because the exception names and the limit wording
// differ.
class VoyageExtractionStrategy : public BaseExtractionStrategy {
 public:
  std::string class_name() const override { return "VoyageExtractionStrategy"; }
  const TextErrorTable& exception_mapping() const override;
  const PatternTable& message_pattern_mapping() const override;
};

}  // namespace qorv_inference::exceptions::extractor_strategy
