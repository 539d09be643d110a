// Streaming conversion of signed 16-bit little-endian PCM between sample rates and channel counts.
//
//   qorv_support::media::PcmResampler resampler({.input_rate = 16000, .output_rate = 24000});
//   std::string chunk(3200, '\0');                   // 100 ms of 16 kHz mono silence
//   std::string out = resampler.process(chunk);      // about 150 ms at 24 kHz, less the delay
//   std::string tail = resampler.flush();            // the rest, at the end of the stream
//
// One resampler serves one stream (one connection): its filter keeps the samples around each
// chunk's edges, so consecutive chunks come out as if the stream had been converted whole. A
// chunk may end inside a sample or a frame; the bytes left over wait for the next one. Several
// input channels mixed down to one are averaged. Not thread-safe.
//
// What process() has not given out yet is at most one filter block: 366 output samples
// (15.25 ms) from 16 to 24 kHz, under 31 ms from 8, 22.05, 44.1 or 48 kHz into 24 kHz. Only
// flush() gives the rest, so a stream's owner flushes wherever its input ends.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_support/media/media_error.hpp"

namespace qorv_support::media {

struct PcmResamplerOptions {
  int input_rate = 16000;
  int output_rate = 24000;
  int input_channels = 1;
  // 1 (a mix-down) or input_channels.
  int output_channels = 1;
};

// Whether this build has the resampling library; without it, PcmResampler's constructor
// throws UnsupportedFormatError.
bool resampler_available() noexcept;

class PcmResampler {
 public:
  // Throws InvalidArgumentError for a rate or channel count out of range.
  explicit PcmResampler(PcmResamplerOptions options);
  ~PcmResampler();
  PcmResampler(PcmResampler&&) noexcept;
  PcmResampler& operator=(PcmResampler&&) noexcept;
  PcmResampler(const PcmResampler&) = delete;
  PcmResampler& operator=(const PcmResampler&) = delete;

  // Bytes of interleaved little-endian samples in and out.
  std::string process(std::string_view pcm);
  std::vector<std::int16_t> process(std::span<const std::int16_t> samples);
  // Ends the stream: the samples the filter still holds. Bytes short of a whole frame are
  // dropped. The resampler then starts a new stream.
  std::string flush();

  const PcmResamplerOptions& options() const noexcept { return options_; }

 private:
  struct State;
  PcmResamplerOptions options_;
  std::unique_ptr<State> state_;
};

}  // namespace qorv_support::media
