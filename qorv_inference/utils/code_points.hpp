// Moved: code_point_starts lives in qorv_core/code_points.hpp, below the packages that cut
// text with it.
#pragma once

#include "qorv_core/code_points.hpp"

namespace qorv_inference::utils {

using qorv_core::code_point_starts;

}  // namespace qorv_inference::utils
