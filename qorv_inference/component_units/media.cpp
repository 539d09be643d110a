// The media component: links the image and audio codecs into the content policy and
// announces the packages they stand in for. Its link option keeps this unit in the program
// (nothing else refers to it).
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "qorv_core/optional_packages.hpp"
#include "qorv_inference/schema/content_policy/media_codecs.hpp"
#include "qorv_support/media/audio.hpp"
#include "qorv_support/media/image.hpp"

namespace {

namespace media = qorv_support::media;
namespace codecs = qorv_inference::schema::content_policy::media_codecs;

constexpr codecs::Table TABLE{
    .probe_image = &media::probe_image,
    .decode_image = &media::decode_image,
    .resize_image = &media::resize_image,
    .convert_to_rgb = &media::convert_to_rgb,
    .encode_image = [](const media::Image& image, media::ImageFormat format) {
      return media::encode_image(image, format);
    },
    .format_for_extension = &media::format_for_extension,
    .audio_codecs_available = &media::audio_codecs_available,
    .decode_audio = [](std::span<const std::uint8_t> data, std::string_view format) {
      return media::decode_audio(data, format);
    },
    .encode_audio = &media::encode_audio,
    .duration_ms = [](const media::DecodedAudio& audio) { return audio.duration_ms(); },
    .slice_ms = [](const media::DecodedAudio& audio, std::int64_t begin_ms,
                   std::optional<std::int64_t> end_ms) { return audio.slice_ms(begin_ms, end_ms); },
};

#if defined(QORV_HAS_AVFORMAT) && defined(QORV_HAS_AVCODEC) && defined(QORV_HAS_AVUTIL) && \
    defined(QORV_HAS_SWRESAMPLE)
constexpr bool HAS_FFMPEG = true;
#else
constexpr bool HAS_FFMPEG = false;
#endif
#if defined(QORV_HAS_STB) && defined(QORV_HAS_JPEG) && defined(QORV_HAS_WEBP)
constexpr bool HAS_IMAGES = true;
#else
constexpr bool HAS_IMAGES = false;
#endif
#if defined(QORV_HAS_SOXR)
constexpr bool HAS_SOXR = true;
#else
constexpr bool HAS_SOXR = false;
#endif

// Ahead of the default priority: what the program constructs or checks at namespace scope,
// in whichever unit, finds the codecs and the packages already there.
struct Installer {
  Installer() {
    codecs::install(&TABLE);
    if (HAS_FFMPEG) qorv_core::provide_optional_packages({"pydub", "av"});
    if (HAS_SOXR) qorv_core::provide_optional_packages({"soxr"});
    if (HAS_IMAGES) qorv_core::provide_optional_packages({"PIL"});
  }
};
[[maybe_unused]] [[gnu::init_priority(1000)]] const Installer installer;

}  // namespace

extern "C" void qorv_inference_media_component() {}
