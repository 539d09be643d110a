// Audio helpers: decode from memory, cut by milliseconds and encode into memory, in-process.
//
//   auto audio = qorv_support::media::decode_audio(bytes, "mpeg");   // MIME subtype or format name
//   auto first = audio.slice_ms(0, 10'000);
//   auto mp3 = qorv_support::media::encode_audio(first, "mp3", 64);  // 64 kbit/s
//
// Only the memory buffer is ever read: no file, network or playlist input is opened, and only
// the containers listed under canonical_audio_format are accepted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_support/media/media_error.hpp"

namespace qorv_support::media {

// Decoded audio: interleaved signed 16-bit samples.
struct DecodedAudio {
  int sample_rate = 0;
  int channels = 0;
  std::vector<std::int16_t> samples;

  std::int64_t frame_count() const {
    return channels > 0 ? static_cast<std::int64_t>(samples.size()) / channels : 0;
  }
  // Playing time in whole milliseconds, rounded to nearest (ties to even).
  std::int64_t duration_ms() const;
  // The part between two positions in milliseconds. A negative position counts back from the
  // end; positions are clamped to the audio; end_ms absent means the end.
  DecodedAudio slice_ms(std::int64_t begin_ms,
                        std::optional<std::int64_t> end_ms = std::nullopt) const;
};

struct AudioDecodeOptions {
  // Decoded samples beyond this many bytes are refused (TooMuchAudioError): a small
  // compressed file can expand to hours of audio. The default is about 3 hours of 48 kHz stereo.
  std::uint64_t max_decoded_bytes = std::uint64_t{2} << 30;
};

// The container a format name or MIME subtype stands for, in lower case: "wav", "mp3", "flac",
// "ogg", "opus", "aac", "mp4", "webm" or "aiff". Subtypes that are not container names map to
// theirs (mpeg -> mp3, x-wav -> wav, m4a -> mp4, ...). Any other name gives nullopt.
std::optional<std::string> canonical_audio_format(std::string_view name);

// Whether this build decodes and encodes audio at all (FFmpeg's libraries compiled in).
bool audio_codecs_available();

// Whether the format's demuxer, muxer and default encoder are all present in this build.
bool audio_format_available(std::string_view name);

// Decodes the first audio stream of data in the named container. The container is never
// guessed from the data. Throws UnsupportedFormatError (name not allowed, or its decoder
// missing), CorruptDataError, TooMuchAudioError.
DecodedAudio decode_audio(std::span<const std::uint8_t> data, std::string_view format,
                          const AudioDecodeOptions& options = {});

// Encodes into the named container with its usual codec (PCM for wav/aiff, MP3, FLAC, Vorbis
// in Ogg, Opus, AAC in ADTS and MP4, Opus in WebM), at bitrate_kbps when given (ignored by
// PCM and FLAC). Throws UnsupportedFormatError, or EncodeFailedError when the encoder or
// muxer refuses, for example a bitrate the codec cannot do.
std::vector<std::uint8_t> encode_audio(const DecodedAudio& audio, std::string_view format,
                                       std::optional<int> bitrate_kbps = std::nullopt);

}  // namespace qorv_support::media
