#include "qorv_support/media/image.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "tests/qorv_support/media/media_tools.hpp"

// ASan's allocation hooks, when the program is built with it, let a test see the largest
// allocation made while it ran.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*,
                                                                  std::size_t),
                                                         void (*)(const volatile void*))
    __attribute__((weak));

namespace qorv_support::media {
namespace {

using media_test::ffmpeg;
using media_test::ffprobe;
using media_test::read_file;
using media_test::ScratchDir;
using media_test::write_file;
using Bytes = std::vector<std::uint8_t>;

std::atomic<std::size_t> largest_allocation{0};

void note_allocation(const volatile void*, std::size_t size) {
  std::size_t seen = largest_allocation.load();
  while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
  }
}
void note_free(const volatile void*) {}

bool allocation_hooks_installed() {
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks != nullptr &&
      __sanitizer_install_malloc_and_free_hooks(&note_allocation, &note_free) != 0;
  return installed;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put32be(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void png_chunk(Bytes& out, const char* type, const Bytes& body) {
  put32be(out, static_cast<std::uint32_t>(body.size()));
  Bytes typed(type, type + 4);
  typed.insert(typed.end(), body.begin(), body.end());
  out.insert(out.end(), typed.begin(), typed.end());
  put32be(out, crc32(typed.data(), typed.size()));
}

// A valid PNG header for a width x height RGB image followed by a few bytes of IDAT.
Bytes png_header(std::uint32_t width, std::uint32_t height,
                 const Bytes& idat = {0x78, 0x9c, 0x03, 0x00}) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put32be(ihdr, width);
  put32be(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  png_chunk(out, "IHDR", ihdr);
  png_chunk(out, "IDAT", idat);
  png_chunk(out, "IEND", {});
  return out;
}

Bytes gif_header(std::uint16_t width, std::uint16_t height) {
  Bytes out = {'G', 'I', 'F', '8', '9', 'a'};
  out.insert(out.end(),
             {static_cast<std::uint8_t>(width & 0xff), static_cast<std::uint8_t>(width >> 8),
              static_cast<std::uint8_t>(height & 0xff), static_cast<std::uint8_t>(height >> 8),
              0x80, 0, 0, 0, 0, 0, 255, 255, 255, ';'});
  return out;
}

Bytes jpeg_header(std::uint16_t width, std::uint16_t height) {
  return {0xff,
          0xd8,
          0xff,
          0xc0,
          0x00,
          0x11,
          0x08,
          static_cast<std::uint8_t>(height >> 8),
          static_cast<std::uint8_t>(height & 0xff),
          static_cast<std::uint8_t>(width >> 8),
          static_cast<std::uint8_t>(width & 0xff),
          0x03,
          0x01,
          0x22,
          0x00,
          0x02,
          0x11,
          0x01,
          0x03,
          0x11,
          0x01,
          0xff,
          0xd9};
}

// An extended WebP header of an animation on a width x height canvas, without frames.
Bytes webp_canvas_header(std::uint32_t width, std::uint32_t height) {
  Bytes out = {'R', 'I', 'F', 'F', 22, 0, 0, 0, 'W',  'E', 'B', 'P',
               'V', 'P', '8', 'X', 10, 0, 0, 0, 0x02, 0,   0,   0};
  for (std::uint32_t v : {width - 1, height - 1}) {
    out.insert(out.end(),
               {static_cast<std::uint8_t>(v & 0xff), static_cast<std::uint8_t>((v >> 8) & 0xff),
                static_cast<std::uint8_t>((v >> 16) & 0xff)});
  }
  return out;
}

// A small synthetic picture with every channel varying, so resampling and codecs have work.
Image gradient(int width, int height, int channels) {
  Image image{width, height, channels, {}, std::nullopt};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        image.pixels.push_back(
            static_cast<std::uint8_t>((x * 255 / std::max(1, width - 1) + c * 60 + y * 3) & 0xff));
      }
    }
  }
  return image;
}

std::string probe_size(const std::string& path) {
  return ffprobe("stream=width", path) + "x" + ffprobe("stream=height", path);
}

TEST(ImageFormats, NamesExtensionsAndSniffing) {
  EXPECT_EQ(format_from_name("jpeg"), ImageFormat::JPEG);
  EXPECT_EQ(format_from_name("JPG"), ImageFormat::JPEG);
  EXPECT_EQ(format_from_name("WebP"), ImageFormat::WEBP);
  EXPECT_EQ(format_from_name("TIFF"), std::nullopt);
  EXPECT_EQ(format_name(ImageFormat::WEBP), "WEBP");

  const std::vector<std::pair<std::string, std::optional<ImageFormat>>> extensions = {
      {".png", ImageFormat::PNG},   {"PNG", ImageFormat::PNG},   {"jpg", ImageFormat::JPEG},
      {".JPEG", ImageFormat::JPEG}, {"jfif", ImageFormat::JPEG}, {"gif", ImageFormat::GIF},
      {"webp", ImageFormat::WEBP},  {"bmp", ImageFormat::BMP},   {"tif", std::nullopt},
      {"", std::nullopt},           {".", std::nullopt},         {"txt", std::nullopt},
  };
  for (const auto& [extension, expected] : extensions) {
    EXPECT_EQ(format_for_extension(extension), expected) << extension;
  }

  EXPECT_EQ(sniff_image_format(png_header(1, 1)), ImageFormat::PNG);
  EXPECT_EQ(sniff_image_format(gif_header(1, 1)), ImageFormat::GIF);
  EXPECT_EQ(sniff_image_format(jpeg_header(1, 1)), ImageFormat::JPEG);
  const Bytes riff_wave = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  EXPECT_EQ(sniff_image_format(riff_wave), std::nullopt);
  EXPECT_EQ(sniff_image_format(Bytes{}), std::nullopt);
}

// Files written by an independent encoder (ffmpeg), measured from the header and decoded.
TEST(ImageDecode, ReadsEachSupportedContainer) {
  REQUIRE_FFMPEG();
  ScratchDir dir;
  struct Case {
    const char* file;
    const char* options;
    ImageFormat format;
    int channels;
  };
  const std::vector<Case> cases = {
      {"rgb.png", "-pix_fmt rgb24", ImageFormat::PNG, 3},
      {"rgba.png", "-pix_fmt rgba", ImageFormat::PNG, 4},
      {"grey.png", "-pix_fmt gray", ImageFormat::PNG, 1},
      {"photo.jpg", "-pix_fmt yuvj420p", ImageFormat::JPEG, 3},
      {"lossy.webp", "-c:v libwebp -pix_fmt yuv420p", ImageFormat::WEBP, 3},
      {"alpha.webp", "-vf format=rgba,colorchannelmixer=aa=0.5 -c:v libwebp -pix_fmt yuva420p",
       ImageFormat::WEBP, 4},
      {"lossless.webp", "-c:v libwebp -lossless 1", ImageFormat::WEBP, 3},
      {"anim.gif", "", ImageFormat::GIF, 4},
      {"plain.bmp", "-pix_fmt bgr24", ImageFormat::BMP, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.file(c.file);
    ffmpeg(std::string("-f lavfi -i testsrc2=size=38x22:rate=5 -frames:v ") +
           (std::string(c.file) == "anim.gif" ? "3" : "1") + " " + c.options + " '" + path + "'");
    const Bytes data = read_file(path);
    const ImageInfo info = probe_image(data);
    EXPECT_EQ(info.format, c.format);
    EXPECT_EQ(info.width, 38);
    EXPECT_EQ(info.height, 22);
    EXPECT_EQ(info.channels, c.channels);
    const Image image = decode_image(data);
    EXPECT_EQ(image.format, c.format);
    EXPECT_EQ(image.width, 38);
    EXPECT_EQ(image.height, 22);
    EXPECT_EQ(image.channels, c.channels);
    EXPECT_EQ(image.pixels.size(), std::size_t{38} * 22 * static_cast<std::size_t>(c.channels));
  }
}

TEST(ImageDecode, AnimatedWebpGivesItsFirstFrame) {
  REQUIRE_FFMPEG();
  ScratchDir dir;
  const std::string path = dir.file("anim.webp");
  ffmpeg("-f lavfi -i testsrc2=size=40x30:rate=5 -frames:v 3 -c:v libwebp_anim -loop 0 '" + path +
         "'");
  const Image image = decode_image(read_file(path));
  EXPECT_EQ(image.width, 40);
  EXPECT_EQ(image.height, 30);
  EXPECT_EQ(image.channels, 4);
}

// Formats the underlying decoder would read but this module does not accept, and damage.
TEST(ImageDecode, RefusesOtherFormatsAndDamagedData) {
  REQUIRE_FFMPEG();
  ScratchDir dir;
  for (const char* name : {"image.tga", "image.ppm"}) {
    const std::string path = dir.file(name);
    ffmpeg("-f lavfi -i testsrc2=size=16x16 -frames:v 1 '" + path + "'");
    EXPECT_THROW(decode_image(read_file(path)), UnsupportedFormatError) << name;
  }
  EXPECT_THROW(probe_image(Bytes{'h', 'e', 'l', 'l', 'o'}), UnsupportedFormatError);
  EXPECT_THROW(probe_image(Bytes{}), UnsupportedFormatError);

  // A PNG cut inside its header, and one whose header is sound but whose pixels are not.
  const Bytes whole = png_header(8, 8);
  EXPECT_THROW(probe_image(Bytes(whole.begin(), whole.begin() + 14)), CorruptDataError);
  const Bytes broken = png_header(8, 8, {0x78, 0x9c, 0xde, 0xad, 0xbe, 0xef});
  EXPECT_EQ(probe_image(broken).width, 8);
  EXPECT_THROW(decode_image(broken), CorruptDataError);

  const std::string jpeg = dir.file("cut.jpg");
  ffmpeg("-f lavfi -i testsrc2=size=64x64 -frames:v 1 '" + jpeg + "'");
  Bytes cut = read_file(jpeg);
  cut.resize(cut.size() / 3);
  try {
    // stb fills a truncated JPEG's missing rows; what matters is that it never reads past the data.
    const Image image = decode_image(cut);
    EXPECT_EQ(image.width, 64);
  } catch (const CorruptDataError&) {
  }
  const Bytes webp_head = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' '};
  EXPECT_THROW(probe_image(webp_head), CorruptDataError);
}

// Every prefix of a valid file either decodes or fails with a media error: the header readers
// never read past the data (the sanitizers watch), and nothing else escapes.
TEST(ImageDecode, TruncatedFilesFailCleanly) {
  REQUIRE_FFMPEG();
  ScratchDir dir;
  for (const char* name : {"t.png", "t.jpg", "t.gif", "t.bmp", "t.webp"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    ffmpeg("-f lavfi -i testsrc2=size=24x16 -frames:v 1 '" + path + "'");
    const Bytes whole = read_file(path);
    for (std::size_t length = 0; length < whole.size();
         length += length < 80 ? 1 : whole.size() / 17) {
      const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
      try {
        const ImageInfo info = probe_image(part);
        EXPECT_EQ(info.width, 24) << length;
        decode_image(part);
      } catch (const MediaError&) {
      }
    }
  }
}

// Headers that claim huge images are refused from the header alone: quickly, and without
// an allocation anywhere near the claimed size.
TEST(ImageDecode, RefusesDecompressionBombsBeforeAllocating) {
  struct Case {
    const char* name;
    Bytes data;
    int width;
    int height;
  };
  const std::vector<Case> cases = {
      {"png 50000x50000", png_header(50'000, 50'000), 50'000, 50'000},
      {"png just over the limit", png_header(9'460, 9'460), 9'460, 9'460},
      {"gif 65535x65535", gif_header(65'535, 65'535), 65'535, 65'535},
      {"jpeg 65000x65000", jpeg_header(65'000, 65'000), 65'000, 65'000},
      {"webp canvas 16384x16384", webp_canvas_header(16'384, 16'384), 16'384, 16'384},
  };
  const bool hooks = allocation_hooks_installed();
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_TRUE(hooks);
#endif
  if (hooks) {  // the hook sees a real decode's pixel buffer
    const Bytes sample = encode_image(gradient(100, 100, 3), ImageFormat::PNG);
    largest_allocation = 0;
    decode_image(sample);
    EXPECT_GE(largest_allocation.load(), std::size_t{30'000});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageInfo info = probe_image(c.data);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_GT(info.pixel_count(), MAX_IMAGE_PIXELS);
    largest_allocation = 0;
    try {
      decode_image(c.data);
      ADD_FAILURE() << "decoded";
    } catch (const TooManyPixelsError& error) {
      EXPECT_EQ(error.kind(), MediaErrorKind::TOO_MANY_PIXELS);
      EXPECT_NE(std::string(error.what()).find(std::to_string(info.pixel_count())),
                std::string::npos)
          << error.what();
    }
    // Refused from the header alone: no pixel buffer was ever allocated.
    if (hooks) {
      EXPECT_LT(largest_allocation.load(), std::size_t{1} << 20);
    }
  }
  // 9459 x 9459 = 89,472,681 is under the limit; the boundary itself is tested with a small limit.
  const Bytes tiny = encode_image(gradient(6, 5, 3), ImageFormat::PNG);
  EXPECT_NO_THROW(decode_image(tiny, 30));
  EXPECT_THROW(decode_image(tiny, 29), TooManyPixelsError);
}

// What we write is read back by ffmpeg at the size we asked for, in the container we named.
TEST(ImageEncode, WritesFilesAnIndependentDecoderReads) {
  REQUIRE_FFMPEG();
  ScratchDir dir;
  struct Case {
    ImageFormat format;
    int channels;
    const char* codec;
  };
  const std::vector<Case> cases = {
      {ImageFormat::PNG, 3, "png"},    {ImageFormat::PNG, 4, "png"},
      {ImageFormat::PNG, 1, "png"},    {ImageFormat::PNG, 2, "png"},
      {ImageFormat::JPEG, 3, "mjpeg"}, {ImageFormat::JPEG, 1, "mjpeg"},
      {ImageFormat::WEBP, 3, "webp"},  {ImageFormat::WEBP, 4, "webp"},
      {ImageFormat::WEBP, 1, "webp"},  {ImageFormat::GIF, 3, "gif"},
      {ImageFormat::GIF, 4, "gif"},    {ImageFormat::BMP, 3, "bmp"},
      {ImageFormat::BMP, 4, "bmp"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string label = std::string(format_name(c.format)) + "/" + std::to_string(c.channels);
    SCOPED_TRACE(label);
    const Image resized = resize_image(gradient(90, 60, c.channels), 45, 31);
    ASSERT_EQ(resized.width, 45);
    ASSERT_EQ(resized.height, 31);
    const Bytes data = encode_image(resized, c.format);
    const std::string path = dir.file("out" + std::to_string(n++));
    write_file(path, data);
    EXPECT_EQ(ffprobe("stream=codec_name", path), c.codec);
    EXPECT_EQ(probe_size(path), "45x31");
    EXPECT_NO_THROW(ffmpeg("-i '" + path + "' -f null -"));
    EXPECT_EQ(probe_image(data).format, c.format);
    const Image back = decode_image(data);
    EXPECT_EQ(back.width, 45);
    EXPECT_EQ(back.height, 31);
  }
}

TEST(ImageEncode, JpegRefusesAlphaUntilConvertedToRgb) {
  const Image rgba = gradient(20, 10, 4);
  try {
    encode_image(rgba, ImageFormat::JPEG);
    FAIL() << "encoded";
  } catch (const UnsupportedModeError& error) {
    EXPECT_EQ(error.kind(), MediaErrorKind::UNSUPPORTED_MODE);
  }
  EXPECT_THROW(encode_image(gradient(20, 10, 2), ImageFormat::JPEG), UnsupportedModeError);
  const Image rgb = convert_to_rgb(rgba);
  EXPECT_EQ(rgb.channels, 3);
  for (std::size_t i = 0; i < 200; ++i) {
    ASSERT_EQ(std::memcmp(&rgb.pixels[i * 3], &rgba.pixels[i * 4], 3), 0)
        << i;  // alpha dropped, not blended
  }
  const Image from_grey = convert_to_rgb(gradient(3, 1, 2));
  EXPECT_EQ(from_grey.pixels[3], from_grey.pixels[5]);
  EXPECT_EQ(probe_image(encode_image(rgb, ImageFormat::JPEG)).format, ImageFormat::JPEG);
}

TEST(ImageEncode, ReportsSizesTheEncoderCannotStore) {
  // WebP stores at most 16383 pixels per axis.
  try {
    encode_image(gradient(16'384, 1, 3), ImageFormat::WEBP);
    FAIL() << "encoded";
  } catch (const EncodeFailedError& error) {
    EXPECT_EQ(error.kind(), MediaErrorKind::ENCODE_FAILED);
  }
  EXPECT_NO_THROW(encode_image(gradient(16'383, 1, 3), ImageFormat::WEBP));
  // GIF and JPEG headers hold 16-bit sizes.
  EXPECT_THROW(encode_image(gradient(65'536, 1, 1), ImageFormat::GIF), EncodeFailedError);
  EXPECT_THROW(encode_image(gradient(65'536, 1, 1), ImageFormat::JPEG), EncodeFailedError);
  EXPECT_EQ(probe_image(encode_image(gradient(65'535, 1, 1), ImageFormat::GIF)).width, 65'535);
}

TEST(ImageEncode, QualitySetsTheLossyEncodersSize) {
  const Image image = resize_image(gradient(64, 64, 3), 200, 200);
  for (ImageFormat format : {ImageFormat::JPEG, ImageFormat::WEBP}) {
    SCOPED_TRACE(format_name(format));
    const std::size_t low = encode_image(image, format, {.quality = 5}).size();
    const std::size_t high = encode_image(image, format, {.quality = 98}).size();
    EXPECT_LT(low * 2, high);
    EXPECT_THROW(encode_image(image, format, {.quality = 101}), InvalidArgumentError);
    EXPECT_THROW(encode_image(image, format, {.quality = -1}), InvalidArgumentError);
  }
}

// The GIF writer's LZW stream, over enough pixels to widen codes and reset the table, must
// give back exactly the pixels of an image whose colours fit a palette.
TEST(ImageEncode, GifKeepsPaletteImagesExact) {
  REQUIRE_FFMPEG();
  ScratchDir dir;
  for (int colours : {2, 7, 200, 255}) {
    SCOPED_TRACE(colours);
    Image image{257, 131, 3, {}, std::nullopt};
    std::uint32_t state = 12345;
    for (int i = 0; i < image.width * image.height; ++i) {
      state = state * 1103515245u + 12345u;
      // Runs of equal pixels as well as noise, so both long and short codes appear.
      const std::uint32_t colour =
          (i % 97 < 40) ? 0 : (state >> 16) % static_cast<std::uint32_t>(colours);
      image.pixels.insert(image.pixels.end(),
                          {static_cast<std::uint8_t>(colour), static_cast<std::uint8_t>(colour * 7),
                           static_cast<std::uint8_t>(255 - colour)});
    }
    const Bytes gif = encode_image(image, ImageFormat::GIF);
    const Image ours = decode_image(gif);
    ASSERT_EQ(ours.channels, 4);
    const std::string path = dir.file("p.gif");
    write_file(path, gif);
    const std::string raw = media_test::run("ffmpeg -nostdin -loglevel error -i '" + path +
                                            "' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
    ASSERT_EQ(raw.size(), image.pixels.size());
    for (std::size_t i = 0; i < image.pixels.size() / 3; ++i) {
      ASSERT_EQ(std::memcmp(&raw[i * 3], &image.pixels[i * 3], 3), 0) << "ffmpeg, pixel " << i;
      ASSERT_EQ(std::memcmp(&ours.pixels[i * 4], &image.pixels[i * 3], 3), 0) << "stb, pixel " << i;
    }
  }
}

TEST(ImageEncode, GifMarksTransparentPixels) {
  Image image = gradient(30, 20, 4);
  for (std::size_t i = 0; i < 600; ++i) image.pixels[i * 4 + 3] = i % 2 == 0 ? 0 : 255;
  const Image back = decode_image(encode_image(image, ImageFormat::GIF));
  for (std::size_t i = 0; i < 600; ++i) {
    ASSERT_EQ(back.pixels[i * 4 + 3], i % 2 == 0 ? 0 : 255) << i;
  }
}

TEST(ImageResize, KeepsColourUnderTransparencyAndChecksSizes) {
  // Opaque red beside fully transparent green: the transparent colour must not bleed in.
  Image image{8, 1, 4, {}, std::nullopt};
  for (int x = 0; x < 8; ++x) {
    image.pixels.insert(image.pixels.end(),
                        x < 4 ? std::initializer_list<std::uint8_t>{255, 0, 0, 255}
                              : std::initializer_list<std::uint8_t>{0, 255, 0, 0});
  }
  const Image half = resize_image(image, 4, 1);
  EXPECT_GT(half.pixels[1 * 4 + 3], 200);  // second pixel still opaque
  EXPECT_LT(half.pixels[1 * 4 + 1], 10);   // and still red

  const Image one = resize_image(gradient(300, 2, 3), 1, 1);
  EXPECT_EQ(one.pixels.size(), 3u);
  const Image big = resize_image(gradient(3, 2, 1), 30, 20);
  EXPECT_EQ(big.pixels.size(), 600u);

  EXPECT_THROW(resize_image(image, 0, 1), InvalidArgumentError);
  EXPECT_THROW(resize_image(image, 4, -1), InvalidArgumentError);
  EXPECT_THROW(resize_image(image, 100, 100, 9'999), TooManyPixelsError);
  Image inconsistent = image;
  inconsistent.pixels.pop_back();
  EXPECT_THROW(resize_image(inconsistent, 4, 1), InvalidArgumentError);
  EXPECT_THROW(encode_image(inconsistent, ImageFormat::PNG), InvalidArgumentError);
}

}  // namespace
}  // namespace qorv_support::media
