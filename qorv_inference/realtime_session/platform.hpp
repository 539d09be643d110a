// The platform check of the device streamers, with a seam so their code runs on any host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorv_inference::realtime_session {

// utils::validate_os against the current platform (or the override below).
void validate_platform(const std::vector<std::string>& supported_os, std::string_view module_name);

namespace detail {
// Replaces the platform identifier the streamers see while it lives; for tests of the
// streamers of another platform. Not thread-safe: set it before any streamer is built.
class ScopedPlatformOverride {
 public:
  explicit ScopedPlatformOverride(std::string platform);
  ~ScopedPlatformOverride();
  ScopedPlatformOverride(const ScopedPlatformOverride&) = delete;
  ScopedPlatformOverride& operator=(const ScopedPlatformOverride&) = delete;

 private:
  std::optional<std::string> previous_;
};
}  // namespace detail

}  // namespace qorv_inference::realtime_session
