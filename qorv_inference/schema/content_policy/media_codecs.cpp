/*
 * Forwards each image and audio call through a function pointer in one process-wide table, so this
 * code calls no codec library directly. The table has to be installed before the first forwarded
 * call; the pointer is looked up again each time, and a null one becomes an ImportError. The
 * availability query is the exception, as it answers false instead of throwing.
 */
#include "qorv_inference/schema/content_policy/media_codecs.hpp"

#include <atomic>
#include <string>

#include "qorv_core/exceptions.hpp"

namespace qorv_inference::schema::content_policy::media_codecs {

namespace {

// Constant initialization puts the null in place before any dynamic initializer runs. An install
// made from another unit's static initializer therefore can't be overwritten by this variable's
// own start-up.
constinit std::atomic<const Table*> installed_table{nullptr};

// The same error as the package check names when the media component is not linked.
[[noreturn]] void missing(const char* package, const char* extra, const char* message) {
  throw qorv_core::ImportError(std::string(message) + " Missing optional package '" + package +
                               "'. Required extra: '" + extra + "'.");
}

const Table& image_table() {
  // Loaded once into a local, so the null test and the dereference use the same pointer even if
  // install runs in between.
  const Table* t = installed();
  if (t == nullptr) missing("PIL", "image", "Pillow is required to process image attachments");
  return *t;
}

const Table& audio_table() {
  const Table* t = installed();
  if (t == nullptr) missing("pydub", "audio", "pydub is required to process audio attachments");
  return *t;
}

}  // namespace

// A later call replaces the earlier table, and null brings the ImportError back. The default
// sequentially consistent order lets a thread that loads the pointer also see table contents
// written before the store.
void install(const Table* table) noexcept { installed_table.store(table); }
const Table* installed() noexcept { return installed_table.load(); }

ImageInfo probe_image(std::span<const std::uint8_t> data) {
  return image_table().probe_image(data);
}
Image decode_image(std::span<const std::uint8_t> data, std::uint64_t max_pixels) {
  return image_table().decode_image(data, max_pixels);
}
Image resize_image(const Image& image, int width, int height, std::uint64_t max_pixels) {
  return image_table().resize_image(image, width, height, max_pixels);
}
Image convert_to_rgb(const Image& image) { return image_table().convert_to_rgb(image); }
std::vector<std::uint8_t> encode_image(const Image& image, ImageFormat format) {
  return image_table().encode_image(image, format);
}
std::optional<ImageFormat> format_for_extension(std::string_view extension) {
  return image_table().format_for_extension(extension);
}
bool audio_codecs_available() {
  const Table* t = installed();
  // The short circuit keeps a null table from being dereferenced. With a table present the answer
  // is the table's own, so false can come from either case.
  return t != nullptr && t->audio_codecs_available();
}
DecodedAudio decode_audio(std::span<const std::uint8_t> data, std::string_view format) {
  return audio_table().decode_audio(data, format);
}
std::vector<std::uint8_t> encode_audio(const DecodedAudio& audio, std::string_view format,
                                       std::optional<int> bitrate_kbps) {
  return audio_table().encode_audio(audio, format, bitrate_kbps);
}
std::int64_t duration_ms(const DecodedAudio& audio) { return audio_table().duration_ms(audio); }
DecodedAudio slice_ms(const DecodedAudio& audio, std::int64_t begin_ms,
                      std::optional<std::int64_t> end_ms) {
  return audio_table().slice_ms(audio, begin_ms, end_ms);
}

}  // namespace qorv_inference::schema::content_policy::media_codecs
