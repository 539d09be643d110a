// LinuxSpeakerOutputStreamer: the model's audio played on the default ALSA device by `aplay`.
//
//   #include "qorv_inference/realtime_session/realtime_session.hpp"
//   namespace output_streamer = qorv_inference::realtime_session::output_streamer;
//   auto speaker = std::make_shared<output_streamer::LinuxSpeakerOutputStreamer>();
//   qorv_inference::realtime_session::OutputStreamers outputs{speaker};
//   co_await session.start(std::nullopt, outputs);
//
// A player that has gone turns the next audio event into a cancellation of the output task
// (logged at error level first); the conversation itself goes on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qorv_inference/realtime_session/output_streamer/output_streamer.hpp"

namespace qorv_inference::realtime_session::detail {
class ChildProcess;
}

namespace qorv_inference::realtime_session::output_streamer {

// "aplay -f S16_LE -c 1 -r 24000 -t raw -"
const std::vector<std::string>& PLAY_CMD();

class LinuxSpeakerOutputStreamer : public BaseOutputStreamer {
 public:
  LinuxSpeakerOutputStreamer() = default;
  ~LinuxSpeakerOutputStreamer() override;

  // The player of the latest initialize; kept after close.
  std::shared_ptr<realtime_session::detail::ChildProcess> play_process;

  // OSError off Linux; then the base initialize; then the player is started.
  qorv_core::Task<void> initialize(std::shared_ptr<schema::RealtimeState> state) override;
  qorv_core::Task<void> handle(const schema::RealtimeEvent& event) override;
  // Closes the player's input, stops it (SIGTERM, SIGKILL after a grace period), base close.
  qorv_core::Task<void> close() override;

  std::string_view _class_name() const override { return "LinuxSpeakerOutputStreamer"; }
  std::string _additional_message() const override {
    return "Audio will be played through your speakers.";
  }
};

}  // namespace qorv_inference::realtime_session::output_streamer
