// LinuxCameraInputStreamer: frames of a V4L2 camera, each sent as one JPEG input image event.
//
//   #include "qorv_inference/realtime_session/realtime_session.hpp"
//   namespace realtime_session = qorv_inference::realtime_session;
//   namespace input_streamer = realtime_session::input_streamer;
//   auto camera = std::make_shared<input_streamer::LinuxCameraInputStreamer>("/dev/video0", 3);  // OSError off Linux
//   realtime_session::InputStreamers inputs{keyboard, camera};
//   co_await session.start(inputs, std::nullopt);
//
// The device is opened, read and closed on worker threads. `close` interrupts a read still in
// progress and waits for it before it releases the device; a read the device keeps blocked
// past a short wait releases the device itself when it returns, so close never hangs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qorv_inference/realtime_session/constants/image.hpp"
#include "qorv_inference/realtime_session/input_streamer/input_streamer.hpp"

namespace qorv_support::media {
struct Image;
}

namespace qorv_inference::realtime_session::input_streamer {

class LinuxCameraInputStreamer : public BaseInputStreamer {
 public:
  explicit LinuxCameraInputStreamer(std::string device_path = constants::InputImageConfig::DEVICE_PATH,
                                    int fps = constants::InputImageConfig::FPS);
  ~LinuxCameraInputStreamer() override;

  const std::string device_path;
  const int fps;

  // Opens the device and sends frames until an error or a cancellation ends it.
  qorv_core::Task<void> stream_input() override;
  // Releases the device, then the base close.
  qorv_core::Task<void> close() override;

  // RuntimeError "Failed to start Linux camera. ..." when the device cannot be opened.
  qorv_core::Task<void> _setup_container();
  // The new count of consecutive failures, after the back-off; RuntimeError at the limit.
  qorv_core::Task<int> _handle_read_failure(int count);
  // JPEG bytes of a frame; RuntimeError "Failed to encode frame to JPEG bytes." on failure.
  static std::vector<std::uint8_t> _encode_frame_to_jpeg(const qorv_support::media::Image& frame);

  std::string_view _class_name() const override { return "LinuxCameraInputStreamer"; }
  std::string _additional_message() const override { return "Camera streaming is active."; }
  bool _has_container() const;

  struct Device;

 protected:
  // The FFmpeg input the device is opened with.
  virtual std::string _input_format() const { return "v4l2"; }

 private:
  std::shared_ptr<Device> device_;
};

}  // namespace qorv_inference::realtime_session::input_streamer
