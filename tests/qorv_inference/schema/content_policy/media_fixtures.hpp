// Test media built in memory: patterned images and tones, and attachments that carry them.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_support/media/audio.hpp"
#include "qorv_support/media/image.hpp"

namespace content_policy_test {

using qorv_inference::schema::attachment::Attachment;
using AttachmentPtr = std::shared_ptr<const Attachment>;
using Bytes = std::vector<std::uint8_t>;

// The iterator pair sets the length, so zero bytes inside binary media are copied like any other
// byte and do not end the string.
inline std::string as_text(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}
inline Bytes as_bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

// A gradient, or pseudo-random noise that compresses badly.
inline qorv_support::media::Image pattern(int width, int height, int channels = 3, bool noise = false) {
  qorv_support::media::Image image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  // The cast comes first so that the whole product is computed in size_t rather than in int.
  image.pixels.resize(static_cast<std::size_t>(width) * height * channels);
  // The seed is fixed and restarts with each call, so equal arguments give equal pixels from run
  // to run.
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    if (noise) {
      // Unsigned arithmetic wraps modulo 2^32, which the generator relies on; only the top eight
      // bits become a sample.
      state = state * 1664525u + 1013904223u;
      image.pixels[i] = static_cast<std::uint8_t>(state >> 24);
    } else {
      // With width 4 and 3 channels, i = 17 is channel 2 of pixel 5, at column 1 and row 1, so the
      // value is 1 + 1 + 80 = 82.
      const std::size_t pixel = i / channels;
      image.pixels[i] =
          static_cast<std::uint8_t>((pixel % width + pixel / width + i % channels * 40) & 0xff);
    }
  }
  return image;
}

inline AttachmentPtr make_attachment(const Bytes& data, const std::string& filename,
                                     const std::string& mime_type, const std::string& extension) {
  return std::make_shared<const Attachment>(as_text(data), filename, mime_type, extension);
}

inline AttachmentPtr png_attachment(int width, int height, bool noise = false) {
  return make_attachment(qorv_support::media::encode_image(pattern(width, height, 3, noise),
                                                      qorv_support::media::ImageFormat::PNG),
                         "picture.png", "image/png", "png");
}

// A 440 Hz tone, mono 16 kHz.
inline qorv_support::media::DecodedAudio tone(std::int64_t ms, int rate = 16'000, int channels = 1) {
  qorv_support::media::DecodedAudio audio;
  audio.sample_rate = rate;
  audio.channels = channels;
  // Dividing before multiplying by the channels keeps whole frames: 16000 * 2000 / 1000 * 1 gives
  // 32000 samples for two seconds of mono.
  audio.samples.resize(static_cast<std::size_t>(rate * ms / 1000 * channels));
  for (std::size_t i = 0; i < audio.samples.size(); ++i) {
    // Samples are interleaved, so i / channels is the frame number and the channels of one frame
    // get the same value. The peak of 8000 fits in 16 bits.
    audio.samples[i] = static_cast<std::int16_t>(
        8000 * std::sin(2 * 3.14159265358979 * 440.0 * static_cast<double>(i / channels) / rate));
  }
  return audio;
}

inline AttachmentPtr audio_attachment(const qorv_support::media::DecodedAudio& audio,
                                      const std::string& format, const std::string& mime_type,
                                      const std::string& extension) {
  // The format picks the encoder and the file name's suffix, while the MIME type and extension are
  // passed on as given, so callers keep them consistent.
  return make_attachment(qorv_support::media::encode_audio(audio, format), "clip." + format, mime_type,
                         extension);
}

}  // namespace content_policy_test
