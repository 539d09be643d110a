/*
 * Records a conversation to disk in two ways. Text is appended to the transcript as each event
 * arrives, so it is there even if the session ends early. Audio is collected in memory and written
 * as one WAV file at close, because the header needs the total size. Write failures while
 * recording are logged and do not end the conversation, whereas failures in the constructor are
 * thrown.
 */
#include "qorv_inference/realtime_session/output_streamer/file_output_streamer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/worker_pool.hpp"
#include "qorv_inference/realtime_session/constants/audio.hpp"

namespace qorv_inference::realtime_session::output_streamer {

using constants::InputAudioConfig;
using constants::OutputAudioConfig;
using schema::RealtimeActivityType;
using schema::RealtimeDataType;
using schema::RealtimeEventType;

namespace {

// "[Errno 2] No such file or directory: '/path'", as the I/O error prints.
qorv_core::OSError io_error(int err, const std::filesystem::path& path) {
  return qorv_core::OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" +
                            path.string() + "'");
}

void make_parent(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  // A bare filename has no parent, and there is nothing to create.
  if (parent.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  // An already existing directory is not an error here.
  if (ec) throw qorv_core::OSError(ec.message() + ": '" + parent.string() + "'");
}

// Appends in binary so the text's bytes reach the file unchanged (UTF-8 in, UTF-8 out).
void append_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::app);
  if (!file) throw io_error(errno, path);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  file.close();
  if (!file) throw qorv_core::OSError("write failed: '" + path.string() + "'");
}

// WAV numbers are little-endian, so the lowest byte goes first whatever the host's byte order:
// 48000 (0xBB80) becomes 80 BB 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

}  // namespace

// A missing or empty type list means both text and audio. The paths are built from base_dir, which
// works because that member is declared before them.
FileOutputStreamer::FileOutputStreamer(std::optional<std::vector<RealtimeDataType>> types,
                                       std::filesystem::path base, const std::string& text_filename,
                                       const std::string& audio_filename)
    : output_types(types && !types->empty()
                       ? std::move(*types)
                       : std::vector<RealtimeDataType>{RealtimeDataType::TEXT, RealtimeDataType::AUDIO}),
      base_dir(std::move(base)),
      text_path(base_dir / text_filename),
      audio_path(base_dir / audio_filename) {
  make_parent(text_path);
  make_parent(audio_path);
  // The directories must exist by now, since opening a file does not create them. Truncating here
  // is what lets later writes simply append.
  std::ofstream empty(text_path, std::ios::binary | std::ios::trunc);
  if (!empty) {
    throw io_error(errno, text_path);
  }
}

bool FileOutputStreamer::wants(RealtimeDataType type) const {
  return std::find(output_types.begin(), output_types.end(), type) != output_types.end();
}

qorv_core::Task<void> FileOutputStreamer::handle(const schema::RealtimeEvent& event) {
  _validate_initialization();
  if (event.data_type == RealtimeDataType::TEXT) {
    co_await _handle_text_event(event);
  } else if (event.data_type == RealtimeDataType::AUDIO) {
    co_await _handle_audio_event(event);
  }
}

qorv_core::Task<void> FileOutputStreamer::_handle_text_event(const schema::RealtimeEvent& event) {
  if (!wants(RealtimeDataType::TEXT)) co_return;
  // The end of a response becomes a blank line between paragraphs; other text, including other
  // activities, is written as it stands.
  const std::string text = event.is_activity(RealtimeActivityType::TEXT_COMPLETE) ? "\n\n" : event.text();
  std::exception_ptr failure;
  try {
    // The blocking file write runs through the worker pool, and awaiting it finishes this fragment
    // before handle returns.
    auto append = qorv_core::asyncify(append_text);
    co_await append(text_path, text);
  } catch (...) {
    failure = std::current_exception();
    // Cancellation must pass through, or the task could not be stopped; other failures are kept
    // for the log line below.
    if (qorv_core::is_cancellation(failure)) throw;
  }
  if (failure) {
    _logger().error("Failed to write to " + text_path.string() + ": " + qorv_core::error_message(failure));
  }
}

qorv_core::Task<void> FileOutputStreamer::_handle_audio_event(const schema::RealtimeEvent& event) {
  if (!wants(RealtimeDataType::AUDIO)) co_return;
  audio_buffer_.push_back(event.bytes());
  co_return;
}

qorv_core::Task<void> FileOutputStreamer::_save_audio_response() {
  if (audio_buffer_.empty()) co_return;
  // Takes the chunks out of the member, so a second close finds the buffer empty and does not
  // write the file again.
  auto chunks = std::exchange(audio_buffer_, {});
  try {
    std::string joined;
    std::size_t total = 0;
    for (const auto& c : chunks) total += c.size();
    joined.reserve(total);
    for (const auto& c : chunks) joined.append(c.begin(), c.end());
    _write_wav_file(audio_path, joined);
    _logger().info("Audio saved: " + audio_path.string());
  } catch (const std::exception& e) {
    _logger().error("WAV Writing Error at " + audio_path.string() + ": " + e.what());
  }
}

void FileOutputStreamer::_write_wav_file(const std::filesystem::path& filename, const std::string& data) {
  const auto channels = static_cast<std::uint16_t>(OutputAudioConfig::CHANNELS);
  const auto width = static_cast<std::uint16_t>(InputAudioConfig::BYTES_PER_SAMPLE);
  const auto rate = static_cast<std::uint32_t>(OutputAudioConfig::SAMPLE_RATE);
  const std::size_t frame = static_cast<std::size_t>(channels) * width;
  const std::size_t size = data.size();
  // The RIFF size field is 32 bits and holds 36 + size, so the largest data that fits is
  // 4294967259 bytes.
  if (size > 0xFFFFFFFFu - 36) throw qorv_core::ValueError("audio too large for a WAV file");
  std::string header;
  header += "RIFF";
  // The header is 44 bytes, and this field leaves out its own 4 and the 4 of "RIFF", hence 36 plus
  // the data.
  put_u32(header, static_cast<std::uint32_t>(36 + size));
  header += "WAVEfmt ";
  // Length of the format block that follows; the 1 after it marks uncompressed PCM.
  put_u32(header, 16);
  put_u16(header, 1);
  put_u16(header, channels);
  put_u32(header, rate);
  // Bytes per second: with one channel of 2-byte samples at 24000 frames, 24000 * 2 = 48000.
  put_u32(header, rate * static_cast<std::uint32_t>(frame));
  put_u16(header, static_cast<std::uint16_t>(frame));
  put_u16(header, static_cast<std::uint16_t>(width * 8));
  header += "data";
  put_u32(header, static_cast<std::uint32_t>(size));
  std::ofstream file(filename, std::ios::binary | std::ios::trunc);
  if (!file) throw io_error(errno, filename);
  file.write(header.data(), static_cast<std::streamsize>(header.size()));
  file.write(data.data(), static_cast<std::streamsize>(size));
  // Closing flushes the stream, so the check after it also catches errors that show up only at the
  // flush.
  file.close();
  if (!file) throw qorv_core::OSError("write failed: '" + filename.string() + "'");
}

qorv_core::Task<void> FileOutputStreamer::close() {
  // The audio is saved before the base class closes.
  if (wants(RealtimeDataType::AUDIO)) co_await _save_audio_response();
  co_await BaseOutputStreamer::close();
}

}  // namespace qorv_inference::realtime_session::output_streamer
