/*
 * Checks PcmResampler against sox, against the expected output length, and against small
 * hand-computed tables. Audio is 16-bit PCM, passed either as little-endian byte strings or as
 * spans of samples, and the helpers convert between bytes and samples. A stream goes through
 * process() in pieces, and flush() then delivers what the filter still holds, so totals are
 * compared only after the flush. The sox comparison is skipped where sox is missing; the other
 * tests compute their own input.
 */
#include "qorv_support/media/resampler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "tests/qorv_support/media/media_tools.hpp"

namespace qorv_support::media {
namespace {

bool have_sox() {
  static const bool found = std::system("command -v sox >/dev/null 2>&1") == 0;
  return found;
}

// Joins byte pairs, low byte first: FE FF becomes 0xFFFE, which is -2. An odd byte at the end is
// left out by the division.
std::vector<std::int16_t> samples_of(const std::string& bytes) {
  std::vector<std::int16_t> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Going through unsigned char stops sign extension. Where char is signed, a low byte of FF
    // would otherwise widen to 0xFFFF and swamp the high byte.
    const auto lo = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i]));
    const auto hi = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i + 1]));
    out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return out;
}

std::string raw_file(const media_test::ScratchDir& dir, const std::string& name) {
  auto data = media_test::read_file(dir.file(name));
  return {data.begin(), data.end()};
}

// Sign changes of one channel: twice the frequency times the duration for a sine.
int zero_crossings(const std::vector<std::int16_t>& s, int channels = 1, int channel = 0) {
  int n = 0;
  // Starts at the channel's second frame, so the look back by one frame stays inside the vector.
  // For channel 1 of stereo the first comparison is index 3 with index 1.
  for (std::size_t i = static_cast<std::size_t>(channels + channel); i < s.size();
       i += static_cast<std::size_t>(channels)) {
    // Zero counts as positive here, so a sample that lands exactly on zero does not add a crossing
    // of its own.
    if ((s[i - static_cast<std::size_t>(channels)] < 0) != (s[i] < 0)) ++n;
  }
  return n;
}

// Feeds `pcm` in chunks of the given sizes (cycled, so they cut samples and frames), then
// flushes.
std::string stream_through(PcmResampler& r, const std::string& pcm, std::vector<std::size_t> cuts) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t k = 0; at < pcm.size(); ++k) {
    // The last piece is cut to what remains. The list must not be empty and needs at least one
    // nonzero size, or the loop could not advance.
    const std::size_t n = std::min(cuts[k % cuts.size()], pcm.size() - at);
    out += r.process(std::string_view(pcm).substr(at, n));
    at += n;
  }
  out += r.flush();
  return out;
}

struct SoxCase {
  const char* name;
  int in_rate;
  int out_rate;
  int in_channels;
  const char* synth;  // sox synth arguments, one per input channel
};

TEST(PcmResampler, ChunkedStreamMatchesWholeConversionAndSox) {
  if (!have_sox()) GTEST_SKIP() << "sox not installed";
  const std::vector<SoxCase> cases = {
      {"16k_to_24k_mono", 16000, 24000, 1, "sine 440"},
      {"24k_to_16k_mono", 24000, 16000, 1, "sine 1000"},
      {"48k_stereo_to_24k_mono", 48000, 24000, 2, "sine 440 sine 440"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    media_test::ScratchDir dir;
    // Raw files have no header, so every sox call must state this format, the rate and the channel
    // count for each file. It matches the layout samples_of() reads.
    const std::string fmt = " -b 16 -e signed-integer -L -t raw ";
    media_test::run("sox -n -r " + std::to_string(c.in_rate) + " -c " +
                    std::to_string(c.in_channels) + fmt + dir.file("in.raw") + " synth 1 " +
                    c.synth + " vol 0.5");
    media_test::run("sox -r " + std::to_string(c.in_rate) + " -c " +
                    std::to_string(c.in_channels) + fmt + dir.file("in.raw") + " -r " +
                    std::to_string(c.out_rate) + " -c 1" + fmt + dir.file("sox.raw"));
    const std::string in = raw_file(dir, "in.raw");
    const auto expected = samples_of(raw_file(dir, "sox.raw"));

    const PcmResamplerOptions options{.input_rate = c.in_rate,
                                      .output_rate = c.out_rate,
                                      .input_channels = c.in_channels,
                                      .output_channels = 1};
    PcmResampler whole(options);
    // The reference output: the entire input in one call, then the flush.
    std::string one = whole.process(in);
    one += whole.flush();
    PcmResampler chunked(options);
    // 100 ms chunks of 16 kHz mono, and odd sizes that split samples and frames.
    const std::string pieces = stream_through(chunked, in, {3200, 1, 777, 4096, 3});
    EXPECT_EQ(pieces, one) << "the filter state carries across chunks";

    // Equal length and equal crossings catch a wrong rate or a lost tail before the finer sample
    // comparison.
    const auto ours = samples_of(one);
    EXPECT_EQ(ours.size(), expected.size());
    EXPECT_EQ(zero_crossings(ours), zero_crossings(expected));
    double diff = 0, energy = 0;
    // The size check above does not stop the test, so the loop stays within the shorter of the
    // two.
    for (std::size_t i = 0; i < std::min(ours.size(), expected.size()); ++i) {
      const double d = static_cast<double>(ours[i]) - expected[i];
      diff += d * d;
      energy += static_cast<double>(expected[i]) * expected[i];
    }
    // Both sums run over the same samples, so the root of their quotient is the relative RMS
    // error. The limit also catches misalignment: one sample of shift in a 440 Hz tone at 24 kHz
    // is 0.115 radians, an error of about 11 %.
    EXPECT_LT(std::sqrt(diff / energy), 0.01) << "same signal as sox, within 1 %";
  }
}

// However the stream is chunked, process() holds back at most one filter block (the figures
// in the header) and flush() gives the rest: round(ratio x samples in), +-1.
TEST(PcmResampler, HoldsBackAtMostOneBlockAndFlushGivesTheRest) {
  struct Case {
    int in_rate;
    // At 24 kHz, 366 samples last 15.25 ms and 744 last 31 ms.
    double hold_back;  // output samples at 24 kHz
  };
  for (const Case c :
       {Case{16000, 366}, Case{8000, 744}, Case{22050, 744}, Case{44100, 744}, Case{48000, 744}}) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{150}, std::size_t{1600}}) {
      SCOPED_TRACE(std::to_string(c.in_rate) + " Hz in chunks of " + std::to_string(chunk));
      PcmResampler r({.input_rate = c.in_rate, .output_rate = 24000});
      const double ratio = 24000.0 / c.in_rate;
      std::size_t in = 0;
      std::size_t out = 0;
      double worst = 0;
      // Runs for at least half a second of input, ending on a whole chunk. At 16 kHz with chunks
      // of 150 that is 54 chunks, 8100 samples in and 12150 expected out.
      while (in < static_cast<std::size_t>(c.in_rate) / 2) {
        std::vector<std::int16_t> samples(chunk);
        // The phase counts from the start of the stream, not of the chunk, so the sine has no
        // jumps at chunk borders.
        for (std::size_t i = 0; i < chunk; ++i) {
          samples[i] =
              static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * (in + i) / c.in_rate));
        }
        in += chunk;
        out += r.process(std::span<const std::int16_t>(samples)).size();
        // Taken after each call, so the largest lag at any point of the stream is judged, not just
        // the one at the end.
        worst = std::max(worst, ratio * static_cast<double>(in) - static_cast<double>(out));
      }
      EXPECT_LE(worst, c.hold_back);
      // flush() returns bytes, two per sample, whereas the span form of process() above returns
      // samples.
      out += r.flush().size() / 2;
      EXPECT_NEAR(static_cast<double>(out), std::round(ratio * static_cast<double>(in)), 1.0);
    }
  }
}

TEST(PcmResampler, ReusedAfterFlushStartsAFreshStream) {
  PcmResampler r({.input_rate = 16000, .output_rate = 24000});
  std::string tone;
  for (int i = 0; i < 1600; ++i) {
    const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 16000.0));
    // Low byte first. The unsigned cast makes the shift below bring in zeros for negative samples:
    // -2 is stored as FE FF.
    tone.push_back(static_cast<char>(static_cast<std::uint16_t>(v) & 0xFF));
    tone.push_back(static_cast<char>(static_cast<std::uint16_t>(v) >> 8));
  }
  std::string first = r.process(tone);
  first += r.flush();
  std::string second = r.process(tone);
  second += r.flush();
  // 1600 samples at a ratio of 1.5 give 2400, with two bytes each.
  EXPECT_EQ(first.size(), 2u * 2400u);
  // Equality to the byte shows that flush() leaves no filter history behind to colour the next
  // stream.
  EXPECT_EQ(second, first);
  EXPECT_EQ(r.process(std::string("\x01", 1)), "") << "half a sample waits";
  EXPECT_EQ(r.flush(), "") << "and is dropped at the end";
}

TEST(PcmResampler, SameRateOnlyMixesDown) {
  struct Case {
    const char* name;
    int channels_in;
    int channels_out;
    std::vector<std::int16_t> in;
    std::vector<std::int16_t> out;
  };
  // Averages round halves away from zero: 32767 and -32768 give -0.5, hence -1, and 1 and 2 give
  // 1.5, hence 2. Two samples of -32768 add up to -65536, so the sum needs more than 16 bits. In
  // the last row the 30 has no partner yet and yields nothing.
  const std::vector<Case> cases = {
      {"mono_passes_unchanged", 1, 1, {1, -2, 32767, -32768}, {1, -2, 32767, -32768}},
      {"stereo_averaged", 2, 1, {100, 200, -32768, -32768, 32767, -32768, 1, 2}, {150, -32768, -1, 2}},
      {"stereo_kept", 2, 2, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {"half_a_frame_waits", 2, 1, {10, 20, 30}, {15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PcmResampler r({.input_rate = 24000,
                    .output_rate = 24000,
                    .input_channels = c.channels_in,
                    .output_channels = c.channels_out});
    // Compared without a flush: at equal rates each complete frame must come out of the same call
    // that took it in.
    EXPECT_EQ(r.process(std::span<const std::int16_t>(c.in)), c.out);
  }
}

TEST(PcmResampler, RefusesRatesAndChannelsOutOfRange) {
  const std::vector<PcmResamplerOptions> bad = {
      {.input_rate = 0},
      {.input_rate = 16000, .output_rate = -1},
      {.input_rate = 16000, .output_rate = 24000, .input_channels = 0},
      {.input_rate = 16000, .output_rate = 24000, .input_channels = 2, .output_channels = 3},
  };
  for (const auto& o : bad) {
    // The constructor itself has to throw. The braces matter, since with parentheses this
    // statement would declare a new variable named o.
    EXPECT_THROW(PcmResampler{o}, InvalidArgumentError)
        << o.input_rate << " " << o.output_rate << " " << o.input_channels;
  }
}

}  // namespace
}  // namespace qorv_support::media
