// A video capture device (or any FFmpeg input) read frame by frame as RGB images. Internal to
// the camera streamer; the media library stays in the .cpp. Blocking: run on worker threads.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "qorv_support/media/image.hpp"

namespace qorv_inference::realtime_session::input_streamer::detail {

class CameraDevice {
 public:
  // Opens `path` with the input format (for example "v4l2") and {"framerate": fps}. While
  // `interrupt` is true, blocking reads (and the open itself) give up at once.
  // std::runtime_error with the library's text when it cannot.
  CameraDevice(const std::string& path, const std::string& input_format, int fps,
               const std::atomic<bool>* interrupt);
  ~CameraDevice();
  CameraDevice(const CameraDevice&) = delete;
  CameraDevice& operator=(const CameraDevice&) = delete;

  // The next decoded frame of the first video stream at its own size; nullopt once the
  // sequence is exhausted. std::runtime_error on a failed read.
  std::optional<qorv_support::media::Image> read_frame();
  // A new sequence over the same open input, after exhaustion.
  void restart();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorv_inference::realtime_session::input_streamer::detail
