#include "qorv_inference/schema/content_policy/audio_constraint.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "qorv_core/logging.hpp"
#include "qorv_core/optional_packages.hpp"
#include "tests/qorv_inference/schema/content_policy/media_fixtures.hpp"
#include "tests/qorv_support/media/media_tools.hpp"
#include "tests/testing/error_of.hpp"

namespace qorv_inference::schema::content_policy {
namespace audio_constraint_test {

using namespace content_policy_test;
using qorv_core::Json;
namespace media = qorv_support::media;

using qorv_testing::error_of;

media::DecodedAudio decode(const AttachmentPtr& a, const std::string& format) {
  return media::decode_audio(as_bytes(a->data), format);
}

// Silence for `quiet_ms`, then the tone: which end a cut kept shows in the samples.
media::DecodedAudio silence_then_tone(std::int64_t quiet_ms, std::int64_t tone_ms) {
  auto audio = tone(quiet_ms + tone_ms);
  std::fill_n(audio.samples.begin(), 16 * quiet_ms, std::int16_t{0});
  return audio;
}

double loudness(const media::DecodedAudio& audio) {
  double sum = 0;
  for (auto s : audio.samples) sum += std::abs(static_cast<double>(s));
  return audio.samples.empty() ? 0 : sum / static_cast<double>(audio.samples.size());
}

TEST(AudioConstraint, FormatNameFromExtensionOrMimeSubtype) {
  struct Case {
    const char* extension;
    const char* mime_type;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{{"WAV", "audio/wav", "wav"},
                                         {"MP3", "audio/mpeg", "mp3"},
                                         {"", "audio/mpeg", "mpeg"},
                                         {"", "audio/x-wav", "x-wav"},
                                         {"", "AUDIO/WAV", "wav"},
                                         {"", "wav", "wav"}}) {
    const auto a = make_attachment({}, "f", c.mime_type, c.extension);
    EXPECT_EQ(AudioConstraint::_resolve_audio_format(*a), c.expected) << c.mime_type;
  }
  EXPECT_NO_THROW(AudioConstraint::_check_ffmpeg_available("wav"));
  EXPECT_NO_THROW(AudioConstraint::_check_ffmpeg_available("mp3"));  // compiled in
}

TEST(AudioConstraint, TargetBitrate) {
  struct Case {
    std::int64_t bytes, ms, kbps;
  };
  for (const Case& c : std::vector<Case>{
           {1'000'000, 60'000, 120}, {5'000'000, 60'000, 600}, {667, 600, 8}, {666, 600, 7}}) {
    EXPECT_EQ(AudioConstraint::_calculate_target_bitrate_kbps(c.bytes, c.ms), c.kbps)
        << c.bytes << " over " << c.ms;
  }
}

TEST(AudioConstraint, Construction) {
  EXPECT_THROW(AudioConstraint c(Json{{"max_size", 10}}), qorv_core::ValueError);
  EXPECT_THROW(AudioConstraint c(Json{{"max_size", 10}, {"unit", "minutes"}}),
               qorv_core::ValueError);
  EXPECT_EQ(error_of([] { AudioConstraint c({.unit = AudioUnit::SECONDS}); }),
            "At least one of `max_size` or `min_size` must be set.");
  AudioConstraint c(Json{{"max_size", 10}, {"unit", "seconds"}, {"truncate_side", "LEFT"}});
  EXPECT_EQ(
      c.to_json().dump(),
      R"({"max_size":10,"min_size":null,"on_violation":"transform","unit":"seconds","truncate_side":"LEFT"})");
}

TEST(AudioConstraint, SecondsRaiseFitOrCut) {
  const auto exact = audio_attachment(tone(10'000), "wav", "audio/wav", "wav");
  AudioConstraint max10({.max_size = 10, .unit = AudioUnit::SECONDS});
  EXPECT_EQ(max10.enforce(exact).get(), exact.get());

  const auto long_clip =
      audio_attachment(silence_then_tone(2'500, 10'000), "wav", "audio/x-wav", "WAV");
  AudioConstraint raise(
      {.max_size = 10, .on_violation = OnViolation::RAISE, .unit = AudioUnit::SECONDS});
  EXPECT_EQ(error_of([&] { raise.enforce(long_clip); }),
            "Content violates AudioConstraint constraint: max_size=10 (seconds), actual "
            "size=12.5.");

  qorv_core::LogCapture capture;
  const auto right = max10.enforce(long_clip);
  EXPECT_EQ(
      capture.texts("qorv_inference.schema.content_policy.constraint", qorv_core::LogLevel::INFO),
      std::vector<std::string>{"Content size 12.5 violates AudioConstraint constraint "
                               "(max_size=10, min_size=None, unit=seconds); transforming."});
  AudioConstraint left(
      {.max_size = 10, .unit = AudioUnit::SECONDS, .truncate_side = TruncateSide::LEFT});
  const auto kept_end = left.enforce(long_clip);
  for (const auto& out : {right, kept_end}) {
    EXPECT_EQ(decode(out, "wav").duration_ms(), 10'000);
    EXPECT_EQ(out->filename, long_clip->filename);
    EXPECT_EQ(out->mime_type, long_clip->mime_type);
    EXPECT_EQ(out->extension, long_clip->extension);
  }
  // RIGHT keeps the start with its silence; LEFT keeps the end, all tone.
  EXPECT_LT(loudness(decode(right, "wav").slice_ms(0, 2'000)), 1.0);
  EXPECT_GT(loudness(decode(kept_end, "wav").slice_ms(0, 2'000)), 1000.0);

  AudioConstraint floor({.min_size = 5, .unit = AudioUnit::SECONDS});
  EXPECT_EQ(
      error_of([&] { floor.enforce(audio_attachment(tone(3'000), "wav", "audio/wav", "wav")); }),
      "Size is now 3.0 (seconds), still outside [min_size=5, max_size=None].");
}

TEST(AudioConstraint, CompressedFormatsCheckedByFfprobe) {
  REQUIRE_FFMPEG();
  // An MP3 known only by its MIME type: the subtype "mpeg" decodes as MP3.
  const auto mp3 = audio_attachment(tone(12'000, 44'100), "mp3", "audio/mpeg", "");
  AudioConstraint cap({.max_size = 5, .unit = AudioUnit::SECONDS});
  const auto out = cap.enforce(mp3);
  media_test::ScratchDir dir;
  const std::string path = dir.file("out.mp3");
  media_test::write_file(path, as_bytes(out->data));
  EXPECT_EQ(media_test::ffprobe("stream=codec_name", path), "mp3");
  EXPECT_NEAR(std::stod(media_test::ffprobe("format=duration", path)), 5.0, 0.1);

  // Byte budget: one encoding at the computed bitrate.
  const auto minute = tone(60'000, 44'100);
  const auto at_120 = AudioConstraint::_resize_bytes(minute, "mp3", 1'000'000);
  media_test::write_file(path, at_120);
  EXPECT_NEAR(std::stod(media_test::ffprobe("format=bit_rate", path)), 120'000, 8'000);
  const auto capped = AudioConstraint::_resize_bytes(minute, "mp3", 5'000'000);
  media_test::write_file(path, capped);
  EXPECT_NEAR(std::stod(media_test::ffprobe("format=bit_rate", path)), 320'000, 8'000);

  const auto big_mp3 = make_attachment(at_120, "m.mp3", "audio/mpeg", "mp3");
  AudioConstraint bytes({.max_size = 500'000, .unit = AudioUnit::BYTES});
  const auto smaller = bytes.enforce(big_mp3);
  EXPECT_LE(smaller->data.size(), 500'000u);
  EXPECT_NEAR(static_cast<double>(decode(smaller, "mp3").duration_ms()), 60'000, 200);
}

TEST(AudioConstraint, ByteBudgetErrors) {
  EXPECT_EQ(error_of([] { AudioConstraint::_resize_bytes(tone(0), "mp3", 100); }),
            "Cannot compress zero-duration audio to a byte limit.");
  EXPECT_EQ(error_of([] { AudioConstraint::_resize_bytes(tone(600), "mp3", 666); }),
            "The byte limit of 666 bytes requires a bitrate below the supported minimum of 8kbps "
            "for this audio's duration.");
  // PCM has no bitrate to lower: the one encoding is still too large.
  EXPECT_EQ(error_of([] { AudioConstraint::_resize_bytes(tone(1'000), "wav", 20'000); }),
            "Could not reduce audio below 20000 bytes using the default transform.");
  // Mono Opus stops at 256 kbit/s; the budget asks for the 320 maximum.
  EXPECT_EQ(
      error_of([] { AudioConstraint::_resize_bytes(tone(1'000, 48'000), "opus", 1'000'000); }),
      "The format 'opus' does not support bitrate '320k' and cannot be compressed to 1000000 "
      "bytes.");
}

TEST(AudioConstraint, BytesFitWithoutDecoding) {
  qorv_core::ScopedPackageAvailability gone("pydub", false);
  const auto clip = make_attachment(as_bytes("not even audio"), "a.mp3", "audio/mpeg", "mp3");
  AudioConstraint fits({.max_size = 1'000, .unit = AudioUnit::BYTES});
  EXPECT_EQ(fits.enforce(clip).get(), clip.get());
  AudioConstraint seconds({.max_size = 10, .unit = AudioUnit::SECONDS});
  try {
    seconds.enforce(clip);
    FAIL() << "no ImportError";
  } catch (const qorv_core::ImportError& e) {
    EXPECT_NE(e.message().find("pydub is required to process audio attachments"),
              std::string::npos);
  }
}

TEST(AudioConstraint, PlaylistsAndConcatScriptsAreNeverOpened) {
  const std::string hls =
      "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nfile:///etc/passwd\n"
      "#EXTINF:10,\nhttp://127.0.0.1:9/x.ts\n#EXT-X-ENDLIST\n";
  const std::string concat =
      "ffconcat version 1.0\nfile '/etc/passwd'\nfile 'http://127.0.0.1:9/a'\n";
  struct Case {
    std::string data, mime_type, extension;
  };
  const std::vector<Case> cases = {
      {hls, "audio/x-mpegurl", ""},
      {hls, "audio/mpegurl", "m3u8"},
      {hls, "audio/wav", "hls"},
      {concat, "audio/wav", "concat"},
      {concat, "audio/wav", "ffconcat"},
      {concat, "audio/wav", "wav"},  // named as WAV: parsed as WAV, nothing else
      {hls, "audio/mpeg", "mp3"},
  };
  AudioConstraint seconds({.max_size = 10, .unit = AudioUnit::SECONDS});
  for (const auto& c : cases) {
    const auto a = make_attachment(as_bytes(c.data), "list", c.mime_type, c.extension);
    EXPECT_THROW(seconds.enforce(a), media::MediaError) << c.extension << " " << c.mime_type;
  }
}

}  // namespace audio_constraint_test
}  // namespace qorv_inference::schema::content_policy
