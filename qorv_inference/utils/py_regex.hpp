// Moved: PyRegex lives in qorv_core/py_regex.hpp, below the packages that match with it.
#pragma once

#include "qorv_core/py_regex.hpp"

namespace qorv_inference::utils {

using qorv_core::PyRegex;
using qorv_core::RegexGroups;

}  // namespace qorv_inference::utils
