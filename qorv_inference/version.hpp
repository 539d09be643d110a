// The version of this distribution, fixed when the package is built.
#pragma once

#include <string_view>

namespace qorv_inference {

// Kept equal to the project version in the top-level CMakeLists.txt.
inline constexpr std::string_view VERSION = "0.1.0";

}  // namespace qorv_inference
