// Moved: Python's white space lives in qorv_support/json/py_space.hpp, below every package
// that strips or tests text.
#pragma once

#include "qorv_support/json/py_space.hpp"

namespace qorv_inference::utils {

using qorv_support::json::py_is_blank;
using qorv_support::json::py_isspace;

}  // namespace qorv_inference::utils
