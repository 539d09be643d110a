/*
 * Identifies, measures, decodes, resizes and encodes images held in memory. Decoding runs from the
 * leading bytes to a format, from the header to a size, and through a pixel limit before a codec
 * may allocate the picture. WebP goes through libwebp and the other formats are decoded by stb;
 * for writing, libjpeg handles JPEG, encode_gif handles GIF, and stb handles PNG and BMP.
 * Functions that take an Image first check that its size, channel count and buffer agree, because
 * the codecs trust those numbers. Failures of the C libraries are turned into the media
 * exceptions.
 */
#include "qorv_support/media/image.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

// The implementations of stb_image, stb_image_write and stb_image_resize come from libstb.so:
// only the declarations are included here.
#include <jpeglib.h>
#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>
#include <webp/decode.h>
#include <webp/encode.h>
#ifdef QORV_HAS_WEBPDEMUX
#include <webp/demux.h>
#endif

#include "qorv_support/media/gif_writer.hpp"

namespace qorv_support::media {

std::string_view to_string(MediaErrorKind kind) {
  switch (kind) {
    case MediaErrorKind::UNSUPPORTED_FORMAT:
      return "unsupported_format";
    case MediaErrorKind::TOO_MANY_PIXELS:
      return "too_many_pixels";
    case MediaErrorKind::TOO_MUCH_AUDIO:
      return "too_much_audio";
    case MediaErrorKind::CORRUPT_DATA:
      return "corrupt_data";
    case MediaErrorKind::UNSUPPORTED_MODE:
      return "unsupported_mode";
    case MediaErrorKind::ENCODE_FAILED:
      return "encode_failed";
    case MediaErrorKind::INVALID_ARGUMENT:
      return "invalid_argument";
  }
  return "unknown";
}

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, so bytes above 127 go through
  // unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The size test comes first, so data that is too short gives false and is not read past its end.
bool starts_with(std::span<const std::uint8_t> data, std::string_view prefix, std::size_t at = 0) {
  return data.size() >= at + prefix.size() &&
         std::memcmp(data.data() + at, prefix.data(), prefix.size()) == 0;
}

bool is_stb_format(ImageFormat format) {
  return format != ImageFormat::WEBP;
}

// stb takes lengths as int; a larger size would be cut to a wrong or negative length.
int checked_length(std::span<const std::uint8_t> data) {
  if (data.size() > static_cast<std::size_t>(INT_MAX)) {
    throw CorruptDataError("image data of " + std::to_string(data.size()) +
                           " bytes is too large to decode");
  }
  return static_cast<int>(data.size());
}

std::string stb_reason() {
  const char* reason = stbi_failure_reason();
  return reason != nullptr ? reason : "unknown error";
}

std::string webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
      return "suspended";
    case VP8_STATUS_USER_ABORT:
      return "user abort";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "not enough data";
    default:
      return "error " + std::to_string(static_cast<int>(status));
  }
}

struct HeaderSize {
  int width = 0;
  int height = 0;
  int channels = 0;  // best guess; stb's own answer replaces it when stb reads the header
};

[[noreturn]] void truncated_header(ImageFormat format) {
  throw CorruptDataError("truncated " + std::string(format_name(format)) + " header");
}

// The caller must make sure that at + bytes lies within data. bytes is at most 4, or the value
// would not fit: 0x01 0x02 gives 258.
std::uint32_t read_be(std::span<const std::uint8_t> data, std::size_t at, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | data[at + static_cast<std::size_t>(i)];
  return value;
}

// Has the same contract as read_be but walks from the last byte down: 0x01 0x02 gives 513.
std::uint32_t read_le(std::span<const std::uint8_t> data, std::size_t at, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i)
    value = (value << 8) | data[at + static_cast<std::size_t>(i)];
  return value;
}

// PNG sizes are read as unsigned 32-bit values; one above INT_MAX would turn negative in the int
// fields, so it is refused here.
int checked_axis(std::uint32_t value, ImageFormat format) {
  if (value > static_cast<std::uint32_t>(INT_MAX)) {
    throw CorruptDataError("impossible " + std::string(format_name(format)) + " size " +
                           std::to_string(value));
  }
  return static_cast<int>(value);
}

HeaderSize read_png_size(std::span<const std::uint8_t> data) {
  // 33 bytes cover the 8-byte signature and the whole IHDR chunk: 4 for the length, 4 type, 13
  // data and 4 checksum.
  if (data.size() < 33 || !starts_with(data, "IHDR", 12)) truncated_header(ImageFormat::PNG);
  HeaderSize size;
  size.width = checked_axis(read_be(data, 16, 4), ImageFormat::PNG);
  size.height = checked_axis(read_be(data, 20, 4), ImageFormat::PNG);
  // Byte 25 is the colour type. Palette images take the default branch, since their entries are
  // RGB.
  switch (data[25]) {
    case 0:
      size.channels = 1;
      break;
    case 4:
      size.channels = 2;
      break;
    case 6:
      size.channels = 4;
      break;
    default:
      size.channels = 3;
      break;
  }
  return size;
}

// Walks the marker segments from just after the start marker until a frame header gives the size.
// Each pass through the loop moves at forward, returns or throws, and running off the end counts
// as a truncated header.
HeaderSize read_jpeg_size(std::span<const std::uint8_t> data) {
  std::size_t at = 2;
  while (true) {
    while (at < data.size() && data[at] == 0xff) ++at;  // fill bytes before a marker
    if (at >= data.size() || data[at - 1] != 0xff) truncated_header(ImageFormat::JPEG);
    const std::uint8_t marker = data[at++];
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) continue;         // no length field
    if (marker == 0xd9 || marker == 0xda) truncated_header(ImageFormat::JPEG);  // no frame header
    if (at + 2 > data.size()) truncated_header(ImageFormat::JPEG);
    const std::uint32_t length = read_be(data, at, 2);
    // 0xc4, 0xc8 and 0xcc lie within the frame range but stand for Huffman tables, a reserved
    // extension and arithmetic coding settings, so they carry no size.
    const bool frame =
        marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (frame) {
      // at stands on the length field. One precision byte, the height, the width and the component
      // count follow, the last at at + 7, so 8 bytes are needed.
      if (length < 8 || at + 8 > data.size()) truncated_header(ImageFormat::JPEG);
      HeaderSize size;
      size.height = static_cast<int>(read_be(data, at + 3, 2));
      size.width = static_cast<int>(read_be(data, at + 5, 2));
      size.channels = data[at + 7] == 1 ? 1 : 3;
      return size;
    }
    // The length includes its own two bytes, so a value below 2 is impossible, and adding it to at
    // lands on the next marker.
    if (length < 2) truncated_header(ImageFormat::JPEG);
    at += length;
  }
}

HeaderSize read_gif_size(std::span<const std::uint8_t> data) {
  if (data.size() < 10) truncated_header(ImageFormat::GIF);
  // The logical screen size follows the 6-byte signature. Four channels match what stb reports for
  // GIF.
  return {static_cast<int>(read_le(data, 6, 2)), static_cast<int>(read_le(data, 8, 2)), 4};
}

HeaderSize read_bmp_size(std::span<const std::uint8_t> data) {
  // 26 bytes reach the end of the height field in the longer header form: a 14-byte file header,
  // then header size, width and height of 4 bytes each.
  if (data.size() < 26) truncated_header(ImageFormat::BMP);
  const std::uint32_t header = read_le(data, 14, 4);
  HeaderSize size;
  if (header == 12) {  // OS/2 core header: 16-bit sizes
    size.width = static_cast<int>(read_le(data, 18, 2));
    size.height = static_cast<int>(read_le(data, 20, 2));
  } else {
    const auto width = static_cast<std::int32_t>(read_le(data, 18, 4));
    const auto height = static_cast<std::int32_t>(read_le(data, 22, 4));  // negative: top-down rows
    // INT32_MIN has no positive counterpart, so negating it below would overflow.
    if (width < 0 || height == INT32_MIN) throw CorruptDataError("impossible BMP size");
    size.width = width;
    size.height = height < 0 ? -height : height;
  }
  size.channels = 3;
  return size;
}

HeaderSize read_header_size(std::span<const std::uint8_t> data, ImageFormat format) {
  switch (format) {
    case ImageFormat::PNG:
      return read_png_size(data);
    case ImageFormat::JPEG:
      return read_jpeg_size(data);
    case ImageFormat::GIF:
      return read_gif_size(data);
    case ImageFormat::BMP:
      return read_bmp_size(data);
    case ImageFormat::WEBP:
      break;
  }
  throw UnsupportedFormatError("no header reader for this format");
}

void check_pixel_limit(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
  // Both callers pass positive int values, so the product stays below 2^62 and cannot wrap. A
  // count equal to the limit passes.
  const std::uint64_t pixels = width * height;
  if (pixels > max_pixels) {
    throw TooManyPixelsError("image of " + std::to_string(width) + "x" + std::to_string(height) +
                             " (" + std::to_string(pixels) + " pixels) is above the limit of " +
                             std::to_string(max_pixels) + " pixels (possible decompression bomb)");
  }
}

// Expects the info that probe_image gave for the same data: its size fixes the buffer, and its
// channel count picks the RGB or RGBA decoder.
Image decode_webp(std::span<const std::uint8_t> data, const ImageInfo& info) {
  Image image;
  image.width = info.width;
  image.height = info.height;
  image.channels = info.channels;
  image.format = ImageFormat::WEBP;
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data.data(), data.size(), &features) != VP8_STATUS_OK) {
    throw CorruptDataError("cannot identify WebP image");
  }
  const std::size_t stride = static_cast<std::size_t>(info.width) * 4;
  if (features.has_animation) {
#ifdef QORV_HAS_WEBPDEMUX
    // The animation decoder composes frames on a canvas of the header's size; the first
    // frame stands for the image, as it does for GIF.
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options))
      throw CorruptDataError("cannot decode WebP animation");
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    // WebPData merely points at data, which must stay valid as long as the decoder.
    WebPData webp{data.data(), data.size()};
    std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)> decoder(
        WebPAnimDecoderNew(&webp, &options), &WebPAnimDecoderDelete);
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    if (!decoder || !WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp)) {
      throw CorruptDataError("cannot decode WebP animation");
    }
    image.channels = 4;
    // The frame belongs to the decoder and goes away with it, so the pixels are copied while the
    // decoder is alive.
    image.pixels.assign(frame, frame + stride * static_cast<std::size_t>(info.height));
    return image;
#else
    throw UnsupportedFormatError("animated WebP images are not supported");
#endif
  }
  const std::size_t row =
      static_cast<std::size_t>(info.width) * static_cast<std::size_t>(info.channels);
  image.pixels.resize(row * static_cast<std::size_t>(info.height));
  // These calls write straight into the vector and return null when decoding fails or the buffer
  // is too small for the picture.
  const std::uint8_t* out = info.channels == 4
                                ? WebPDecodeRGBAInto(data.data(), data.size(), image.pixels.data(),
                                                     image.pixels.size(), static_cast<int>(row))
                                : WebPDecodeRGBInto(data.data(), data.size(), image.pixels.data(),
                                                    image.pixels.size(), static_cast<int>(row));
  if (out == nullptr) throw CorruptDataError("broken WebP data: cannot decode");
  return image;
}

// Write callback for stb: context is the output vector. stb may deliver one image in several
// pieces, so each call appends.
void append_bytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(context);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

// manager must stay the first member: libjpeg keeps a pointer to it alone, and jpeg_fail casts
// that pointer back to the whole struct.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default handler, which ends the process. An error handler must not return to
// libjpeg, so this one stores the message and jumps back into jpeg_compress.
extern "C" void jpeg_fail(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, error->message);
  std::longjmp(error->jump, 1);
}

// Drops the warnings and trace messages that libjpeg would otherwise write to stderr.
extern "C" void jpeg_quiet(j_common_ptr /*info*/, int /*level*/) {}

// Kept free of objects with destructors: libjpeg reports errors by longjmp.
bool jpeg_compress(const std::uint8_t* pixels, int width, int height, int channels, int quality,
                   unsigned char** out, unsigned long* out_size, char* message) {
  jpeg_compress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.emit_message = jpeg_quiet;
  error.message[0] = '\0';
  // The jump target has to be set before the first libjpeg call that can fail. setjmp returns 0 on
  // this first pass and 1 when jpeg_fail jumps back.
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_compress(&info);
    // error lives in this stack frame, so its text is copied out before returning; message must
    // have room for JMSG_LENGTH_MAX characters.
    std::snprintf(message, JMSG_LENGTH_MAX, "%s", error.message);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, out, out_size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = channels;
  info.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // jpeg_set_defaults depends on in_color_space, so the input fields are filled in first. It also
  // resets the quality tables, so jpeg_set_quality has to follow it.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  const std::size_t row = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
  while (info.next_scanline < info.image_height) {
    // libjpeg's interface wants a non-const row, but compression just reads it.
    auto* line = const_cast<JSAMPROW>(pixels + row * info.next_scanline);
    jpeg_write_scanlines(&info, &line, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

std::vector<std::uint8_t> encode_jpeg(const Image& image, int quality) {
  // Alpha is refused here and not silently dropped; the result of convert_to_rgb has a channel
  // count that is accepted.
  if (image.channels != 1 && image.channels != 3) {
    throw UnsupportedModeError("cannot write an image with " + std::to_string(image.channels) +
                               " channels as JPEG");
  }
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  char message[JMSG_LENGTH_MAX];
  const bool ok = jpeg_compress(image.pixels.data(), image.width, image.height, image.channels,
                                quality, &buffer, &size, message);
  // buffer starts out null, so jpeg_mem_dest allocates the output with malloc; hence std::free as
  // the deleter.
  std::unique_ptr<unsigned char, decltype(&std::free)> owned(buffer, &std::free);
  if (!ok) throw EncodeFailedError(std::string("JPEG encoding failed: ") + message);
  return std::vector<std::uint8_t>(buffer, buffer + size);
}

std::vector<std::uint8_t> encode_webp(const Image& image, int quality) {
  // libwebp takes RGB or RGBA only.
  const Image* source = &image;
  // Grey becomes RGB and grey with alpha becomes RGBA, hence channels + 2. The copy is declared at
  // this level because source may point to it until encoding ends.
  Image expanded;
  if (image.channels < 3) {
    expanded.width = image.width;
    expanded.height = image.height;
    expanded.channels = image.channels + 2;
    const std::size_t count =
        static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    expanded.pixels.resize(count * static_cast<std::size_t>(expanded.channels));
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* in = &image.pixels[i * static_cast<std::size_t>(image.channels)];
      std::uint8_t* out = &expanded.pixels[i * static_cast<std::size_t>(expanded.channels)];
      out[0] = out[1] = out[2] = in[0];
      if (image.channels == 2) out[3] = in[1];
    }
    source = &expanded;
  }
  std::uint8_t* buffer = nullptr;
  // This cannot overflow, because check_image limits the width to INT_MAX / 4.
  const int stride = source->width * source->channels;
  const auto factor = static_cast<float>(quality);
  const std::size_t size = source->channels == 4
                               ? WebPEncodeRGBA(source->pixels.data(), source->width,
                                                source->height, stride, factor, &buffer)
                               : WebPEncodeRGB(source->pixels.data(), source->width, source->height,
                                               stride, factor, &buffer);
  // Ownership is taken before the check so that the buffer is released on the error path too.
  // Memory from libwebp goes back through WebPFree.
  std::unique_ptr<std::uint8_t, decltype(&WebPFree)> owned(buffer, &WebPFree);
  if (size == 0 || buffer == nullptr) {
    throw EncodeFailedError("WebP encoding failed for a " + std::to_string(image.width) + "x" +
                            std::to_string(image.height) + " image");
  }
  return std::vector<std::uint8_t>(buffer, buffer + size);
}

void check_image(const Image& image) {
  // For negative sizes this product is meaningless, but the sign tests below come before the
  // comparison with it and end the condition early.
  const std::size_t expected = static_cast<std::size_t>(image.width) *
                               static_cast<std::size_t>(image.height) *
                               static_cast<std::size_t>(image.channels);
  // Rows are addressed with int strides by the codecs.
  const bool row_fits = image.width <= INT_MAX / 4;
  if (image.width < 1 || image.height < 1 || image.channels < 1 || image.channels > 4 ||
      !row_fits || image.pixels.size() != expected) {
    throw InvalidArgumentError("image of " + std::to_string(image.width) + "x" +
                               std::to_string(image.height) + " pixels and " +
                               std::to_string(image.channels) + " channels holds " +
                               std::to_string(image.pixels.size()) + " bytes");
  }
}

}  // namespace

std::string_view format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::PNG:
      return "PNG";
    case ImageFormat::JPEG:
      return "JPEG";
    case ImageFormat::WEBP:
      return "WEBP";
    case ImageFormat::GIF:
      return "GIF";
    case ImageFormat::BMP:
      return "BMP";
  }
  return "";
}

// Takes format names; suffixes such as jpe, jfif and dib are left to format_for_extension.
std::optional<ImageFormat> format_from_name(std::string_view name) {
  const std::string key = lower(name);
  if (key == "png") return ImageFormat::PNG;
  if (key == "jpeg" || key == "jpg") return ImageFormat::JPEG;
  if (key == "webp") return ImageFormat::WEBP;
  if (key == "gif") return ImageFormat::GIF;
  if (key == "bmp") return ImageFormat::BMP;
  return std::nullopt;
}

std::optional<ImageFormat> format_for_extension(std::string_view extension) {
  static const std::unordered_map<std::string, ImageFormat> table = {
      {"png", ImageFormat::PNG},   {"apng", ImageFormat::PNG}, {"jpg", ImageFormat::JPEG},
      {"jpeg", ImageFormat::JPEG}, {"jpe", ImageFormat::JPEG}, {"jfif", ImageFormat::JPEG},
      {"webp", ImageFormat::WEBP}, {"gif", ImageFormat::GIF},  {"bmp", ImageFormat::BMP},
      {"dib", ImageFormat::BMP},
  };
  // One leading dot is optional, so ".PNG" and "png" give the same result; a whole file name such
  // as "photo.png" finds nothing.
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  const auto found = table.find(lower(extension));
  if (found == table.end()) return std::nullopt;
  return found->second;
}

std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> data) {
  if (starts_with(data, "\x89PNG\r\n\x1a\n")) return ImageFormat::PNG;
  if (starts_with(data, "\xff\xd8\xff")) return ImageFormat::JPEG;
  if (starts_with(data, "GIF87a") || starts_with(data, "GIF89a")) return ImageFormat::GIF;
  // RIFF is shared with other formats such as WAV, so WEBP must also stand at offset 8, after the
  // 4-byte size.
  if (starts_with(data, "RIFF") && starts_with(data, "WEBP", 8)) return ImageFormat::WEBP;
  // Two bytes are the weakest signature in this list, so other data can match by chance; the
  // header checks in probe_image come after it.
  if (starts_with(data, "BM")) return ImageFormat::BMP;
  return std::nullopt;
}

// Reads headers without decoding pixels, so callers can judge the size before memory is spent on
// it.
ImageInfo probe_image(std::span<const std::uint8_t> data) {
  const auto format = sniff_image_format(data);
  if (!format) throw UnsupportedFormatError("cannot identify image file");
  ImageInfo info{*format};
  if (is_stb_format(*format)) {
    // Our own header reader: stb's refuses huge sizes as "corrupt", and a huge size is
    // exactly what the caller needs to see to refuse a decompression bomb.
    const HeaderSize header = read_header_size(data, *format);
    info.width = header.width;
    info.height = header.height;
    info.channels = header.channels;
    int width = 0;
    int height = 0;
    int channels = 0;
    // When stb cannot read the header, the values above stand. When it can, its size must agree
    // and its channel count wins, since it also sees details such as PNG palette transparency that
    // the guess ignores.
    if (stbi_info_from_memory(data.data(), checked_length(data), &width, &height, &channels) != 0) {
      if (width != info.width || height != info.height) {
        throw CorruptDataError("inconsistent " + std::string(format_name(*format)) + " header");
      }
      info.channels = channels;
    }
  } else {
    WebPBitstreamFeatures features;
    const VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &features);
    if (status != VP8_STATUS_OK) {
      throw CorruptDataError("cannot read WEBP header: " + webp_status_text(status));
    }
    info.width = features.width;
    info.height = features.height;
    // An animation is decoded to an RGBA canvas, so it counts as 4 channels even without alpha.
    info.channels = features.has_alpha || features.has_animation ? 4 : 3;
  }
  if (info.width < 1 || info.height < 1) {
    throw CorruptDataError("image header gives an empty size " + std::to_string(info.width) + "x" +
                           std::to_string(info.height));
  }
  return info;
}

Image decode_image(std::span<const std::uint8_t> data, std::uint64_t max_pixels) {
  const ImageInfo info = probe_image(data);
  // This has to run before either decoder, since they allocate memory according to the size in the
  // header.
  check_pixel_limit(static_cast<std::uint64_t>(info.width), static_cast<std::uint64_t>(info.height),
                    max_pixels);
  if (info.format == ImageFormat::WEBP) return decode_webp(data, info);

  int width = 0;
  int height = 0;
  int channels = 0;
  // The final 0 asks stb to keep the file's own channel count, which it reports in channels.
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
      stbi_load_from_memory(data.data(), checked_length(data), &width, &height, &channels, 0),
      &stbi_image_free);
  if (!pixels) {
    throw CorruptDataError("cannot decode " + std::string(format_name(info.format)) +
                           " image: " + stb_reason());
  }
  // The limit was tested against the header's size, so a decoded picture of another size would not
  // be covered by it.
  if (width != info.width || height != info.height || channels < 1 || channels > 4) {
    throw CorruptDataError("decoded image size disagrees with its header");
  }
  Image image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.format = info.format;
  const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                           static_cast<std::size_t>(channels);
  image.pixels.assign(pixels.get(), pixels.get() + size);
  return image;
}

// The result keeps the channel count of the source, but its format field is not copied over.
Image resize_image(const Image& image, int width, int height, std::uint64_t max_pixels) {
  check_image(image);
  if (width < 1 || height < 1) {
    throw InvalidArgumentError("cannot resize to " + std::to_string(width) + "x" +
                               std::to_string(height));
  }
  check_pixel_limit(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                    max_pixels);
  Image out;
  out.width = width;
  out.height = height;
  out.channels = image.channels;
  out.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                    static_cast<std::size_t>(image.channels));
  // Position of the alpha channel, which lets stb weight colours by it so that hidden colours of
  // transparent pixels do not bleed into their neighbours.
  const int alpha = image.channels == 4 ? 3 : image.channels == 2 ? 1 : STBIR_ALPHA_CHANNEL_NONE;
  // Values stay in their stored (gamma-encoded) space, as common imaging libraries resample.
  const int ok = stbir_resize(image.pixels.data(), image.width, image.height, 0, out.pixels.data(),
                              width, height, 0, STBIR_TYPE_UINT8, image.channels, alpha, 0,
                              STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                              STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr);
  if (ok == 0) throw EncodeFailedError("image resize failed");
  return out;
}

// Alpha is dropped, not blended: a fully transparent red pixel becomes solid red. Grey is repeated
// in all three channels.
Image convert_to_rgb(const Image& image) {
  check_image(image);
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.channels = 3;
  const std::size_t count =
      static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
  out.pixels.resize(count * 3);
  const auto step = static_cast<std::size_t>(image.channels);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* in = &image.pixels[i * step];
    std::uint8_t* px = &out.pixels[i * 3];
    if (image.channels < 3) {
      px[0] = px[1] = px[2] = in[0];
    } else {
      px[0] = in[0];
      px[1] = in[1];
      px[2] = in[2];
    }
  }
  return out;
}

std::vector<std::uint8_t> encode_image(const Image& image, ImageFormat format,
                                       const EncodeOptions& options) {
  // The encoders index pixels by width, height and channels without checks of their own, so this
  // must run first.
  check_image(image);
  // The range is enforced for every format, although just JPEG and WebP use the value.
  if (options.quality && (*options.quality < 0 || *options.quality > 100)) {
    throw InvalidArgumentError("quality must be between 0 and 100, got " +
                               std::to_string(*options.quality));
  }
  std::vector<std::uint8_t> out;
  switch (format) {
    case ImageFormat::JPEG:
      return encode_jpeg(image, options.quality.value_or(75));
    case ImageFormat::WEBP:
      return encode_webp(image, options.quality.value_or(80));
    case ImageFormat::GIF:
      return detail::encode_gif(image);
    case ImageFormat::PNG:
      // The last argument is the row stride in bytes; rows are stored without padding.
      if (stbi_write_png_to_func(&append_bytes, &out, image.width, image.height, image.channels,
                                 image.pixels.data(), image.width * image.channels) == 0) {
        throw EncodeFailedError("PNG encoding failed");
      }
      return out;
    case ImageFormat::BMP:
      if (stbi_write_bmp_to_func(&append_bytes, &out, image.width, image.height, image.channels,
                                 image.pixels.data()) == 0) {
        throw EncodeFailedError("BMP encoding failed");
      }
      return out;
  }
  // Reached only with a value outside the enum, since each case above returns or throws.
  throw UnsupportedFormatError("unknown image format");
}

}  // namespace qorv_support::media
