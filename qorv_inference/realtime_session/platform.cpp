#include "qorv_inference/realtime_session/platform.hpp"

#include <utility>

#include "qorv_inference/utils/validation.hpp"

namespace qorv_inference::realtime_session {

namespace {
std::optional<std::string>& platform_override() {
  static std::optional<std::string> value;
  return value;
}
}  // namespace

void validate_platform(const std::vector<std::string>& supported_os, std::string_view module_name) {
  const auto& forced = platform_override();
  if (forced) {
    utils::validate_os(supported_os, module_name, *forced);
  } else {
    utils::validate_os(supported_os, module_name);
  }
}

namespace detail {
ScopedPlatformOverride::ScopedPlatformOverride(std::string platform)
    : previous_(std::exchange(platform_override(), std::move(platform))) {}
ScopedPlatformOverride::~ScopedPlatformOverride() { platform_override() = std::move(previous_); }
}  // namespace detail

}  // namespace qorv_inference::realtime_session
