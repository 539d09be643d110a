// The error extractor class of every provider; providers without a row get the common one.
//
//   namespace ee = qorv_inference::exceptions::error_extractor;
//   std::unique_ptr<ee::BaseErrorExtractor> extractor =
//       ee::get_error_extractor(qorv_inference::schema::ModelProvider::ANTHROPIC)->make();
#pragma once

#include <utility>
#include <vector>

#include "qorv_inference/exceptions/error_extractor/common_extractor.hpp"
#include "qorv_inference/schema/model_id.hpp"

namespace qorv_inference::exceptions::error_extractor {

using ExtractorMap = std::vector<std::pair<schema::ModelProvider, ExtractorClass>>;

// Nineteen rows in order, each class made once.
const ExtractorMap& EXTRACTOR_MAP();
ExtractorClass get_error_extractor(std::optional<schema::ModelProvider> provider);
// One new instance of each class of the map, in map order.
std::vector<std::unique_ptr<BaseErrorExtractor>> get_all_provider_extractors();

}  // namespace qorv_inference::exceptions::error_extractor
