// The extractor of providers without one of their own: the common transport strategy alone.
#pragma once

#include "qorv_inference/exceptions/error_extractor/error_extractor.hpp"

namespace qorv_inference::exceptions::error_extractor {

class CommonErrorExtractor : public BaseErrorExtractor {
 public:
  CommonErrorExtractor();
  std::string class_name() const override { return "CommonErrorExtractor"; }
  // This class as a value.
  static const ExtractorClass& cls();
};

}  // namespace qorv_inference::exceptions::error_extractor
