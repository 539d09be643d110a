// A PortAudio stream on the default device, for the Windows microphone and speaker. Internal;
// PortAudio stays in the .cpp. Every call is thread-safe through the stream's own lock, so a
// close never runs beside a write on another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace qorv_inference::realtime_session::detail {

class PortAudioStream {
 public:
  // Called on the audio library's thread with each captured block of float samples
  // (frames x channels, interleaved).
  using Capture = std::function<void(std::span<const float> samples)>;

  // Loads the library (Pa_Initialize) and opens the default input (float32, with `capture`)
  // or output (int16, blocking writes) device. std::runtime_error with PortAudio's text.
  static std::shared_ptr<PortAudioStream> open_input(int sample_rate, int channels, Capture capture);
  static std::shared_ptr<PortAudioStream> open_output(int sample_rate, int channels);
  // Loads and releases the library once: std::runtime_error when it cannot be used at all.
  static void check_library();
  ~PortAudioStream();
  PortAudioStream(const PortAudioStream&) = delete;
  PortAudioStream& operator=(const PortAudioStream&) = delete;

  void start();
  bool active();
  void stop();
  // Idempotent: a closed stream closes again without error.
  void close();
  // Blocks until the device has taken every frame; std::ios_base::failure when the device
  // fails or the stream is closed.
  void write(std::span<const std::int16_t> samples);

  struct Impl;

 private:
  explicit PortAudioStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorv_inference::realtime_session::detail
