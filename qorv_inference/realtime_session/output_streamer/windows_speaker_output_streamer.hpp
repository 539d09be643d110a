// WindowsSpeakerOutputStreamer: the model's audio played through PortAudio on Windows.
//
//   #include "qorv_inference/realtime_session/realtime_session.hpp"
//   namespace output_streamer = qorv_inference::realtime_session::output_streamer;
//   auto speaker = std::make_shared<output_streamer::WindowsSpeakerOutputStreamer>();
//   qorv_inference::realtime_session::OutputStreamers outputs{speaker};
//   co_await session.start(std::nullopt, outputs);
//
// Each chunk is written on a worker thread; a device failure ends the output task with a
// cancellation (logged at error level first), the conversation goes on.
#pragma once

#include <memory>
#include <string>

#include "qorv_inference/realtime_session/output_streamer/output_streamer.hpp"

namespace qorv_inference::realtime_session::detail {
class PortAudioStream;
}

namespace qorv_inference::realtime_session::output_streamer {

class WindowsSpeakerOutputStreamer : public BaseOutputStreamer {
 public:
  WindowsSpeakerOutputStreamer() = default;
  ~WindowsSpeakerOutputStreamer() override;

  // The output stream of the latest initialize; kept (closed) after close.
  std::shared_ptr<realtime_session::detail::PortAudioStream> stream;

  // OSError off Windows; then the library, the base initialize, the stream opened and started.
  qorv_core::Task<void> initialize(std::shared_ptr<schema::RealtimeState> state) override;
  // ValueError for a payload that is not whole 16-bit samples (or frames).
  qorv_core::Task<void> handle(const schema::RealtimeEvent& event) override;
  // Waits for a write still running, stops and closes the stream (failures swallowed), then
  // the base close.
  qorv_core::Task<void> close() override;

  std::string_view _class_name() const override { return "WindowsSpeakerOutputStreamer"; }
  std::string _additional_message() const override {
    return "Audio will be played through your speakers.";
  }
};

}  // namespace qorv_inference::realtime_session::output_streamer
