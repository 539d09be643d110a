#include "qorv_inference/schema/content_policy/media_codecs.hpp"

#include <gtest/gtest.h>

#include <string>

#include "qorv_inference/schema/content_policy/audio_constraint.hpp"
#include "qorv_inference/schema/content_policy/image_constraint.hpp"
#include "tests/qorv_inference/schema/content_policy/media_fixtures.hpp"

namespace qorv_inference::schema::content_policy {
namespace media_codecs_test {

using namespace content_policy_test;

// What a constraint used at namespace scope, while the program starts, would find.
const bool codecs_while_starting = media_codecs::installed() != nullptr;

// The component installs its codecs ahead of the program's own namespace-scope objects,
// whatever the order of the units on the link line.
TEST(MediaComponent, InstalledBeforeTheProgramsOwnStaticObjects) {
  EXPECT_TRUE(codecs_while_starting);
}

// A program without the media component: no codec table while it lives.
class WithoutMediaComponent {
 public:
  WithoutMediaComponent() : saved_(media_codecs::installed()) { media_codecs::install(nullptr); }
  ~WithoutMediaComponent() { media_codecs::install(saved_); }
  WithoutMediaComponent(const WithoutMediaComponent&) = delete;
  WithoutMediaComponent& operator=(const WithoutMediaComponent&) = delete;

 private:
  const media_codecs::Table* saved_;
};

template <typename F>
std::string import_error_of(F&& f) {
  try {
    f();
  } catch (const qorv_core::ImportError& e) {
    return e.message();
  }
  return "no ImportError";
}

TEST(MediaCodecs, TheComponentInstallsItsTable) {
  ASSERT_NE(media_codecs::installed(), nullptr);
  EXPECT_TRUE(qorv_core::is_optional_package_available("PIL"));
  const auto image = png_attachment(8, 8);
  ImageConstraint pixels({.max_size = ImageBound{100}, .unit = ImageUnit::PIXELS});
  EXPECT_EQ(pixels.enforce(image).get(), image.get());  // 64 pixels, read from the header
}

TEST(MediaCodecs, WithoutTheComponentDecodingNamesTheExtra) {
  // Made while the codecs are there; checked without them.
  const auto image = png_attachment(8, 8);
  const auto clip = audio_attachment(tone(2'000), "wav", "audio/wav", "wav");
  WithoutMediaComponent gone;

  ImageConstraint fits({.max_size = ImageBound{1'000'000}, .unit = ImageUnit::BYTES});
  EXPECT_EQ(fits.enforce(image).get(), image.get());
  ImageConstraint pixels({.max_size = ImageBound{100}, .unit = ImageUnit::PIXELS});
  EXPECT_EQ(import_error_of([&] { pixels.enforce(image); }),
            "Pillow is required to process image attachments Missing optional package 'PIL'. "
            "Required extra: 'image'.");
  ImageConstraint shrink({.max_size = ImageBound{10}, .unit = ImageUnit::BYTES});
  EXPECT_NE(import_error_of([&] { shrink.enforce(image); }).find("Required extra: 'image'."),
            std::string::npos);

  AudioConstraint audio_fits({.max_size = 1'000'000, .unit = AudioUnit::BYTES});
  EXPECT_EQ(audio_fits.enforce(clip).get(), clip.get());
  AudioConstraint seconds({.max_size = 1, .unit = AudioUnit::SECONDS});
  EXPECT_EQ(import_error_of([&] { seconds.enforce(clip); }),
            "pydub is required to process audio attachments Missing optional package 'pydub'. "
            "Required extra: 'audio'.");
  EXPECT_FALSE(media_codecs::audio_codecs_available());
}

}  // namespace media_codecs_test
}  // namespace qorv_inference::schema::content_policy
