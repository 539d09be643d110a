/*
 * Turns the optional `thinking` argument into one configuration record and then tests it against
 * the model name, so a flag, a record and a mapping all meet the same final check.
 */
#include "qorv_inference/lm_invoker/google/thinking.hpp"

#include <variant>

#include "qorv_core/exceptions.hpp"

namespace qorv_inference::lm_invoker::google {

namespace qs = ::qorv_inference::schema;
using qorv_core::Json;

qs::ThinkingConfig build_thinking_config(const std::string& model,
                                         const std::optional<ThinkingArg>& given) {
  const bool required = model.find(REQUIRE_THINKING_MODEL_SUBSTRING) != std::string::npos;
  qs::ThinkingConfig out;
  if (!given) {
    out.enabled = required;
    return out;
  }
  if (const auto* record = std::get_if<qs::ThinkingConfig>(&*given)) {
    out = *record;
  } else if (const auto* flag = std::get_if<bool>(&*given)) {
    out.enabled = *flag;
  } else {
    const Json& j = std::get<Json>(*given);
    if (j.is_object()) {
      out = qs::ThinkingConfig::from_json(j);
    } else if (j.is_boolean()) {
      out.enabled = j.get<bool>();
    } else {
      throw qorv_core::TypeError("`thinking` must be a bool, ThinkingConfig, or dict[str, Any].");
    }
  }
  // Reached only with an argument given: for "gemini-2.5-pro", `false` or a record with `enabled`
  // off throws here, while no argument returned above with thinking already on.
  if (required && !out.enabled) {
    throw qorv_core::ValueError("`thinking` must be enabled for '" + model + "'.");
  }
  return out;
}

}  // namespace qorv_inference::lm_invoker::google
