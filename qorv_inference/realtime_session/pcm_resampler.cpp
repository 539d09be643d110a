/*
 * Converts interleaved PCM between sample rates with one libsoxr stream that lives as long as the
 * object. Both process overloads check the sample type chosen at construction, hand whole frames
 * to run, and copy the bytes it returns into typed samples. The filter's state carries over from
 * call to call, so chunks must arrive in stream order.
 */
#include "qorv_inference/realtime_session/pcm_resampler.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include "qorv_core/exceptions.hpp"

#if defined(QORV_HAS_RT_SOXR)
#include <soxr.h>
#endif

namespace qorv_inference::realtime_session {

PcmResampler::PcmResampler(int input_rate, int output_rate, int channels, bool floating)
    : channels_(channels), floating_(floating) {
  // Runs before the division below, where an input rate of 0 would give an infinite ratio.
  if (input_rate <= 0 || output_rate <= 0 || channels <= 0) {
    throw qorv_core::RuntimeError("Cannot resample " + std::to_string(channels) +
                                  " channel(s) from " + std::to_string(input_rate) + " Hz to " +
                                  std::to_string(output_rate) + " Hz.");
  }
  ratio_ = static_cast<double>(output_rate) / input_rate;
#if defined(QORV_HAS_RT_SOXR)
  // The _I types are interleaved, so each side is a single buffer and soxr counts frames, not
  // samples. Input and output share one type, which lets run use the same frame_bytes for both.
  const soxr_datatype_t type = floating ? SOXR_FLOAT32_I : SOXR_INT16_I;
  soxr_io_spec_t io = soxr_io_spec(type, type);
  soxr_error_t error = nullptr;
  soxr_ = soxr_create(input_rate, output_rate, static_cast<unsigned>(channels), &error, &io,
                      nullptr, nullptr);
  if (error != nullptr || soxr_ == nullptr) {
    throw qorv_core::RuntimeError(std::string("Cannot create the resampler: ") +
                                  (error != nullptr ? error : "unknown error"));
  }
#else
  throw qorv_core::RuntimeError("Resampling needs libsoxr, which this build lacks.");
#endif
}

PcmResampler::~PcmResampler() {
#if defined(QORV_HAS_RT_SOXR)
  if (soxr_ != nullptr) soxr_delete(static_cast<soxr_t>(soxr_));
#endif
}

std::vector<char> PcmResampler::run(const void* input, std::size_t frames, std::size_t sample_size) {
  std::vector<char> out;
#if defined(QORV_HAS_RT_SOXR)
  const std::size_t frame_bytes = sample_size * static_cast<std::size_t>(channels_);
  const auto* in = static_cast<const char*>(input);
  std::size_t left = frames;
  std::size_t written = 0;
  // The expected output plus 64 spare frames: 1600 frames from 16 kHz to 24 kHz give 2400 + 64 =
  // 2464. This is an estimate, not a limit, because the loop adds the same room again when it
  // fills up.
  const std::size_t room = static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * ratio_)) + 64;
  for (;;) {
    // Growing the vector may move its storage, so the write position is worked out again from
    // written in each pass.
    out.resize((written + room) * frame_bytes);
    std::size_t used = 0;
    std::size_t made = 0;
    soxr_error_t error = soxr_process(static_cast<soxr_t>(soxr_), in, left, &used,
                                      out.data() + written * frame_bytes, room, &made);
    if (error != nullptr) throw qorv_core::RuntimeError(std::string("Resampling failed: ") + error);
    written += made;
    in += used * frame_bytes;
    left -= used;
    // Output short of the room means soxr has no more ready. A full buffer may hide a remainder,
    // so another pass follows even when the input is used up.
    if (left == 0 && made < room) break;
  }
  out.resize(written * frame_bytes);
#else
  (void)input;
  (void)frames;
  (void)sample_size;
#endif
  return out;
}

std::vector<std::int16_t> PcmResampler::process(std::span<const std::int16_t> samples) {
  // soxr was set up for one sample type, and data of the other type would be read with the wrong
  // size and format.
  if (floating_) throw qorv_core::RuntimeError("This resampler takes floating-point samples.");
  // Samples become frames by whole division: 960 samples in two channels are 480 frames, and a
  // trailing partial frame is not passed on.
  const std::vector<char> bytes =
      run(samples.data(), samples.size() / static_cast<std::size_t>(channels_), sizeof(std::int16_t));
  std::vector<std::int16_t> out(bytes.size() / sizeof(std::int16_t));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(std::int16_t));
  return out;
}

std::vector<float> PcmResampler::process(std::span<const float> samples) {
  if (!floating_) throw qorv_core::RuntimeError("This resampler takes 16-bit samples.");
  const std::vector<char> bytes =
      run(samples.data(), samples.size() / static_cast<std::size_t>(channels_), sizeof(float));
  std::vector<float> out(bytes.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

}  // namespace qorv_inference::realtime_session
