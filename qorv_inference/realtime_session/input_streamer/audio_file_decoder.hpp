// Decoding of an audio file to the input format (s16, mono, 16 kHz), one source frame at a time.
// Internal to the file input streamer; the media library stays in the .cpp.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace qorv_inference::realtime_session::input_streamer::detail {

class AudioFileDecoder {
 public:
  // Opens the container (format detected by the library) and its first audio stream's decoder;
  // std::runtime_error with the library's text when it cannot.
  explicit AudioFileDecoder(const std::string& path);
  ~AudioFileDecoder();  // closes the container
  AudioFileDecoder(const AudioFileDecoder&) = delete;
  AudioFileDecoder& operator=(const AudioFileDecoder&) = delete;

  // The resampled PCM of the next decoded frame ("" when the resampler gave nothing yet);
  // nullopt at the end of the stream. std::runtime_error when decoding fails.
  std::optional<std::string> next_chunk();
  // What the resampler still holds.
  std::string flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorv_inference::realtime_session::input_streamer::detail
