#include "qorv_inference/realtime_session/livekit/audio.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "qorv_inference/realtime_session/constants/audio.hpp"
#include "qorv_inference/realtime_session/float_resampler.hpp"

namespace qorv_inference::realtime_session::livekit {

std::vector<std::int16_t> samples_of(const schema::RealtimeBytes& bytes) {
  std::vector<std::int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

bool is_noise_audio(const AudioFrameEvent& audio_event) {
  const auto& frame = audio_event.frame;
  if (frame.data.size() < 2 || frame.duration() <= 0) return true;
  const std::vector<std::int16_t> samples = samples_of(frame.data);
  double squares = 0;
  std::size_t spikes = 0;
  for (std::int16_t s : samples) {
    const float value = static_cast<float>(s / PCM16_MAX_ABS_VALUE);
    squares += static_cast<double>(value) * value;
    if (std::fabs(value) > static_cast<float>(constants::NoiseThreshold::SPIKE)) ++spikes;
  }
  const double n = static_cast<double>(samples.size());
  const double rms = std::sqrt(squares / n);
  const double spike_share = static_cast<double>(spikes) / n;
  return rms < constants::NoiseThreshold::RMS ||
         spike_share > constants::NoiseThreshold::SPIKE_RATIO;
}

schema::RealtimeBytes resample_audio(FloatResampler& resampler,
                                     const schema::RealtimeBytes& audio) {
  const std::vector<std::int16_t> samples = samples_of(audio);
  std::vector<float> scaled(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    scaled[i] = static_cast<float>(samples[i] / PCM16_MAX_ABS_VALUE);
  }
  const std::vector<float> resampled = resampler.process(std::span<const float>(scaled));
  return to_pcm16(resampled);
}

schema::RealtimeBytes to_pcm16(std::span<const float> samples) {
  schema::RealtimeBytes out(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double value = std::clamp(static_cast<double>(samples[i]) * PCM16_MAX_ABS_VALUE,
                                    -PCM16_MAX_ABS_VALUE, PCM16_MAX_ABS_VALUE - 1);
    const auto sample = static_cast<std::int16_t>(value);  // truncation toward zero
    std::memcpy(out.data() + 2 * i, &sample, 2);
  }
  return out;
}

}  // namespace qorv_inference::realtime_session::livekit
