// The ready-made extractor for failures raised through LangChain chat models: LangChain's
// error codes, then five providers' strategies, then the common one.
#pragma once

#include "qorv_inference/exceptions/error_extractor/error_extractor.hpp"

namespace qorv_inference::exceptions::error_extractor {

class LangChainErrorExtractor : public BaseErrorExtractor {
 public:
  LangChainErrorExtractor();
  std::string class_name() const override { return "LangChainErrorExtractor"; }
};

}  // namespace qorv_inference::exceptions::error_extractor
