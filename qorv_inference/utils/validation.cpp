/*
 * Filters or checks caller input; the functions share no state and work separately, except that
 * validate_os takes current_platform() as its default platform. The trace filter drops what it
 * cannot use, while the platform check throws.
 */
#include "qorv_inference/utils/validation.hpp"

#include "qorv_core/kwargs.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_core/url.hpp"

namespace qorv_inference::utils {

using qorv_core::Json;

Json validate_trace_attributes(const Json& trace_attributes, const qorv_core::Logger& logger) {
  Json out = Json::object();
  // Null, lists and scalars give an empty object without a warning.
  if (!trace_attributes.is_object()) return out;
  for (const auto& [key, value] : trace_attributes.items()) {
    if (value.is_string() || value.is_boolean() || value.is_number()) {
      out[key] = value;
      continue;
    }
    // A null value inside the mapping lands here too.
    logger.warning("Skipping trace attribute %r with unsupported value type %r.", key,
                   qorv_core::json_type_name(value));
  }
  return out;
}

std::string_view current_platform() {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

void validate_os(const std::vector<std::string>& supported_os, std::string_view module_name,
                 std::string_view platform) {
  if (supported_os.empty()) {
    throw OSError("The " + qorv_core::py_repr(module_name) +
                  " is not supported on any operating system.");
  }
  std::string listed;
  for (const auto& prefix : supported_os) {
    // A prefix test, so "win" accepts "win32"; an empty entry would accept any platform.
    if (platform.starts_with(prefix)) return;
    if (!listed.empty()) listed += ", ";
    listed += prefix;
  }
  throw OSError("The " + qorv_core::py_repr(module_name) +
                " is only supported on the following systems: " + listed + ".");
}

bool is_valid_url(std::string_view text) {
  // The logger is looked up on the first call only, but the warning is issued on each call.
  static const auto log = qorv_core::LoggerManager().get_logger("qorv_inference.utils.validation");
  log.warning(
      "Importing 'is_valid_url' from 'qorv_inference.utils.validation' is deprecated. Please use "
      "'from qorv_core.utils import is_valid_url' instead. This import path will be removed in "
      "v0.7.0.");
  return qorv_core::is_valid_url(text);
}

}  // namespace qorv_inference::utils
