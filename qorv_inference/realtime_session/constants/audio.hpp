// PCM formats of the audio sent to and received from realtime models, and the noise thresholds.
//
//   using qorv_inference::realtime_session::constants::InputAudioConfig;
//   const auto chunk = static_cast<std::size_t>(
//       InputAudioConfig::SAMPLE_RATE * InputAudioConfig::CHANNELS *
//       InputAudioConfig::CHUNK_DURATION * InputAudioConfig::BYTES_PER_SAMPLE);  // 3200
#pragma once

namespace qorv_inference::realtime_session::constants {

// Captured or read audio sent to a model: signed 16-bit little-endian PCM, mono, 16 kHz.
struct InputAudioConfig {
  static constexpr int SAMPLE_RATE = 16000;
  static constexpr int CHANNELS = 1;
  static constexpr double CHUNK_DURATION = 0.1;
  static constexpr int BYTES_PER_SAMPLE = 2;
};

// Audio produced by a model: signed 16-bit PCM, mono, 24 kHz.
struct OutputAudioConfig {
  static constexpr int SAMPLE_RATE = 24000;
  static constexpr int CHANNELS = 1;
  static constexpr double DELAY = 0.01;
};

// Thresholds on received audio after dividing each sample by 32768.
struct NoiseThreshold {
  static constexpr double RMS = 0.001;
  static constexpr double SPIKE = 0.9;
  static constexpr double SPIKE_RATIO = 0.01;
};

}  // namespace qorv_inference::realtime_session::constants
