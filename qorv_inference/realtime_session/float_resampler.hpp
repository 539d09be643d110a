// FloatResampler: streaming rate conversion of floating-point samples on libsoxr, one state
// per audio stream (16-bit PCM has qorv_support::media::PcmResampler).
//
//   qorv_inference::realtime_session::FloatResampler down(48000, 24000);
//   std::vector<float> frame(480, 0.25f);
//   std::vector<float> resampled = down.process(frame);
//
// Each call hands on what the filter has ready, so the output of one frame may be a little
// shorter or longer than its exact share; the stream as a whole keeps the ratio, once flush()
// has handed on what the filter still holds at the stream's end. One channel.
#pragma once

#include <span>
#include <vector>

namespace qorv_inference::realtime_session {

class FloatResampler {
 public:
  // RuntimeError when a rate is refused, or libsoxr is not built in.
  FloatResampler(int input_rate, int output_rate);
  ~FloatResampler();
  FloatResampler(const FloatResampler&) = delete;
  FloatResampler& operator=(const FloatResampler&) = delete;

  // Samples at full scale 1.0 in and out.
  std::vector<float> process(std::span<const float> samples);
  // What the filter still holds, at the end of the stream; the resampler takes no input after.
  std::vector<float> flush();

 private:
  void* soxr_ = nullptr;
  double ratio_ = 1.0;
};

}  // namespace qorv_inference::realtime_session
