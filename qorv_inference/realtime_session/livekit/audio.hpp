// [BETA] The agent's audio as a LiveKit session receives it: the gate that drops noise frames
// and the conversion between 16-bit PCM and the floating-point samples the resampler takes.
//
//   namespace livekit = qorv_inference::realtime_session::livekit;
//   if (!livekit::is_noise_audio(event)) {
//     qorv_inference::realtime_session::schema::RealtimeBytes pcm =
//         livekit::resample_audio(resampler, event.frame.data);
//   }
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qorv_inference/realtime_session/livekit/room.hpp"
#include "qorv_inference/realtime_session/schema/realtime_event.hpp"

namespace qorv_inference::realtime_session {

class FloatResampler;

namespace livekit {

// The scale between signed 16-bit samples and floating-point samples.
inline constexpr double PCM16_MAX_ABS_VALUE = 32768.0;

// The bytes as 16-bit samples in native byte order (an odd last byte is dropped).
std::vector<std::int16_t> samples_of(const schema::RealtimeBytes& bytes);

// Silent frames (RMS below 0.001) and frames with more than 1 % spikes above 0.9.
bool is_noise_audio(const AudioFrameEvent& audio_event);

// One frame through the stream's resampler: samples scaled by 1/32768, resampled, scaled
// back, clipped to [-32768, 32767] and truncated toward zero.
schema::RealtimeBytes resample_audio(FloatResampler& resampler, const schema::RealtimeBytes& audio);

// Floating-point samples back to 16-bit ones: scaled by 32768, clipped, truncated.
schema::RealtimeBytes to_pcm16(std::span<const float> samples);

}  // namespace livekit

}  // namespace qorv_inference::realtime_session
