#include "qorv_support/media/audio.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/qorv_support/media/media_tools.hpp"

namespace qorv_support::media {
namespace {

using media_test::ffmpeg;
using media_test::ffprobe;
using media_test::read_file;
using media_test::ScratchDir;
using media_test::write_file;
using Bytes = std::vector<std::uint8_t>;

// Samples ffmpeg's own command-line decoder gets from a file, per channel.
std::int64_t oracle_frames(const std::string& path, int channels) {
  const std::string raw = media_test::run("ffmpeg -nostdin -loglevel error -i '" + path +
                                          "' -f s16le -ac " + std::to_string(channels) + " -");
  return static_cast<std::int64_t>(raw.size()) / (2 * channels);
}

double oracle_ms(const std::string& path, int channels, int rate) {
  return 1000.0 * static_cast<double>(oracle_frames(path, channels)) / rate;
}

// A tone written by ffmpeg, 2.5 s long.
Bytes tone(const ScratchDir& dir, const std::string& name, const std::string& options,
           int channels = 2, int rate = 44'100) {
  const std::string path = dir.file(name);
  ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) +
         ":duration=2.5 -ac " + std::to_string(channels) + " " + options + " '" + path + "'");
  return read_file(path);
}

DecodedAudio silence(int rate, int channels, std::int64_t ms) {
  DecodedAudio audio;
  audio.sample_rate = rate;
  audio.channels = channels;
  audio.samples.resize(static_cast<std::size_t>(rate * ms / 1000 * channels));
  for (std::size_t i = 0; i < audio.samples.size(); ++i) {
    audio.samples[i] =
        static_cast<std::int16_t>(8000 * std::sin(static_cast<double>(i / channels) * 0.0627));
  }
  return audio;
}

TEST(AudioFormat, MapsNamesAndMimeSubtypes) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"wav", "wav"},         {"WAV", "wav"},
      {"x-wav", "wav"},       {"wave", "wav"},
      {"mpeg", "mp3"},        {"mp3", "mp3"},
      {"MP3", "mp3"},         {"flac", "flac"},
      {"x-flac", "flac"},     {"ogg", "ogg"},
      {"oga", "ogg"},         {"opus", "opus"},
      {"aac", "aac"},         {"mp4", "mp4"},
      {"m4a", "mp4"},         {"x-m4a", "mp4"},
      {"webm", "webm"},       {"aiff", "aiff"},
      {"x-aiff", "aiff"},     {"concat", std::nullopt},
      {"hls", std::nullopt},  {"applehttp", std::nullopt},
      {"m3u8", std::nullopt}, {"x-mpegurl", std::nullopt},
      {"mov", std::nullopt},  {"matroska", std::nullopt},
      {"data", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(canonical_audio_format(name), expected) << name;
  EXPECT_TRUE(audio_codecs_available());
  for (const char* name : {"wav", "mpeg", "flac", "ogg", "opus", "aac", "m4a", "webm", "aiff"}) {
    EXPECT_TRUE(audio_format_available(name)) << name;
  }
  EXPECT_FALSE(audio_format_available("concat"));
}

// Files written by ffmpeg decode to the length ffmpeg itself decodes, under every name a
// caller may pass (extension or MIME subtype).
TEST(AudioDecode, ReadsEachAllowedContainer) {
  REQUIRE_FFMPEG();
  ScratchDir dir;
  struct Case {
    const char* file;
    const char* options;
    std::vector<const char*> names;
    int rate;
  };
  const std::vector<Case> cases = {
      {"a.wav", "", {"wav", "x-wav", "WAV"}, 44'100},
      {"a.mp3", "-b:a 64k", {"mp3", "mpeg"}, 44'100},
      {"a.flac", "", {"flac", "x-flac"}, 44'100},
      {"a.ogg", "-c:a libvorbis", {"ogg"}, 44'100},
      {"a.opus", "", {"opus", "ogg"}, 48'000},
      {"a.aac", "", {"aac"}, 44'100},
      {"a.m4a", "", {"m4a", "mp4"}, 44'100},
      {"a.webm", "", {"webm"}, 48'000},
      {"a.aiff", "", {"aiff", "x-aiff"}, 44'100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes data = tone(dir, c.file, c.options);
    const double expected = oracle_ms(dir.file(c.file), 2, c.rate);
    for (const char* name : c.names) {
      SCOPED_TRACE(name);
      const DecodedAudio audio = decode_audio(data, name);
      EXPECT_EQ(audio.sample_rate, c.rate);
      EXPECT_EQ(audio.channels, 2);
      EXPECT_NEAR(static_cast<double>(audio.duration_ms()), expected, 2.0);
      EXPECT_NEAR(static_cast<double>(audio.duration_ms()), 2500.0, 60.0);
    }
  }
}

TEST(AudioDecode, TakesTheAudioOfAFileWithVideo) {
  REQUIRE_FFMPEG();
  ScratchDir dir;
  const std::string path = dir.file("clip.mp4");
  ffmpeg(
      "-f lavfi -i testsrc2=size=64x48:rate=10:duration=1.5 -f lavfi -i sine=duration=1.5 "
      "-c:v mpeg4 -c:a aac -shortest '" +
      path + "'");
  const DecodedAudio audio = decode_audio(read_file(path), "mp4");
  EXPECT_NEAR(static_cast<double>(audio.duration_ms()), 1'500.0, 60.0);
}

// Every cut of a valid file either decodes or fails with a media error; nothing else escapes.
TEST(AudioDecode, TruncatedFilesFailCleanly) {
  REQUIRE_FFMPEG();
  ScratchDir dir;
  for (const char* name : {"t.wav", "t.mp3", "t.flac", "t.ogg", "t.m4a", "t.webm", "t.aac"}) {
    SCOPED_TRACE(name);
    const Bytes whole = tone(dir, name, "", 1, 16'000);
    const std::string format = std::string(name).substr(2);
    for (std::size_t length :
         {std::size_t{0}, std::size_t{4}, std::size_t{12}, std::size_t{44}, std::size_t{100},
          whole.size() / 3, whole.size() / 2, whole.size() - 1}) {
      const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
      try {
        EXPECT_LE(decode_audio(part, format).duration_ms(), 2'600) << length;
      } catch (const MediaError&) {
      }
    }
  }
}

// Files from another toolchain (sox's own writers), including 24- and 32-bit PCM.
TEST(AudioDecode, ReadsFilesFromAnotherEncoder) {
  REQUIRE_FFMPEG();
  if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox not installed";
  ScratchDir dir;
  struct Case {
    const char* file;
    const char* options;
    bool exact;
  };
  const std::vector<Case> cases = {
      {"s16.wav", "-b 16", true}, {"s24.wav", "-b 24", true}, {"s32.aiff", "-b 32", true},
      {"s.flac", "-b 24", true},  {"s.ogg", "", false},
  };
  std::vector<std::int16_t> reference;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.file(c.file);
    media_test::run(std::string("sox -n -r 22050 -c 2 ") + c.options + " '" + path +
                    "' synth 1.25 sine 300");
    const std::string format = std::filesystem::path(c.file).extension().string().substr(1);
    const DecodedAudio audio = decode_audio(read_file(path), format);
    EXPECT_EQ(audio.sample_rate, 22'050);
    EXPECT_EQ(audio.channels, 2);
    if (!c.exact) {
      EXPECT_NEAR(static_cast<double>(audio.duration_ms()), 1'250.0, 30.0);
      continue;
    }
    EXPECT_EQ(audio.frame_count(), oracle_frames(path, 2));
    // Wider samples narrowed to 16 bits give the same signal as sox's own 16-bit file.
    if (reference.empty()) {
      reference = audio.samples;
      continue;
    }
    const std::size_t common = std::min(reference.size(), audio.samples.size());
    ASSERT_GT(common, 50'000u);
    for (std::size_t i = 0; i < common; ++i) {
      ASSERT_NEAR(audio.samples[i], reference[i], 8)
          << "sample " << i;  // sox dithers its 16-bit file
    }
  }
}

TEST(AudioDecode, MeasuresExactLengthsOfPcm) {
  REQUIRE_FFMPEG();
  ScratchDir dir;
  const std::string path = dir.file("short.wav");
  ffmpeg("-f lavfi -i sine=sample_rate=8000:duration=0.6 -ac 1 '" + path + "'");
  const DecodedAudio audio = decode_audio(read_file(path), "wav");
  EXPECT_EQ(audio.frame_count(), 4800);
  EXPECT_EQ(audio.duration_ms(), 600);
  EXPECT_EQ(audio.channels, 1);
}

TEST(AudioSlice, CutsByMilliseconds) {
  const DecodedAudio audio = silence(8'000, 2, 2'500);
  struct Case {
    std::int64_t begin;
    std::optional<std::int64_t> end;
    std::int64_t frames;
    std::int64_t first_frame;
  };
  const std::vector<Case> cases = {
      {0, 1'000, 8'000, 0},                   // the first second
      {-1'000, std::nullopt, 8'000, 12'000},  // the last second
      {0, 10'000, 20'000, 0},                 // past the end: clamped
      {-10'000, std::nullopt, 20'000, 0},
      {1'500, 1'000, 0, 12'000},  // reversed: empty
      {2'500, std::nullopt, 0, 20'000},
      {1, 2, 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.begin) + ".." + (c.end ? std::to_string(*c.end) : "end"));
    const DecodedAudio part = audio.slice_ms(c.begin, c.end);
    EXPECT_EQ(part.frame_count(), c.frames);
    EXPECT_EQ(part.sample_rate, 8'000);
    if (c.frames > 0) {
      EXPECT_EQ(part.samples[0], audio.samples[static_cast<std::size_t>(c.first_frame) * 2]);
    }
  }
  EXPECT_EQ(DecodedAudio{}.duration_ms(), 0);
}

// Our encodings decode in ffmpeg to the length we wrote, in the container we named.
TEST(AudioEncode, WritesFilesAnIndependentDecoderReads) {
  REQUIRE_FFMPEG();
  ScratchDir dir;
  const DecodedAudio source = decode_audio(tone(dir, "source.wav", ""), "wav").slice_ms(0, 1'000);
  ASSERT_EQ(source.duration_ms(), 1'000);
  struct Case {
    const char* format;
    const char* codec;
    const char* container;
    double tolerance_ms;
  };
  const std::vector<Case> cases = {
      {"wav", "pcm_s16le", "wav", 0.1},
      {"x-wav", "pcm_s16le", "wav", 0.1},
      {"mpeg", "mp3", "mp3", 30},
      {"flac", "flac", "flac", 0.1},
      {"ogg", "vorbis", "ogg", 30},
      {"opus", "opus", "ogg", 30},
      {"aac", "aac", "aac", 60},  // ADTS cannot mark the encoder's priming samples {"m4a", "aac",
                                  // "mov,mp4,m4a,3gp,3g2,mj2", 30},
      {"webm", "opus", "matroska,webm", 30},
      {"aiff", "pcm_s16be", "aiff", 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const Bytes data = encode_audio(source, c.format);
    const std::string path = dir.file(std::string("out.") + c.format);
    write_file(path, data);
    EXPECT_EQ(ffprobe("stream=codec_name", path), c.codec);
    EXPECT_EQ(ffprobe("format=format_name", path), c.container);
    const int rate = std::stoi(ffprobe("stream=sample_rate", path));
    EXPECT_NEAR(oracle_ms(path, 2, rate), 1'000.0, c.tolerance_ms);
    const DecodedAudio back = decode_audio(data, c.format);
    EXPECT_NEAR(static_cast<double>(back.duration_ms()), 1'000.0, c.tolerance_ms);
  }
}

TEST(AudioEncode, BitrateSetsTheEncodedSize) {
  REQUIRE_FFMPEG();
  ScratchDir dir;
  const DecodedAudio source = silence(44'100, 1, 10'000);
  for (int kbps : {32, 64, 128}) {
    SCOPED_TRACE(kbps);
    const Bytes data = encode_audio(source, "mp3", kbps);
    const double expected = kbps * 1000.0 / 8 * 10;
    EXPECT_NEAR(static_cast<double>(data.size()), expected, expected * 0.1);
    const std::string path = dir.file("rate.mp3");
    write_file(path, data);
    EXPECT_EQ(ffprobe("stream=bit_rate", path), std::to_string(kbps * 1000));
  }
  // Bitrate means nothing to PCM: the data is the samples.
  EXPECT_EQ(encode_audio(source, "wav", 8).size(), encode_audio(source, "wav").size());
}

TEST(AudioEncode, ReportsWhatTheEncoderRefuses) {
  const DecodedAudio source = silence(44'100, 2, 500);
  try {
    encode_audio(source, "ogg", 8);  // below what Vorbis can do at this rate
    FAIL() << "encoded";
  } catch (const EncodeFailedError& error) {
    EXPECT_EQ(error.kind(), MediaErrorKind::ENCODE_FAILED);
    EXPECT_NE(std::string(error.what()).find("8k"), std::string::npos) << error.what();
  }
  EXPECT_THROW(encode_audio(source, "concat"), UnsupportedFormatError);
  EXPECT_THROW(encode_audio(source, "wav", 0), InvalidArgumentError);
  DecodedAudio broken = source;
  broken.samples.pop_back();
  EXPECT_THROW(encode_audio(broken, "wav"), InvalidArgumentError);
  EXPECT_THROW(encode_audio(DecodedAudio{}, "wav"), InvalidArgumentError);

  // Empty audio is still a valid, empty file.
  DecodedAudio empty = source;
  empty.samples.clear();
  EXPECT_EQ(decode_audio(encode_audio(empty, "wav"), "wav").frame_count(), 0);
}

TEST(AudioDecode, RefusesDamagedDataAndOversizedResults) {
  REQUIRE_FFMPEG();
  ScratchDir dir;
  const Bytes noise = {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o', 0, 1, 2, 3, 4, 5, 6, 7};
  for (const char* name : {"wav", "flac", "ogg", "mp4", "webm", "aiff", "mp3", "aac"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(decode_audio(noise, name), CorruptDataError);
    EXPECT_THROW(decode_audio(Bytes{}, name), CorruptDataError);
  }
  EXPECT_THROW(decode_audio(noise, "midi"), UnsupportedFormatError);

  // The wrong container name for sound data is not guessed around.
  const Bytes wav = tone(dir, "t.wav", "");
  EXPECT_THROW(decode_audio(wav, "flac"), CorruptDataError);

  try {
    decode_audio(wav, "wav", {.max_decoded_bytes = 100'000});
    FAIL() << "decoded";
  } catch (const TooMuchAudioError& error) {
    EXPECT_EQ(error.kind(), MediaErrorKind::TOO_MUCH_AUDIO);
  }
}

// Playlist and concatenation formats would open further files or URLs named inside the data.
// Neither their names nor their contents under an allowed name may reach a file.
TEST(AudioDecode, RefusesPlaylistsThatNameOtherFiles) {
  REQUIRE_FFMPEG();
  ScratchDir dir;
  const std::string target = dir.file("secret.wav");
  ffmpeg("-f lavfi -i sine=duration=1 '" + target + "'");
  const std::vector<std::string> playlists = {
      "ffconcat version 1.0\nfile '" + target + "'\n",
      "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nfile://" + target + "\n#EXT-X-ENDLIST\n",
      "#EXTM3U\n#EXTINF:1,\n" + target + "\n",
      "[playlist]\nFile1=" + target + "\nNumberOfEntries=1\n",
  };
  for (const std::string& text : playlists) {
    SCOPED_TRACE(text);
    const Bytes data(text.begin(), text.end());
    for (const char* name :
         {"concat", "hls", "applehttp", "m3u8", "x-mpegurl", "pls", "ffconcat"}) {
      EXPECT_THROW(decode_audio(data, name), UnsupportedFormatError) << name;
    }
    for (const char* name : {"wav", "mp3", "mpeg", "aac", "mp4", "ogg", "flac", "webm", "aiff"}) {
      EXPECT_THROW(decode_audio(data, name), CorruptDataError) << name;
    }
  }
}

}  // namespace
}  // namespace qorv_support::media
