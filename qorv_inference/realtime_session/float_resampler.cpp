/*
 * Converts one channel of float samples from one rate to another through libsoxr, holding the
 * filter's state between calls. The constructor creates that state, process() feeds it a frame at
 * a time, and flush() ends the input and collects the remainder. Both grow their output in blocks
 * until libsoxr has no more to give, then trim it to what was written. A build without libsoxr
 * throws from the constructor, so neither method is reached there.
 */
#include "qorv_inference/realtime_session/float_resampler.hpp"

#include <cmath>
#include <string>

#include "qorv_core/exceptions.hpp"

#if defined(QORV_HAS_RT_SOXR)
#include <soxr.h>
#endif

namespace qorv_inference::realtime_session {

FloatResampler::FloatResampler(int input_rate, int output_rate) {
  if (input_rate <= 0 || output_rate <= 0) {
    throw qorv_core::RuntimeError("Cannot resample from " + std::to_string(input_rate) + " Hz to " +
                                  std::to_string(output_rate) + " Hz.");
  }
  // Used only to size the buffers in process(): 48000 to 24000 gives 0.5.
  ratio_ = static_cast<double>(output_rate) / input_rate;
#if defined(QORV_HAS_RT_SOXR)
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_error_t error = nullptr;
  soxr_ = soxr_create(input_rate, output_rate, 1, &error, &io, nullptr, nullptr);
  if (error != nullptr || soxr_ == nullptr) {
    throw qorv_core::RuntimeError(std::string("Cannot create the resampler: ") +
                                  (error != nullptr ? error : "unknown error"));
  }
#else
  throw qorv_core::RuntimeError("Resampling needs libsoxr, which this build lacks.");
#endif
}

FloatResampler::~FloatResampler() {
#if defined(QORV_HAS_RT_SOXR)
  if (soxr_ != nullptr) soxr_delete(static_cast<soxr_t>(soxr_));
#endif
}

std::vector<float> FloatResampler::process(std::span<const float> samples) {
  std::vector<float> out;
#if defined(QORV_HAS_RT_SOXR)
  const float* in = samples.data();
  std::size_t left = samples.size();
  std::size_t written = 0;
  // An estimate for one pass, not a limit: 480 samples at ratio 0.5 give 240 + 64 = 304. The
  // margin leaves space for samples held back from earlier frames.
  const std::size_t room =
      static_cast<std::size_t>(std::ceil(static_cast<double>(samples.size()) * ratio_)) + 64;
  for (;;) {
    out.resize(written + room);
    std::size_t used = 0;
    std::size_t made = 0;
    soxr_error_t error = soxr_process(static_cast<soxr_t>(soxr_), in, left, &used,
                                      out.data() + written, room, &made);
    if (error != nullptr) throw qorv_core::RuntimeError(std::string("Resampling failed: ") + error);
    written += made;
    in += used;
    left -= used;
    // A completely filled block may mean that more output is waiting, so the loop goes round again
    // even with all input used.
    if (left == 0 && made < room) break;
  }
  out.resize(written);
#else
  (void)samples;
#endif
  return out;
}

std::vector<float> FloatResampler::flush() {
  std::vector<float> out;
#if defined(QORV_HAS_RT_SOXR)
  // No input marks the end; the filter then drains in as many calls as its delay needs.
  constexpr std::size_t room = 1024;
  std::size_t written = 0;
  for (;;) {
    out.resize(written + room);
    std::size_t made = 0;
    soxr_error_t error = soxr_process(static_cast<soxr_t>(soxr_), nullptr, 0, nullptr,
                                      out.data() + written, room, &made);
    if (error != nullptr) throw qorv_core::RuntimeError(std::string("Resampling failed: ") + error);
    written += made;
    // A short block is not yet the end here; only a call that makes nothing is.
    if (made == 0) break;
  }
  out.resize(written);
#endif
  return out;
}

}  // namespace qorv_inference::realtime_session
