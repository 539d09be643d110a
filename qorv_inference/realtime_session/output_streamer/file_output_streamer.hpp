// FileOutputStreamer: a conversation's text appended to a transcript, its audio saved as WAV.
//
//   #include "qorv_inference/realtime_session/realtime_session.hpp"
//   namespace realtime_session = qorv_inference::realtime_session;
//   namespace output_streamer = realtime_session::output_streamer;
//   auto recorder = std::make_shared<output_streamer::FileOutputStreamer>(std::nullopt, "recordings");
//   realtime_session::OutputStreamers outputs{recorder};
//   co_await session.start(std::nullopt, outputs);
//   // recordings/output.txt grows as text arrives; recordings/output.wav is written at close
//
// Construction empties an earlier transcript at the same path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qorv_inference/realtime_session/output_streamer/output_streamer.hpp"

namespace qorv_inference::realtime_session::output_streamer {

inline constexpr const char* BASE_DIR = "output";
inline constexpr const char* TEXT_FILENAME = "output.txt";
inline constexpr const char* AUDIO_FILENAME = "output.wav";

class FileOutputStreamer : public BaseOutputStreamer {
 public:
  // OSError when a directory cannot be made or the transcript cannot be emptied.
  explicit FileOutputStreamer(std::optional<std::vector<schema::RealtimeDataType>> output_types =
                                  std::nullopt,
                              std::filesystem::path base_dir = BASE_DIR,
                              const std::string& text_filename = TEXT_FILENAME,
                              const std::string& audio_filename = AUDIO_FILENAME);

  std::vector<schema::RealtimeDataType> output_types;
  std::filesystem::path base_dir;
  std::filesystem::path text_path;
  std::filesystem::path audio_path;

  qorv_core::Task<void> handle(const schema::RealtimeEvent& event) override;
  // Saves the collected audio (when wanted), then the base close.
  qorv_core::Task<void> close() override;

  std::string_view _class_name() const override { return "FileOutputStreamer"; }
  std::string _additional_message() const override {
    return "Output events will be saved to files.";
  }

  qorv_core::Task<void> _handle_text_event(const schema::RealtimeEvent& event);
  qorv_core::Task<void> _handle_audio_event(const schema::RealtimeEvent& event);
  qorv_core::Task<void> _save_audio_response();
  // A RIFF/WAVE PCM file: 1 channel, 16-bit samples, 24000 frames per second.
  static void _write_wav_file(const std::filesystem::path& filename, const std::string& data);

  const std::vector<schema::RealtimeBytes>& _audio_buffer() const noexcept { return audio_buffer_; }

 private:
  bool wants(schema::RealtimeDataType type) const;
  std::vector<schema::RealtimeBytes> audio_buffer_;
};

}  // namespace qorv_inference::realtime_session::output_streamer
