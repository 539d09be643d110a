/*
 * Feeds one file into the conversation's input queue. The constructor checks the path and fixes
 * the type from the extension; stream_input then either queues the whole text as one event or lets
 * stream_audio_events decode, queue and pace the sound frame by frame, with silence at the end.
 * Once past its initial check, stream_input closes the streamer before it reports a failure, so
 * initialize must run again before another call. The streaming methods hold their own copy of the
 * queue pointer, because a close during a suspension clears the member.
 */
#include "qorv_inference/realtime_session/input_streamer/file_input_streamer.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_core/timeout.hpp"
#include "qorv_core/worker_pool.hpp"
#include "qorv_inference/realtime_session/constants/audio.hpp"
#include "qorv_inference/realtime_session/input_streamer/audio_file_decoder.hpp"

namespace qorv_inference::realtime_session::input_streamer {

using constants::InputAudioConfig;
using schema::RealtimeDataType;

namespace {

// Extension -> MIME type: a built-in list, overridden by the system's /etc/mime.types, as the
// standard table of the platform does it.
const std::map<std::string, std::string>& mime_table() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t{
        {"aac", "audio/aac"},     {"aif", "audio/x-aiff"},   {"aifc", "audio/x-aiff"},
        {"aiff", "audio/x-aiff"}, {"au", "audio/basic"},     {"flac", "audio/flac"},
        {"m4a", "audio/mp4"},     {"mp2", "audio/mpeg"},     {"mp3", "audio/mpeg"},
        {"oga", "audio/ogg"},     {"ogg", "audio/ogg"},      {"opus", "audio/opus"},
        {"ra", "audio/x-pn-realaudio"}, {"snd", "audio/basic"}, {"wav", "audio/x-wav"},
        {"weba", "audio/webm"},   {"txt", "text/plain"},     {"json", "application/json"},
        {"mp4", "video/mp4"},     {"png", "image/png"},      {"jpg", "image/jpeg"}};
    std::ifstream system_table("/etc/mime.types");
    std::string line;
    while (std::getline(system_table, line)) {
      if (line.empty() || line[0] == '#') continue;
      // A line holds a type and then its extensions: "audio/mpeg mp3 mpga" sets both mp3 and mpga.
      // A type without extensions adds nothing.
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      while (words >> ext) t[ext] = type;
    }
    return t;
  }();
  return table;
}

std::string lower_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string read_whole_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::error_code ec;
    const bool is_dir = std::filesystem::is_directory(path, ec);
    const int err = is_dir ? EISDIR : errno;
    throw qorv_core::OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " +
                             qorv_core::py_repr(path));
  }
  std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) throw qorv_core::OSError("read failed: " + qorv_core::py_repr(path));
  return data;
}

// Drops byte sequences that are not valid UTF-8, as decoding with errors="ignore" does.
std::string utf8_ignoring_errors(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < in.size()) {
    const unsigned char c = byte(i);
    // `len` is the sequence length the lead byte announces and `cp` gathers its payload bits.
    // 0xC0, 0xC1 and 0xF5 upwards cannot start a valid sequence, and a stray continuation byte
    // cannot either; each is dropped alone.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    } else {
      ++i;
      continue;
    }
    // Stops at the first byte that is not a continuation, so that byte is examined afresh: E2 82
    // 41 loses two bytes and keeps the "A".
    std::size_t k = 1;
    for (; k < len && i + k < in.size() && (byte(i + k) & 0xC0) == 0x80; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
    const bool complete = k == len;
    // Rejects overlong forms, surrogates and values above U+10FFFF, which the lead byte alone does
    // not rule out: ED A0 80 decodes to U+D800 and is dropped.
    const bool valid = complete && !(len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) &&
                       !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF));
    if (valid) out.append(in, i, len);
    // An invalid sequence is skipped as far as its lead byte and the continuation bytes seen.
    i += valid ? len : std::max<std::size_t>(1, k);
  }
  return out;
}

qorv_core::Json audio_metadata() { return qorv_core::Json{{"mime_type", "audio/pcm"}}; }

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

FileInputStreamer::FileInputStreamer(std::string path, double silence)
    : file_path(std::move(path)), silence_duration(silence) {
  std::error_code ec;
  if (!std::filesystem::exists(file_path, ec)) {
    throw qorv_core::FileNotFoundError("File not found: " + file_path);
  }
  // NaN needs its own test, as it compares false with the limit. A negative value passes here and
  // is refused only after the audio has been sent; for a text file it has no effect.
  if (std::isnan(silence_duration) || silence_duration > MAX_SILENCE_DURATION) {
    throw qorv_core::ValueError("silence_duration must be at most " + qorv_core::py_repr(MAX_SILENCE_DURATION) +
                                " seconds, got " + qorv_core::py_repr(silence_duration) + ".");
  }
  type_ = _detect_type(file_path);
  additional_message_ = "Streaming " + std::string(qorv_core::enum_text(type_)) + " from " + file_path;
}

RealtimeDataType FileInputStreamer::_detect_type(const std::string& path) {
  const auto name = std::filesystem::path(path).filename().string();
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".wav" counts as text, while "a.b.MP3" is
  // looked up as "mp3" and found to be audio.
  if (dot == std::string::npos || dot == 0) return RealtimeDataType::TEXT;
  const auto& table = mime_table();
  const auto it = table.find(lower_ascii(name.substr(dot + 1)));
  if (it != table.end() && it->second.find("audio") != std::string::npos) return RealtimeDataType::AUDIO;
  return RealtimeDataType::TEXT;
}

qorv_core::Task<schema::RealtimeEvent> FileInputStreamer::_build_text_event() {
  auto read = qorv_core::asyncify(read_whole_file);
  const std::string raw = co_await read(file_path);
  co_return schema::RealtimeEvent::input_text(utf8_ignoring_errors(raw));
}

std::optional<std::string> FileInputStreamer::_get_next_pcm_chunk(detail::AudioFileDecoder& decoder) {
  try {
    return decoder.next_chunk();
  } catch (const std::exception& e) {
    // A frame that cannot be decoded ends the sound like the end of the file does: the remainder
    // and the silence still follow.
    _logger().error(std::string("Error during audio decoding: ") + e.what());
    return std::nullopt;
  }
}

qorv_core::Task<void> FileInputStreamer::stream_audio_events() {
  auto queue = input_queue;
  std::optional<detail::AudioFileDecoder> decoder;
  decoder.emplace(file_path);
  for (;;) {
    std::optional<std::string> pcm = _get_next_pcm_chunk(*decoder);
    if (!pcm) {
      const std::string rest = decoder->flush();
      if (!rest.empty()) {
        auto event = schema::RealtimeEvent::input_audio(schema::to_bytes(rest), audio_metadata());
        co_await _check_termination();
        queue->put_nowait(std::move(event));
      }
      break;
    }
    // The event is built before the check, so nothing suspends between a passed check and the put.
    auto event = schema::RealtimeEvent::input_audio(schema::to_bytes(*pcm), audio_metadata());
    co_await _check_termination();
    queue->put_nowait(std::move(event));
    // Waits 0.7 of the chunk's playing time, so the queue runs ahead of real time: 2048 bytes are
    // 1024 samples or 64 ms, and the wait is 44.8 ms. An empty chunk waits zero seconds.
    const double wait = static_cast<double>(pcm->size()) * STREAMING_BUFFER_FACTOR /
                        (InputAudioConfig::SAMPLE_RATE * InputAudioConfig::BYTES_PER_SAMPLE);
    co_await qorv_core::sleep_for(seconds(wait));
  }
  decoder.reset();
  // Must come before the cast below, since a negative count cannot be represented in size_t.
  if (silence_duration < 0) {
    throw qorv_core::ValueError("negative count: silence_duration " + qorv_core::py_repr(silence_duration));
  }
  // The default of 5 seconds gives 80000 samples, 160000 zero bytes.
  const auto samples = static_cast<std::size_t>(std::trunc(InputAudioConfig::SAMPLE_RATE * silence_duration));
  auto silence = schema::RealtimeEvent::input_audio(
      schema::RealtimeBytes(samples * InputAudioConfig::BYTES_PER_SAMPLE, 0), audio_metadata());
  co_await _check_termination();
  queue->put_nowait(std::move(silence));
}

qorv_core::Task<void> FileInputStreamer::stream_input() {
  _validate_initialization();
  std::exception_ptr failure;
  try {
    if (type_ == RealtimeDataType::TEXT) {
      auto queue = input_queue;
      auto event = co_await _build_text_event();
      queue->put_nowait(std::move(event));
    } else {
      co_await stream_audio_events();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Outside the handler because co_await is not allowed inside one; hence the saved exception.
  co_await close();
  if (!failure) co_return;
  // Cancellation passes through unwrapped, so that callers still recognise it as such.
  if (qorv_core::is_cancellation(failure)) std::rethrow_exception(failure);
  const std::string text = qorv_core::error_message(failure);
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    std::throw_with_nested(qorv_core::RuntimeError("Failed to stream file input: " + text));
  }
}

}  // namespace qorv_inference::realtime_session::input_streamer
