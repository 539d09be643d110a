// WindowsMicInputStreamer: the default capture device through PortAudio on Windows.
//
//   #include "qorv_inference/realtime_session/realtime_session.hpp"
//   namespace realtime_session = qorv_inference::realtime_session;
//   namespace input_streamer = realtime_session::input_streamer;
//   auto mic = std::make_shared<input_streamer::WindowsMicInputStreamer>();   // OSError off Windows
//   realtime_session::InputStreamers inputs{mic};
//   co_await session.start(inputs, std::nullopt);
//
// The capture callback runs on the audio library's thread and posts each block, as 16-bit
// PCM, to the conversation's executor.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "qorv_inference/realtime_session/input_streamer/input_streamer.hpp"

namespace qorv_inference::realtime_session::detail {
class PortAudioStream;
}

namespace qorv_inference::realtime_session::input_streamer {

inline constexpr int PCM_16_MAX = 32767;

class WindowsMicInputStreamer : public BaseInputStreamer {
 public:
  WindowsMicInputStreamer();
  ~WindowsMicInputStreamer() override;

  // The capture stream of the latest stream_input; kept (closed) afterwards.
  std::shared_ptr<realtime_session::detail::PortAudioStream> stream;

  // Keeps the capture running until termination (CancelledError) or until the stream stops
  // by itself (returns).
  qorv_core::Task<void> stream_input() override;
  // Stops and closes the stream, clears the loop, then the base close.
  qorv_core::Task<void> close() override;

  // Float samples to 16-bit little-endian PCM: x 32767, clamped to the 16-bit range,
  // truncated toward zero.
  static std::string _to_pcm16(std::span<const float> samples);
  // The capture callback: one input audio event per block, posted to the loop.
  void _audio_callback(std::span<const float> indata);

  std::string_view _class_name() const override { return "WindowsMicInputStreamer"; }
  std::string _additional_message() const override {
    return "Speak to your microphone to send a message.";
  }
  bool _has_loop() const;

  struct Loop;

 private:
  std::shared_ptr<Loop> loop_;
};

}  // namespace qorv_inference::realtime_session::input_streamer
