#include "qorv_inference/schema/content_policy/image_constraint.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "qorv_core/logging.hpp"
#include "qorv_core/optional_packages.hpp"
#include "tests/qorv_inference/schema/content_policy/media_fixtures.hpp"
#include "tests/qorv_support/media/media_tools.hpp"
#include "tests/testing/error_of.hpp"

namespace qorv_inference::schema::content_policy {
namespace image_constraint_test {

using namespace content_policy_test;
using qorv_core::Json;
using Pair = std::pair<std::int64_t, std::int64_t>;
namespace media = qorv_support::media;

using qorv_testing::error_of;

media::ImageInfo info_of(const AttachmentPtr& a) {
  return media::probe_image(
      std::span(reinterpret_cast<const std::uint8_t*>(a->data.data()), a->data.size()));
}

TEST(ImageConstraint, ConstructionRules) {
  struct Case {
    std::function<void()> build;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[] { ImageConstraint c({.unit = ImageUnit::PIXELS}); },
       "At least one of `max_size` or `min_size` must be set."},
      {[] { ImageConstraint c({.max_size = ImageBound{0}, .unit = ImageUnit::PIXELS}); },
       "Expected a positive int, got 0."},
      {[] {
         ImageConstraint c({.min_size = ImageBound{Pair{0, 10}}, .unit = ImageUnit::PIXELS});
       },
       "Expected a positive int, got 0."},
      {[] {
         ImageConstraint c(
             {.max_size = ImageBound{-5}, .min_size = ImageBound{0}, .unit = ImageUnit::PIXELS});
       },
       "Expected a positive int, got 0."},
      {[] {
         ImageConstraint c({.max_size = ImageBound{Pair{100, 100}}, .unit = ImageUnit::BYTES});
       },
       "`min_size`/`max_size` must be a single int when `unit=BYTES`."},
      {[] {
         ImageConstraint c(
             {.max_size = ImageBound{5}, .min_size = ImageBound{10}, .unit = ImageUnit::BYTES});
       },
       "min_size (10) cannot be greater than max_size (5)."},
      {[] {
         ImageConstraint c({.max_size = ImageBound{Pair{50, 200}},
                            .min_size = ImageBound{100},
                            .unit = ImageUnit::PIXELS});
       },
       "min_size width (100) cannot be greater than max_size width (50)."},
      {[] {
         ImageConstraint c({.max_size = ImageBound{Pair{100, 200}},
                            .min_size = ImageBound{Pair{10, 300}},
                            .unit = ImageUnit::PIXELS});
       },
       "min_size height (300) cannot be greater than max_size height (200)."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(error_of(cases[i].build), cases[i].message) << "case " << i;

  EXPECT_THROW(ImageConstraint c(Json{{"max_size", 10}}), qorv_core::ValueError);  // no unit
  ImageConstraint from_text(Json{{"max_size", {1024, 768}}, {"unit", "pixels"}});
  EXPECT_EQ(
      from_text.to_json().dump(),
      R"({"max_size":[1024,768],"min_size":null,"on_violation":"transform","unit":"pixels"})");
  EXPECT_EQ(ImageConstraint(Json{{"max_size", 10}, {"unit", "bytes"}}).unit, ImageUnit::BYTES);
  EXPECT_THROW(ImageConstraint c(Json{{"max_size", {1, 2, 3}}, {"unit", "pixels"}}),
               qorv_core::ValueError);
}

TEST(ImageConstraint, PixelBoundsRaiseOrFit) {
  const auto big = png_attachment(2048, 1536);
  ImageConstraint raise({.max_size = ImageBound{Pair{1024, 768}},
                         .on_violation = OnViolation::RAISE,
                         .unit = ImageUnit::PIXELS});
  EXPECT_EQ(error_of([&] { raise.enforce(big); }),
            "Content violates ImageConstraint constraint: min_size=None, max_size=(1024, 768) "
            "(pixels), actual size=2048x1536.");
  ImageConstraint exact({.max_size = ImageBound{Pair{2048, 2000}},
                         .min_size = ImageBound{Pair{10, 1536}},
                         .unit = ImageUnit::PIXELS});
  EXPECT_EQ(exact.enforce(big).get(), big.get());
}

TEST(ImageConstraint, PixelTransforms) {
  struct Case {
    int width, height;
    std::optional<ImageBound> min, max;
    int new_width, new_height;
  };
  const std::vector<Case> cases = {
      {2048, 1536, std::nullopt, ImageBound{1024}, 1024, 768},
      {100, 50, ImageBound{Pair{200, 200}}, std::nullopt, 400, 200},
      {300, 50, ImageBound{100}, ImageBound{200}, 200, 100},  // stretched per axis
      {1000, 3, std::nullopt, ImageBound{100}, 100, 1},       // never below one pixel
  };
  qorv_core::LogCapture capture;
  for (const auto& c : cases) {
    ImageConstraint constraint({.max_size = c.max, .min_size = c.min, .unit = ImageUnit::PIXELS});
    const auto input = png_attachment(c.width, c.height);
    const auto out = constraint.enforce(input);
    ASSERT_NE(out.get(), input.get());
    const auto info = info_of(out);
    EXPECT_EQ(info.width, c.new_width) << c.width << "x" << c.height;
    EXPECT_EQ(info.height, c.new_height) << c.width << "x" << c.height;
    EXPECT_EQ(info.format, media::ImageFormat::PNG);
    EXPECT_EQ(out->filename, input->filename);
    EXPECT_EQ(out->mime_type, input->mime_type);
    EXPECT_EQ(out->extension, input->extension);
  }
  EXPECT_TRUE(capture.contains(
      "Content size 2048x1536 violates ImageConstraint constraint (max_size=1024, min_size=None, "
      "unit=pixels); transforming."));

  ImageConstraint upscale_overflows({.max_size = ImageBound{Pair{1000, 500}},
                                     .min_size = ImageBound{Pair{200, 100}},
                                     .unit = ImageUnit::PIXELS});
  EXPECT_EQ(error_of([&] { upscale_overflows.enforce(png_attachment(100, 400)); }),
            "Size is now 200x800 (pixels), still outside [min_size=(200, 100), max_size=(1000, "
            "500)].");
}

TEST(ImageConstraint, KeepsTheRecognisedFormatCheckedByFfprobe) {
  REQUIRE_FFMPEG();
  const auto jpeg =
      make_attachment(media::encode_image(pattern(640, 480), media::ImageFormat::JPEG), "photo.png",
                      "image/png", "png");  // misnamed: data decides
  ImageConstraint cap({.max_size = ImageBound{320}, .unit = ImageUnit::PIXELS});
  const auto out = cap.enforce(jpeg);
  media_test::ScratchDir dir;
  const std::string path = dir.file("out.bin");
  media_test::write_file(path, as_bytes(out->data));
  EXPECT_EQ(media_test::ffprobe("stream=codec_name,width,height", path), "mjpeg\n320\n240");
}

TEST(ImageConstraint, ByteTransforms) {
  // Trailing bytes after the image: a plain re-encoding already fits, so no resize happens.
  auto padded = as_bytes(png_attachment(64, 64)->data);
  const std::size_t encoded_size = padded.size();
  padded.resize(padded.size() + 20'000, 0);
  ImageConstraint cap({.max_size = ImageBound{static_cast<std::int64_t>(encoded_size + 100)},
                       .unit = ImageUnit::BYTES});
  const auto out = cap.enforce(make_attachment(padded, "p.png", "image/png", "png"));
  EXPECT_LE(out->data.size(), encoded_size + 100);
  EXPECT_EQ(info_of(out).width, 64);

  // Noise does not compress: the image is scaled down until it fits.
  const auto noisy = png_attachment(400, 300, true);
  ImageConstraint small({.max_size = ImageBound{20'000}, .unit = ImageUnit::BYTES});
  const auto shrunk = small.enforce(noisy);
  EXPECT_LE(shrunk->data.size(), 20'000u);
  const auto info = info_of(shrunk);
  EXPECT_LT(info.width, 400);
  EXPECT_NEAR(static_cast<double>(info.width) / info.height, 4.0 / 3.0, 0.05);

  // Nothing smaller than one pixel: the loop stops and the byte re-check raises.
  ImageConstraint impossible({.max_size = ImageBound{10}, .unit = ImageUnit::BYTES});
  const std::string message = error_of([&] { impossible.enforce(png_attachment(1, 1)); });
  EXPECT_EQ(message.rfind("Size is now ", 0), 0u) << message;
  EXPECT_NE(message.find("(bytes), still outside [min_size=None, max_size=10]."),
            std::string::npos);

  // A lower bound alone: decoded, returned unchanged, then refused.
  const auto tiny = png_attachment(4, 4);
  ImageConstraint floor({.min_size = ImageBound{1000}, .unit = ImageUnit::BYTES});
  EXPECT_EQ(error_of([&] { floor.enforce(tiny); }),
            "Size is now " + std::to_string(tiny->data.size()) +
                " (bytes), still outside [min_size=1000, max_size=None].");
}

TEST(ImageConstraint, AlphaFallsBackToRgbForJpeg) {
  const auto rgba = pattern(32, 16, 4);
  const auto jpeg = ImageConstraint::_encode_image(rgba, media::ImageFormat::JPEG);
  const auto decoded = media::decode_image(jpeg);
  EXPECT_EQ(decoded.format, media::ImageFormat::JPEG);
  EXPECT_EQ(decoded.channels, 3);
  EXPECT_EQ(decoded.width, 32);
}

TEST(ImageConstraint, DecompressionBombIsRefusedFromItsHeader) {
  // A PNG that claims 50,000 x 50,000 pixels: 2.5 billion, far past the pixel limit.
  auto ihdr_png = [] {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    auto crc32 = [](const Bytes& b) {
      std::uint32_t crc = 0xffffffffu;
      for (auto byte : b) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
      }
      return ~crc;
    };
    auto chunk = [&](const char* type, Bytes body) {
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(body.size() >> s));
      Bytes typed(type, type + 4);
      typed.insert(typed.end(), body.begin(), body.end());
      out.insert(out.end(), typed.begin(), typed.end());
      const auto crc = crc32(typed);
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(crc >> s));
    };
    Bytes ihdr;
    for (std::uint32_t v : {50'000u, 50'000u})
      for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    chunk("IHDR", ihdr);
    chunk("IDAT", {0x78, 0x9c, 0x03, 0x00});
    chunk("IEND", {});
    return out;
  }();
  const auto bomb = make_attachment(ihdr_png, "bomb.png", "image/png", "png");
  ImageConstraint raise({.max_size = ImageBound{1000},
                         .on_violation = OnViolation::RAISE,
                         .unit = ImageUnit::PIXELS});
  EXPECT_EQ(error_of([&] { raise.enforce(bomb); }),
            "Content violates ImageConstraint constraint: min_size=None, max_size=1000 (pixels), "
            "actual size=50000x50000.");
  ImageConstraint shrink({.max_size = ImageBound{1000}, .unit = ImageUnit::PIXELS});
  EXPECT_THROW(shrink.enforce(bomb), media::TooManyPixelsError);
  ImageConstraint bytes({.max_size = ImageBound{10}, .unit = ImageUnit::BYTES});
  EXPECT_THROW(bytes.enforce(bomb), media::TooManyPixelsError);
}

TEST(ImageConstraint, NeedsTheImageLibraryOnlyToDecode) {
  qorv_core::ScopedPackageAvailability gone("PIL", false);
  const auto image = png_attachment(8, 8);
  ImageConstraint fits({.max_size = ImageBound{1'000'000}, .unit = ImageUnit::BYTES});
  EXPECT_EQ(fits.enforce(image).get(), image.get());
  ImageConstraint pixels({.max_size = ImageBound{100}, .unit = ImageUnit::PIXELS});
  try {
    pixels.enforce(image);
    FAIL() << "no ImportError";
  } catch (const qorv_core::ImportError& e) {
    EXPECT_NE(e.message().find("Pillow is required to process image attachments"),
              std::string::npos);
  }
  ImageConstraint shrink({.max_size = ImageBound{10}, .unit = ImageUnit::BYTES});
  EXPECT_THROW(shrink.enforce(image), qorv_core::ImportError);
}

TEST(ImageConstraint, TransformFuncResultIsCheckedAgain) {
  int calls = 0;
  ImageConstraint custom({.max_size = ImageBound{8},
                          .transform_func =
                              [&](const AttachmentPtr&) {
                                ++calls;
                                return png_attachment(6, 6);
                              },
                          .unit = ImageUnit::PIXELS});
  EXPECT_EQ(info_of(custom.enforce(png_attachment(16, 16))).width, 6);
  EXPECT_EQ(calls, 1);
  ImageConstraint broken({.max_size = ImageBound{8},
                          .transform_func = [](const AttachmentPtr&) { return AttachmentPtr(); },
                          .unit = ImageUnit::PIXELS});
  EXPECT_THROW(broken.enforce(png_attachment(16, 16)), qorv_core::TypeError);
}

TEST(ImageConstraint, UndecodableDataPassesTheLibraryError) {
  const auto junk = make_attachment(as_bytes("not an image at all"), "x.png", "image/png", "png");
  ImageConstraint pixels({.max_size = ImageBound{100}, .unit = ImageUnit::PIXELS});
  EXPECT_THROW(pixels.enforce(junk), media::MediaError);
  ImageConstraint bytes({.max_size = ImageBound{100}, .unit = ImageUnit::BYTES});
  EXPECT_EQ(bytes.enforce(junk).get(), junk.get());  // fits: never decoded
}

}  // namespace image_constraint_test
}  // namespace qorv_inference::schema::content_policy
