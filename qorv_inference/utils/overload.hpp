// Moved: Overload lives in qorv_core/overload.hpp, below the packages that visit with it.
#pragma once

#include "qorv_core/overload.hpp"

namespace qorv_inference::utils {

using qorv_core::Overload;

}  // namespace qorv_inference::utils
