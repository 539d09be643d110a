// LinuxMicInputStreamer: the default ALSA capture device through `arecord`, in chunks of at
// most 100 ms of 16-bit mono 16 kHz PCM.
//
//   #include "qorv_inference/realtime_session/realtime_session.hpp"
//   namespace input_streamer = qorv_inference::realtime_session::input_streamer;
//   auto mic = std::make_shared<input_streamer::LinuxMicInputStreamer>();   // OSError off Linux
//   qorv_inference::realtime_session::InputStreamers inputs{mic};
//   co_await session.start(inputs, std::nullopt);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qorv_inference/realtime_session/input_streamer/input_streamer.hpp"

namespace qorv_inference::realtime_session::detail {
class ChildProcess;
}

namespace qorv_inference::realtime_session::input_streamer {

// "arecord -f S16_LE -c 1 -r 16000 -t raw -"
const std::vector<std::string>& RECORD_CMD();
// The largest read: 16000 x 1 x 0.1 x 2 = 3200 bytes.
extern const std::size_t CHUNK_SIZE;

class LinuxMicInputStreamer : public BaseInputStreamer {
 public:
  LinuxMicInputStreamer();
  ~LinuxMicInputStreamer() override;

  // The recorder of the latest stream_input; kept after close.
  std::shared_ptr<realtime_session::detail::ChildProcess> record_process;

  // Starts the recorder and queues what it records until termination. RuntimeError
  // "Linux microphone recorder stopped." when the recorder ends on its own.
  qorv_core::Task<void> stream_input() override;
  // Stops the recorder (its pipe closed, then SIGTERM, SIGKILL after a grace period), then
  // the base close.
  qorv_core::Task<void> close() override;

  std::string_view _class_name() const override { return "LinuxMicInputStreamer"; }
  std::string _additional_message() const override {
    return "Speak to your microphone to send a message.";
  }

 private:
  bool closing_ = false;
};

}  // namespace qorv_inference::realtime_session::input_streamer
