/*
 * Turns a provider value into its telemetry name by scanning a small table in order, falling back
 * to the value itself when no key matches.
 */
#include "qorv_inference/schema/otel.hpp"

namespace qorv_inference::schema {

std::string otel_provider_name(std::string_view provider_value) {
  for (const auto& [key, name] : OTEL_PROVIDER_MAPPING) {
    if (key == provider_value) return std::string(name);
  }
  return std::string(provider_value);
}

std::string otel_provider_name(ModelProvider provider) {
  return otel_provider_name(qorv_core::enum_text(provider));
}

}  // namespace qorv_inference::schema
