/*
 * Builds the deprecation sentence from whichever options are set and logs it, swallowing any
 * exception on the way.
 */
#include "qorv_core/deprecated.hpp"

#include "qorv_core/logging.hpp"

namespace qorv_core {

void warn_deprecated(std::string_view name, const DeprecatedOptions& options) noexcept {
  try {
    // Adds the "v" only where it is missing: "0.5.0" and "v0.5.0" both give "v0.5.0".
    auto version = [](const std::string& v) { return (v.rfind('v', 0) == 0 ? "" : "v") + v; };
    std::string text = std::string(name) + " is deprecated";
    if (!options.deprecated_in.empty()) text += " since " + version(options.deprecated_in);
    if (!options.removed_in.empty())
      text += " and will be removed in " + version(options.removed_in);
    text += ".";
    if (!options.details.empty()) text += " " + options.details;
    // Fetched on the first warning and then reused.
    static const Logger logger = LoggerManager().get_logger("qorv_core.deprecated");
    logger.log(LogLevel::WARNING, text);
  } catch (...) {
    // A warning must never break the call it announces.
  }
}

}  // namespace qorv_core
