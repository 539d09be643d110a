// Camera defaults of the realtime image input.
#pragma once

namespace qorv_inference::realtime_session::constants {

struct InputImageConfig {
  static constexpr const char* DEVICE_PATH = "/dev/video0";
  static constexpr int FPS = 3;
  static constexpr int MAX_CONSECUTIVE_READ_ERRORS = 30;
  static constexpr double RETRY_BACKOFF_SECONDS = 0.1;
};

}  // namespace qorv_inference::realtime_session::constants
