/*
 * Measures a value by serialising it to JSON text in memory and scaling the byte count.
 */
#include "qorv_inference/utils/size.hpp"

#include <cmath>
#include <exception>

#include "qorv_core/exceptions.hpp"

namespace qorv_inference::utils {

double get_size(const qorv_core::Json& obj, SizeUnit unit) {
  const int power = static_cast<int>(unit);
  // A cast can put any int into the enum, so the range is tested.
  if (power < 0 || power > 3) {
    throw qorv_core::ValueError("Invalid value '" + std::to_string(power) +
                                "' for SizeUnit. Valid values are: 0, 1, 2, 3");
  }
  std::size_t bytes = 0;
  try {
    bytes = obj.dump().size();
  } catch (const nlohmann::json::exception& e) {
    // dump throws on strings that are not valid UTF-8.
    std::throw_with_nested(qorv_core::ValueError(
        std::string("Failed to get the pickle-serialized size of the object: ") + e.what()));
  }
  return static_cast<double>(bytes) / std::pow(1024.0, power);
}

}  // namespace qorv_inference::utils
