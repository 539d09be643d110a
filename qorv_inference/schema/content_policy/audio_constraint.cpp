/*
 * Bounds an audio attachment by playing time or by the byte length of its data, and cuts or
 * recompresses it when it is too large. The base class's enforce() drives the work: it calls
 * _measure, and on a violation either raises or runs a transform and measures the result afresh.
 * Measuring and the built-in transform share one lazy loader, so the original is decoded at most
 * once per enforce() call. Options come straight from the caller or from JSON through
 * from_mapping, and both routes end in the same constructor checks. The built-in transform works
 * from max_size alone and never pads a short item.
 */
#include "qorv_inference/schema/content_policy/audio_constraint.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "qorv_core/optional_packages.hpp"
#include "qorv_inference/schema/content_policy/media_codecs.hpp"
#include "qorv_inference/constants.hpp"

namespace qorv_inference::schema::content_policy {

// Pairs with the extern template declaration in the header: other translation units do not
// instantiate the class themselves and link against this one.
template class BaseConstraint<AttachmentPtr, qorv_support::media::DecodedAudio>;
namespace media = media_codecs;

namespace {

constexpr std::string_view AUDIO_TYPE_NAME = "AudioConstraint";

AudioConstraintOptions audio_options(const qorv_core::Json& j) {
  detail::require_mapping(AUDIO_TYPE_NAME, j);
  AudioConstraintOptions o;
  o.max_size = detail::read_int_field(AUDIO_TYPE_NAME, j, "max_size");
  o.min_size = detail::read_int_field(AUDIO_TYPE_NAME, j, "min_size");
  // The dereference cannot hit an empty optional: a missing key yields the default passed in, and
  // null raises because nullable is false.
  o.on_violation =
      *detail::read_enum_field<OnViolation>(AUDIO_TYPE_NAME, j, "on_violation", o.on_violation, false);
  // A missing key would otherwise come back as the empty fallback, so it is caught here to report
  // the field by name. An explicit null is refused by the reader.
  if (!j.contains("unit")) detail::throw_field_error(AUDIO_TYPE_NAME, "unit", "Field required.");
  o.unit = detail::read_enum_field<AudioUnit>(AUDIO_TYPE_NAME, j, "unit", std::nullopt, false);
  // Null is accepted here and leaves the side unset, which the transform treats like RIGHT.
  o.truncate_side =
      detail::read_enum_field<TruncateSide>(AUDIO_TYPE_NAME, j, "truncate_side", o.truncate_side, true);
  return o;
}

}  // namespace

AudioConstraint::AudioConstraint(const Options& options) : truncate_side(options.truncate_side) {
  if (!options.unit) detail::throw_field_error(AUDIO_TYPE_NAME, "unit", "Field required.");
  detail::check_positive_field(AUDIO_TYPE_NAME, "max_size", options.max_size);
  detail::check_positive_field(AUDIO_TYPE_NAME, "min_size", options.min_size);
  max_size = options.max_size;
  min_size = options.min_size;
  on_violation = options.on_violation;
  transform_func = options.transform_func;
  unit = *options.unit;
  // Must come last, since it reads the members assigned above. It raises when neither bound is set
  // or when min_size exceeds max_size.
  _validate_bounds();
}

AudioConstraint::Options AudioConstraint::from_mapping(const qorv_core::Json& mapping) {
  return audio_options(mapping);
}

qorv_core::Json AudioConstraint::to_json() const {
  qorv_core::Json j = qorv_core::Json::object();
  j["max_size"] = max_size;
  j["min_size"] = min_size;
  j["on_violation"] = on_violation;
  j["unit"] = unit;
  j["truncate_side"] = truncate_side;
  return j;
}

std::string AudioConstraint::_resolve_audio_format(const attachment::Attachment& item) {
  std::string name = item.extension;
  // Without an extension the text after the last slash is used, so "audio/mpeg" gives "mpeg"; a
  // MIME type with no slash is taken whole.
  if (name.empty()) {
    const auto slash = item.mime_type.rfind('/');
    name = slash == std::string::npos ? item.mime_type : item.mime_type.substr(slash + 1);
  }
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold for non-ASCII bytes.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

void AudioConstraint::_check_ffmpeg_available(const std::string& audio_format) {
  // Compares exactly, so it relies on the lower-casing in _resolve_audio_format; a subtype such as
  // "x-wav" still needs the codecs.
  if (audio_format == "wav") return;
  // Decoding runs in-process through FFmpeg's libraries, so what must be present is the
  // compiled-in codec support, not a program on PATH.
  if (media::audio_codecs_available()) return;
  throw qorv_core::ValueError("ffmpeg is required to process '" + audio_format +
                              "' audio but was not found on PATH. Install ffmpeg (e.g. 'apt "
                              "install ffmpeg' or 'brew install ffmpeg') and ensure it is "
                              "accessible on PATH.");
}

media::DecodedAudio AudioConstraint::_load(const AttachmentPtr& item) const {
  const auto& a = detail::require_attachment(item, AUDIO_TYPE_NAME);
  qorv_core::check_optional_packages(
      "pydub",
      {.extras = "audio", .error_message = "pydub is required to process audio attachments"});
  const std::string audio_format = _resolve_audio_format(a);
  _check_ffmpeg_available(audio_format);
  return media::decode_audio(detail::attachment_bytes(a), audio_format);
}

SizeValue AudioConstraint::_measure(const AttachmentPtr& item, Loader& loaded) const {
  const auto& a = detail::require_attachment(item, AUDIO_TYPE_NAME);
  // Only the seconds unit touches the loader. A byte limit is measured from the stored data, so an
  // item that already fits is never decoded.
  if (unit == AudioUnit::SECONDS) {
    return static_cast<double>(media::duration_ms(loaded.get())) /
           static_cast<double>(constants::SECONDS_TO_MILLISECONDS);
  }
  return static_cast<std::int64_t>(a.data.size());
}

AttachmentPtr AudioConstraint::_default_transform(const AttachmentPtr& item, Loader& loaded) const {
  // With only a minimum set there is nothing to cut. The unchanged item goes back to enforce(),
  // whose second check then raises.
  if (!max_size) return item;
  const media::DecodedAudio& audio = loaded.get();
  const auto& a = detail::require_attachment(item, AUDIO_TYPE_NAME);
  const std::string audio_format = _resolve_audio_format(a);
  std::vector<std::uint8_t> data;
  if (unit == AudioUnit::SECONDS) {
    // The limit is capped before the multiplication so that a huge max_size cannot overflow the
    // 64-bit millisecond count.
    const std::int64_t max_duration_ms =
        std::min(*max_size, INT64_MAX / constants::SECONDS_TO_MILLISECONDS) *
        constants::SECONDS_TO_MILLISECONDS;
    // LEFT drops the beginning by passing a negative start, which keeps the last max_duration_ms;
    // RIGHT or an unset side keeps the opening part.
    const media::DecodedAudio kept = truncate_side == TruncateSide::LEFT
                                         ? media::slice_ms(audio, -max_duration_ms)
                                         : media::slice_ms(audio, 0, max_duration_ms);
    data = media::encode_audio(kept, audio_format);
  } else {
    data = _resize_bytes(audio, audio_format, *max_size);
  }
  return detail::copy_with_data(a, std::move(data));
}

// Spreads the byte budget over the playing time and keeps 90% of it as headroom. The result is
// truncated: a budget worth 100 kbps gives 90, and one worth 9 gives 8.1, hence 8. The duration
// must not be zero, which _resize_bytes ensures.
std::int64_t AudioConstraint::_calculate_target_bitrate_kbps(std::int64_t max_bytes,
                                                             std::int64_t duration_ms) {
  const double duration_seconds =
      static_cast<double>(duration_ms) / static_cast<double>(constants::SECONDS_TO_MILLISECONDS);
  const double bits =
      static_cast<double>(max_bytes) * static_cast<double>(constants::BITS_PER_BYTE);
  double value = bits / duration_seconds;
  value = value / static_cast<double>(constants::BITS_PER_KBIT);
  value = value * DefaultAudioCompressionConfig::SAFETY_MARGIN;
  return static_cast<std::int64_t>(value);
}

std::vector<std::uint8_t> AudioConstraint::_resize_bytes(const media::DecodedAudio& audio,
                                                         const std::string& audio_format,
                                                         std::int64_t max_bytes) {
  const std::int64_t duration_ms = media::duration_ms(audio);
  if (duration_ms == 0)
    throw qorv_core::ValueError("Cannot compress zero-duration audio to a byte limit.");
  std::int64_t target = _calculate_target_bitrate_kbps(max_bytes, duration_ms);
  // Tested after the margin and truncation, so a budget worth exactly 8 kbps becomes 7 and is
  // refused.
  if (target < DefaultAudioCompressionConfig::MIN_BITRATE_KBPS) {
    throw qorv_core::ValueError("The byte limit of " + std::to_string(max_bytes) +
                                " bytes requires a bitrate below the supported minimum of " +
                                std::to_string(DefaultAudioCompressionConfig::MIN_BITRATE_KBPS) +
                                "kbps for this audio's duration.");
  }
  // A generous budget is capped rather than refused: a target of 900 is encoded at 320.
  target = std::min(target, DefaultAudioCompressionConfig::MAX_BITRATE_KBPS);
  std::vector<std::uint8_t> data;
  bool refused = false;
  try {
    data = media::encode_audio(audio, audio_format, static_cast<int>(target));
  } catch (const media::EncodeFailedError&) {
    refused = true;
  }
  // Only an encoder refusal is reworded as a ValueError naming the format and bitrate; other
  // exceptions from the encoder pass through.
  if (refused) {
    throw qorv_core::ValueError("The format '" + audio_format + "' does not support bitrate '" +
                                std::to_string(target) + "k' and cannot be compressed to " +
                                std::to_string(max_bytes) + " bytes.");
  }
  // The bitrate is only an estimate of the final size, so the real output is measured. There is
  // one attempt and no retry at a lower rate.
  if (static_cast<std::int64_t>(data.size()) > max_bytes) {
    throw qorv_core::ValueError("Could not reduce audio below " + std::to_string(max_bytes) +
                                " bytes using the default transform.");
  }
  return data;
}

}  // namespace qorv_inference::schema::content_policy
