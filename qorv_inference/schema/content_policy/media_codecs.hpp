// The image and audio codecs of the content policy, reached through a table that the media
// component (qorv::qorv_inference_media) installs when it is linked. Without it the policy's
// own package checks raise the missing-package error naming the extra, and a program that
// never touches images or audio loads none of the codec libraries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qorv_support/media/audio.hpp"
#include "qorv_support/media/image.hpp"

namespace qorv_inference::schema::content_policy::media_codecs {

using qorv_support::media::DecodedAudio;
using qorv_support::media::EncodeFailedError;
using qorv_support::media::Image;
using qorv_support::media::ImageFormat;
using qorv_support::media::ImageInfo;
using qorv_support::media::TooManyPixelsError;
using qorv_support::media::UnsupportedModeError;

struct Table {
  ImageInfo (*probe_image)(std::span<const std::uint8_t> data);
  Image (*decode_image)(std::span<const std::uint8_t> data, std::uint64_t max_pixels);
  Image (*resize_image)(const Image& image, int width, int height, std::uint64_t max_pixels);
  Image (*convert_to_rgb)(const Image& image);
  std::vector<std::uint8_t> (*encode_image)(const Image& image, ImageFormat format);
  std::optional<ImageFormat> (*format_for_extension)(std::string_view extension);
  bool (*audio_codecs_available)();
  DecodedAudio (*decode_audio)(std::span<const std::uint8_t> data, std::string_view format);
  std::vector<std::uint8_t> (*encode_audio)(const DecodedAudio& audio, std::string_view format,
                                            std::optional<int> bitrate_kbps);
  std::int64_t (*duration_ms)(const DecodedAudio& audio);
  DecodedAudio (*slice_ms)(const DecodedAudio& audio, std::int64_t begin_ms,
                           std::optional<std::int64_t> end_ms);
};

// Set once by the media component while the program starts; the table must outlive the program.
void install(const Table* table) noexcept;
// The installed table, or null.
const Table* installed() noexcept;

// The functions of qorv_support::media, by the same names. Each one raises ImportError
// (extra "image" or "audio") when no table is installed; audio_codecs_available is false then.
ImageInfo probe_image(std::span<const std::uint8_t> data);
Image decode_image(std::span<const std::uint8_t> data,
                   std::uint64_t max_pixels = qorv_support::media::MAX_IMAGE_PIXELS);
Image resize_image(const Image& image, int width, int height,
                   std::uint64_t max_pixels = qorv_support::media::MAX_IMAGE_PIXELS);
Image convert_to_rgb(const Image& image);
std::vector<std::uint8_t> encode_image(const Image& image, ImageFormat format);
std::optional<ImageFormat> format_for_extension(std::string_view extension);
bool audio_codecs_available();
DecodedAudio decode_audio(std::span<const std::uint8_t> data, std::string_view format);
std::vector<std::uint8_t> encode_audio(const DecodedAudio& audio, std::string_view format,
                                       std::optional<int> bitrate_kbps = std::nullopt);
std::int64_t duration_ms(const DecodedAudio& audio);
DecodedAudio slice_ms(const DecodedAudio& audio, std::int64_t begin_ms,
                      std::optional<std::int64_t> end_ms = std::nullopt);

}  // namespace qorv_inference::schema::content_policy::media_codecs
