// OpenRouter request helpers.
//
//   namespace utils = qorv_inference::utils;
//   utils::build_openrouter_provider_config(qorv_core::Json("anthropic"));  // {"order": ["anthropic"]}
#pragma once

#include <optional>

#include "qorv_core/json.hpp"

namespace qorv_inference::utils {

// OpenRouter provider preferences: a name or a list of names becomes {"order": [...]};
// a mapping (or none) is returned as given.
std::optional<qorv_core::Json> build_openrouter_provider_config(
    const std::optional<qorv_core::Json>& provider);

}  // namespace qorv_inference::utils
