// PcmResampler: streaming PCM rate conversion on libsoxr, one state per audio stream.
//
//   qorv_inference::realtime_session::PcmResampler up(16000, 24000, 1);
//   std::vector<std::int16_t> chunk(1600, 0);
//   std::vector<std::int16_t> resampled = up.process(chunk);
//
// Each call hands on what the filter has ready, so the output of one chunk may be a little
// shorter or longer than its exact share; the stream as a whole keeps the ratio. Samples
// of several channels are interleaved.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qorv_inference::realtime_session {

class PcmResampler {
 public:
  // RuntimeError when the rates or channel count are refused, or libsoxr is not built in.
  // `floating`: the stream takes floating-point samples instead of 16-bit ones.
  PcmResampler(int input_rate, int output_rate, int channels, bool floating = false);
  ~PcmResampler();
  PcmResampler(const PcmResampler&) = delete;
  PcmResampler& operator=(const PcmResampler&) = delete;

  // 16-bit samples in and out.
  std::vector<std::int16_t> process(std::span<const std::int16_t> samples);
  // Floating-point samples (full scale 1.0) in and out, for a stream built with `floating`.
  std::vector<float> process(std::span<const float> samples);

 private:
  std::vector<char> run(const void* input, std::size_t frames, std::size_t sample_size);

  void* soxr_ = nullptr;
  double ratio_ = 1.0;
  int channels_ = 1;
  bool floating_ = false;
};

}  // namespace qorv_inference::realtime_session
