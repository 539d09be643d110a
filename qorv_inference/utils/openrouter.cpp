/*
 * Chooses by JSON type; a number, a boolean or a JSON null also passes through unchanged instead
 * of being refused.
 */
#include "qorv_inference/utils/openrouter.hpp"

namespace qorv_inference::utils {

using qorv_core::Json;

std::optional<Json> build_openrouter_provider_config(const std::optional<Json>& provider) {
  if (provider && provider->is_string()) return Json{{"order", Json::array({*provider})}};
  if (provider && provider->is_array()) return Json{{"order", *provider}};
  return provider;
}

}  // namespace qorv_inference::utils
