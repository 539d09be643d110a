// FileInputStreamer: a text file as one input text event, or an audio file decoded to 16-bit
// mono 16 kHz PCM and sent as paced input audio events followed by trailing silence.
//
//   #include "qorv_inference/realtime_session/realtime_session.hpp"
//   namespace realtime_session = qorv_inference::realtime_session;
//   namespace input_streamer = realtime_session::input_streamer;
//   auto file = std::make_shared<input_streamer::FileInputStreamer>("question.wav");   // FileNotFoundError
//   realtime_session::InputStreamers inputs{file};
//   co_await session.start(inputs, std::nullopt);
//
// The end of the file does not end the conversation.
#pragma once

#include <optional>
#include <string>

#include "qorv_inference/realtime_session/input_streamer/input_streamer.hpp"

namespace qorv_inference::realtime_session::input_streamer {

inline constexpr const char* AUDIO_FORMAT = "s16";
inline constexpr const char* AUDIO_LAYOUT = "mono";
inline constexpr double STREAMING_BUFFER_FACTOR = 0.7;
// The longest trailing silence: longer ones would make one event of hundreds of megabytes.
inline constexpr double MAX_SILENCE_DURATION = 600.0;

namespace detail {
class AudioFileDecoder;
}

class FileInputStreamer : public BaseInputStreamer {
 public:
  // FileNotFoundError "File not found: <path>" when nothing exists there; ValueError for a
  // silence_duration that is not a number or longer than MAX_SILENCE_DURATION seconds.
  explicit FileInputStreamer(std::string file_path, double silence_duration = 5.0);

  const std::string file_path;
  const double silence_duration;

  // Sends the file, then closes the streamer on every way out. RuntimeError
  // "Failed to stream file input: ..." when the file cannot be read.
  qorv_core::Task<void> stream_input() override;

  static schema::RealtimeDataType _detect_type(const std::string& path);
  qorv_core::Task<schema::RealtimeEvent> _build_text_event();

  std::string_view _class_name() const override { return "FileInputStreamer"; }
  std::string _additional_message() const override { return additional_message_; }
  schema::RealtimeDataType _type() const noexcept { return type_; }

 private:
  qorv_core::Task<void> stream_audio_events();
  // One decoded frame's PCM, "" when it gave none, nullopt at the end or after a (logged)
  // decoding failure.
  std::optional<std::string> _get_next_pcm_chunk(detail::AudioFileDecoder& decoder);

  schema::RealtimeDataType type_;
  std::string additional_message_;
};

}  // namespace qorv_inference::realtime_session::input_streamer
