// The serialised size of a value, in bytes or a power-of-1024 unit.
//
//   namespace utils = qorv_inference::utils;
//   double mb = utils::get_size(messages_json, utils::SizeUnit::MB);
#pragma once

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json.hpp"

namespace qorv_inference::utils {

// The value of a member is the power of 1024 one unit holds.
enum class SizeUnit : int { BYTES = 0, KB = 1, MB = 2, GB = 3 };

// The length of `obj`'s complete JSON serialisation (attachment bytes as their JSON text)
// divided by 1024^unit. ValueError for a unit that is no member, or a value that cannot
// be serialised.
double get_size(const qorv_core::Json& obj, SizeUnit unit = SizeUnit::BYTES);

}  // namespace qorv_inference::utils
