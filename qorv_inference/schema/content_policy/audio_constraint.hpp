// AudioConstraint: bounds an audio attachment by its playing time in seconds or by the byte
// length of its data; cuts it to the allowed duration or re-encodes it at a bitrate that
// fits the byte budget.
//
//   namespace content_policy = qorv_inference::schema::content_policy;
//   content_policy::AudioConstraint cap({.max_size = 30, .unit = content_policy::AudioUnit::SECONDS});
//   auto clip = cap.enforce(recording);   // its first 30 seconds, same container
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_inference/schema/content_policy/image_constraint.hpp"
#include "qorv_inference/schema/enums.hpp"
#include "qorv_support/media/audio.hpp"

namespace qorv_inference::schema::content_policy {

QORV_STRING_ENUM(AudioUnit, SECONDS, "seconds", BYTES, "bytes");

struct DefaultAudioCompressionConfig {
  static constexpr std::int64_t MIN_BITRATE_KBPS = 8;
  static constexpr std::int64_t MAX_BITRATE_KBPS = 320;
  static constexpr double SAFETY_MARGIN = 0.9;
};

using AudioBase = BaseConstraint<AttachmentPtr, qorv_support::media::DecodedAudio>;
// Built once, in audio_constraint.cpp.
extern template class BaseConstraint<AttachmentPtr, qorv_support::media::DecodedAudio>;

struct AudioConstraintOptions {
  std::optional<std::int64_t> max_size{};
  std::optional<std::int64_t> min_size{};
  OnViolation on_violation = OnViolation::TRANSFORM;
  AudioBase::TransformFunc transform_func{};
  // Required.
  std::optional<AudioUnit> unit{};
  std::optional<TruncateSide> truncate_side = TruncateSide::RIGHT;
};

class AudioConstraint : public AudioBase {
 public:
  using Options = AudioConstraintOptions;

  AudioUnit unit = AudioUnit::SECONDS;
  std::optional<TruncateSide> truncate_side = TruncateSide::RIGHT;

  explicit AudioConstraint(const Options& options);
  // (A template, so a braced list always means the options.)
  template <typename J>
  requires std::same_as<J, qorv_core::Json>
  explicit AudioConstraint(const J& mapping) : AudioConstraint(from_mapping(mapping)) {}

  static Options from_mapping(const qorv_core::Json& mapping);

  std::string class_name() const override { return "AudioConstraint"; }
  std::string unit_value() const override { return to_string(unit); }
  std::string bound_repr(const std::optional<std::int64_t>& bound) const override {
    return detail::bound_text(bound);
  }

  qorv_core::Json to_json() const;

  // The lower-case extension, else the MIME subtype; passed on unchanged.
  static std::string _resolve_audio_format(const attachment::Attachment& item);
  // Raises unless FFmpeg's libraries are compiled in (WAV needs nothing more).
  static void _check_ffmpeg_available(const std::string& audio_format);
  static std::int64_t _calculate_target_bitrate_kbps(std::int64_t max_bytes,
                                                     std::int64_t duration_ms);
  static std::vector<std::uint8_t> _resize_bytes(const qorv_support::media::DecodedAudio& audio,
                                                 const std::string& audio_format,
                                                 std::int64_t max_bytes);

 protected:
  std::optional<std::int64_t> scalar_bound(
      const std::optional<std::int64_t>& bound) const override {
    return bound;
  }
  qorv_support::media::DecodedAudio _load(const AttachmentPtr& item) const override;
  SizeValue _measure(const AttachmentPtr& item, Loader& loaded) const override;
  AttachmentPtr _default_transform(const AttachmentPtr& item, Loader& loaded) const override;
};

inline void to_json(qorv_core::Json& j, const AudioConstraint& c) {
  j = c.to_json();
}

}  // namespace qorv_inference::schema::content_policy
