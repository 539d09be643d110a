// Image helpers: measure from the header, decode, resize, convert and encode in memory.
//
//   auto info = qorv_support::media::probe_image(bytes);            // no pixels decoded
//   auto image = qorv_support::media::decode_image(bytes);          // refuses decompression bombs
//   auto small = qorv_support::media::resize_image(image, 1024, 768);
//   auto jpeg = qorv_support::media::encode_image(small, qorv_support::media::ImageFormat::JPEG);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qorv_support/media/media_error.hpp"

namespace qorv_support::media {

// The pixel count above which an image is treated as a decompression bomb and refused.
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = 89'478'485;

enum class ImageFormat { PNG, JPEG, WEBP, GIF, BMP };

// Upper-case container name: "PNG", "JPEG", "WEBP", "GIF", "BMP".
std::string_view format_name(ImageFormat format);

// Format for a name in any letter case ("png", "JPEG", "jpg"); nullopt for anything else.
std::optional<ImageFormat> format_from_name(std::string_view name);

// Format registered for a file extension, with or without the leading dot, in any case
// (".png", "JPG", "jfif"); nullopt when no supported format claims it.
std::optional<ImageFormat> format_for_extension(std::string_view extension);

// Format recognised from the leading bytes, or nullopt.
std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> data);

struct ImageInfo {
  ImageFormat format;
  int width = 0;
  int height = 0;
  int channels = 0;  // as decode_image will return them: 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA

  std::uint64_t pixel_count() const {
    return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  }
};

// Reads format and size from the header alone; no pixel is decoded and nothing of the
// image's size is allocated. Throws UnsupportedFormatError or CorruptDataError.
ImageInfo probe_image(std::span<const std::uint8_t> data);

// 8-bit interleaved pixels, rows top to bottom without padding.
struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;  // 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA
  std::vector<std::uint8_t> pixels;
  std::optional<ImageFormat> format;  // the container the pixels came from; empty once derived

  bool has_alpha() const { return channels == 2 || channels == 4; }
};

// Decodes PNG, JPEG, WebP (first frame), GIF (first frame) and BMP. The header is checked
// against max_pixels first: above it, TooManyPixelsError is thrown before any pixel buffer
// exists. Other failures: UnsupportedFormatError, CorruptDataError.
Image decode_image(std::span<const std::uint8_t> data, std::uint64_t max_pixels = MAX_IMAGE_PIXELS);

// Resamples to width x height (both >= 1) with an interpolating cubic filter, weighting
// colour by alpha. An output above max_pixels is refused with TooManyPixelsError.
Image resize_image(const Image& image, int width, int height,
                   std::uint64_t max_pixels = MAX_IMAGE_PIXELS);

// Three-channel copy: grey is replicated, alpha is dropped (not composited).
Image convert_to_rgb(const Image& image);

struct EncodeOptions {
  // 0..100 for JPEG (default 75) and lossy WebP (default 80); ignored by the other formats.
  std::optional<int> quality;
};

// Encodes in the named container. JPEG stores grey or RGB only: an image with alpha throws
// UnsupportedModeError (convert_to_rgb first). GIF is quantised to a 256-colour palette.
// Encoder failures throw EncodeFailedError.
std::vector<std::uint8_t> encode_image(const Image& image, ImageFormat format,
                                       const EncodeOptions& options = {});

}  // namespace qorv_support::media
