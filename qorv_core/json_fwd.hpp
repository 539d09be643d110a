// Forward declaration of qorv_core::Json for headers that only name it.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace qorv_core {
using Json = nlohmann::ordered_json;
}  // namespace qorv_core
