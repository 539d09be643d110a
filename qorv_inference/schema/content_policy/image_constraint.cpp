/*
 * Bounds an image attachment by pixel dimensions or by the byte length of its data, and resizes it
 * when it falls outside. The unit decides the path: pixel limits replace the base class's checks
 * with per-axis ones fed by probe_size, while byte limits use the base's single-number checks. A
 * violating item is decoded through the shared loader, resized by _resize_pixel or _resize_bytes,
 * and re-encoded into a copy. enforce() then checks that copy again, so the resizers may return a
 * result that still misses a bound. The attachment helpers at the top also serve the audio
 * constraint.
 */
#include "qorv_inference/schema/content_policy/image_constraint.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <span>

#include "qorv_core/optional_packages.hpp"
#include "qorv_inference/schema/content_policy/media_codecs.hpp"
#include "qorv_core/py_repr.hpp"

namespace qorv_inference::schema::content_policy {

// Provides the one compiled instance of the base for images, with bounds that may be a number or a
// width/height pair.
template class BaseConstraint<AttachmentPtr, qorv_support::media::Image, ImageBound>;
namespace media = media_codecs;

namespace detail {

// Returns a reference into the object the pointer owns, so it is valid only while something keeps
// that attachment alive.
const attachment::Attachment& require_attachment(const AttachmentPtr& item,
                                                 std::string_view type_name) {
  if (!item)
    throw qorv_core::TypeError(std::string(type_name) + " expects an attachment, got None.");
  return *item;
}

// The span borrows the attachment's storage without copying, so the attachment must outlive it and
// its data must not be reallocated meanwhile.
std::span<const std::uint8_t> attachment_bytes(const attachment::Attachment& a) {
  return {reinterpret_cast<const std::uint8_t*>(a.data.data()), a.data.size()};
}

// Leaves the original untouched, since other holders may share it. The copy is a plain Attachment
// even when the source is a derived type, and fields other than the data keep their old values.
AttachmentPtr copy_with_data(const attachment::Attachment& a, std::vector<std::uint8_t> data) {
  auto copy = std::make_shared<attachment::Attachment>(a);
  copy->data.assign(data.begin(), data.end());
  return copy;
}

}  // namespace detail

namespace {

constexpr std::string_view IMAGE_TYPE_NAME = "ImageConstraint";

void require_image_library() {
  qorv_core::check_optional_packages(
      "PIL",
      {.extras = "image", .error_message = "Pillow is required to process image attachments"});
}

// Flattens a bound so one loop can check it: none gives an empty list, a number one value, a pair
// two.
std::vector<std::int64_t> bound_values(const std::optional<ImageBound>& bound) {
  if (!bound) return {};
  if (const auto* v = std::get_if<std::int64_t>(&*bound)) return {*v};
  const auto& p = std::get<std::pair<std::int64_t, std::int64_t>>(*bound);
  return {p.first, p.second};
}

// Accepts a whole number for both axes or a two-element array in width, height order. Missing or
// null means no bound, whereas null inside a pair is an error. Sign and unit are not checked here;
// that is left to _validate_bounds.
std::optional<ImageBound> read_bound(const qorv_core::Json& j, const char* field) {
  auto it = j.find(field);
  if (it == j.end() || it->is_null()) return std::nullopt;
  auto integer = [&](const qorv_core::Json& v) -> std::int64_t {
    if (!v.is_number_integer() || v.is_boolean() ||
        (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX)) {
      // Quotes the whole field instead of the failing element, so a bad pair is shown in full.
      detail::throw_field_error(
          IMAGE_TYPE_NAME, field,
          "Input should be an integer or a pair of integers, got " + qorv_core::py_repr(*it) + ".");
    }
    return v.get<std::int64_t>();
  };
  if (it->is_array()) {
    if (it->size() != 2) {
      detail::throw_field_error(
          IMAGE_TYPE_NAME, field,
          "Input should be an integer or a pair of integers, got " + qorv_core::py_repr(*it) + ".");
    }
    return ImageBound{std::pair{integer((*it)[0]), integer((*it)[1])}};
  }
  return ImageBound{integer(*it)};
}

// The inverse of read_bound: an absent bound becomes null and a pair a two-element array, so the
// output can be read back.
qorv_core::Json bound_json(const std::optional<ImageBound>& bound) {
  if (!bound) return nullptr;
  if (const auto* v = std::get_if<std::int64_t>(&*bound)) return *v;
  const auto& p = std::get<std::pair<std::int64_t, std::int64_t>>(*bound);
  return qorv_core::Json::array({p.first, p.second});
}

ImageConstraintOptions image_options(const qorv_core::Json& j) {
  detail::require_mapping(IMAGE_TYPE_NAME, j);
  ImageConstraintOptions o;
  o.max_size = read_bound(j, "max_size");
  o.min_size = read_bound(j, "min_size");
  // Safe to dereference, because the fallback is always set and null raises instead of returning
  // empty.
  o.on_violation =
      *detail::read_enum_field<OnViolation>(IMAGE_TYPE_NAME, j, "on_violation", o.on_violation, false);
  if (!j.contains("unit")) detail::throw_field_error(IMAGE_TYPE_NAME, "unit", "Field required.");
  o.unit = detail::read_enum_field<ImageUnit>(IMAGE_TYPE_NAME, j, "unit", std::nullopt, false);
  return o;
}

// The format to re-encode in: the one recognised in the data, else the one registered for
// the extension, else PNG.
media::ImageFormat choose_format(const media::Image& image, const attachment::Attachment& item) {
  // The detected format wins over the extension, so a PNG named "photo.jpg" is re-encoded as PNG.
  if (image.format) return *image.format;
  if (!item.extension.empty()) {
    if (auto f = media::format_for_extension(item.extension)) return *f;
  }
  return media::ImageFormat::PNG;
}

int checked_dimension(std::int64_t value) {
  // The resizer takes int, so a larger value must be stopped before the narrowing cast. A minimum
  // width of 3,000,000,000 can get this far, since bounds are 64-bit.
  if (value > INT_MAX) {
    throw media::TooManyPixelsError("image dimension " + std::to_string(value) +
                                    " is too large to resize to");
  }
  return static_cast<int>(value);
}

}  // namespace

ImageConstraint::ImageConstraint(const Options& options) {
  if (!options.unit) detail::throw_field_error(IMAGE_TYPE_NAME, "unit", "Field required.");
  max_size = options.max_size;
  min_size = options.min_size;
  on_violation = options.on_violation;
  transform_func = options.transform_func;
  // The unit has to be assigned before validation, which follows different rules for bytes and
  // pixels.
  unit = *options.unit;
  _validate_bounds();
}

ImageConstraint::Options ImageConstraint::from_mapping(const qorv_core::Json& mapping) {
  return image_options(mapping);
}

qorv_core::Json ImageConstraint::to_json() const {
  qorv_core::Json j = qorv_core::Json::object();
  j["max_size"] = bound_json(max_size);
  j["min_size"] = bound_json(min_size);
  j["on_violation"] = on_violation;
  j["unit"] = unit;
  return j;
}

std::string ImageConstraint::bound_repr(const std::optional<ImageBound>& bound) const {
  if (!bound) return "None";
  if (const auto* v = std::get_if<std::int64_t>(&*bound)) return std::to_string(*v);
  const auto& p = std::get<std::pair<std::int64_t, std::int64_t>>(*bound);
  return "(" + std::to_string(p.first) + ", " + std::to_string(p.second) + ")";
}

std::optional<std::int64_t> ImageConstraint::scalar_bound(
    const std::optional<ImageBound>& bound) const {
  if (!bound) return std::nullopt;
  if (const auto* v = std::get_if<std::int64_t>(&*bound)) return *v;
  // Only the byte unit compares scalars, and it refuses pairs at construction.
  throw qorv_core::ValueError("`min_size`/`max_size` must be a single int when `unit=BYTES`.");
}

void ImageConstraint::_validate_bounds() const {
  if (!max_size && !min_size)
    throw qorv_core::ValueError("At least one of `max_size` or `min_size` must be set.");
  // Runs for both units and before any comparison, so later code can rely on each bound being at
  // least 1.
  for (const auto* bound : {&min_size, &max_size}) {
    for (std::int64_t v : bound_values(*bound)) {
      if (v < 1)
        throw qorv_core::ValueError("Expected a positive int, got " + std::to_string(v) + ".");
    }
  }
  if (unit == ImageUnit::BYTES) {
    auto is_pair = [](const std::optional<ImageBound>& b) {
      return b && std::holds_alternative<std::pair<std::int64_t, std::int64_t>>(*b);
    };
    // Refusing pairs first is what lets scalar_bound be called on the next line, and in later
    // checks, without throwing.
    if (is_pair(min_size) || is_pair(max_size))
      throw qorv_core::ValueError("`min_size`/`max_size` must be a single int when `unit=BYTES`.");
    _validate_axis_bounds(scalar_bound(min_size), scalar_bound(max_size));
    return;
  }
  // A single number is widened to both axes before comparing. With max_size 100 and min_size (50,
  // 200), the width passes as 50 <= 100, but the height fails as 200 > 100 and the error names it.
  const auto [min_w, min_h] = _as_pair(min_size);
  const auto [max_w, max_h] = _as_pair(max_size);
  _validate_axis_bounds(min_w, max_w, "width");
  _validate_axis_bounds(min_h, max_h, "height");
}

ImageConstraint::AxisBounds ImageConstraint::_as_pair(const std::optional<ImageBound>& value) {
  if (!value) return {std::nullopt, std::nullopt};
  if (const auto* v = std::get_if<std::int64_t>(&*value)) return {*v, *v};
  const auto& p = std::get<std::pair<std::int64_t, std::int64_t>>(*value);
  return {p.first, p.second};
}

// At most one of the two tests can apply, because validation guarantees that the minimum does not
// exceed the maximum on either axis.
std::int64_t ImageConstraint::_clamp_axis(std::int64_t length,
                                          std::optional<std::int64_t> min_bound,
                                          std::optional<std::int64_t> max_bound) {
  if (min_bound && length < *min_bound) return *min_bound;
  if (max_bound && length > *max_bound) return *max_bound;
  return length;
}

// One axis out of range is enough, and both flags can be set at once: 50x500 with a minimum of 100
// and a maximum of 400 is too narrow and too tall.
std::pair<bool, bool> ImageConstraint::_check_dimension_bounds(std::int64_t width,
                                                               std::int64_t height) const {
  const auto [min_w, min_h] = _as_pair(min_size);
  const auto [max_w, max_h] = _as_pair(max_size);
  const bool violates_max = (max_w && width > *max_w) || (max_h && height > *max_h);
  const bool violates_min = (min_w && width < *min_w) || (min_h && height < *min_h);
  return {violates_max, violates_min};
}

std::pair<std::int64_t, std::int64_t> ImageConstraint::probe_size(const AttachmentPtr& item) const {
  const auto& a = detail::require_attachment(item, IMAGE_TYPE_NAME);
  require_image_library();
  const auto info = media::probe_image(detail::attachment_bytes(a));
  return {info.width, info.height};
}

ImageConstraint::Check ImageConstraint::_initial_check(const AttachmentPtr& item,
                                                       Loader& loaded) const {
  // Byte limits take the base path, which calls _measure and compares one number.
  if (unit != ImageUnit::PIXELS) return ImageBase::_initial_check(item, loaded);
  // The header gives the size; pixels are decoded only if a transform needs them.
  const auto [width, height] = probe_size(item);
  const auto [violates_max, violates_min] = _check_dimension_bounds(width, height);
  return {violates_max, violates_min, std::to_string(width) + "x" + std::to_string(height)};
}

void ImageConstraint::_raise_violation(const std::string& size, bool violates_max) const {
  // The base version never returns, so the pixel message below is reached only for the pixel unit.
  // That message prints both bounds because an image can break both.
  if (unit != ImageUnit::PIXELS) ImageBase::_raise_violation(size, violates_max);
  throw qorv_core::ValueError(
      "Content violates " + class_name() + " constraint: min_size=" + bound_repr(min_size) +
      ", max_size=" + bound_repr(max_size) + " (" + unit_value() + "), actual size=" + size + ".");
}

void ImageConstraint::_post_transformation_check(const AttachmentPtr& transformed) const {
  if (unit != ImageUnit::PIXELS) {
    ImageBase::_post_transformation_check(transformed);
    return;
  }
  // Probes the newly encoded bytes, not the dimensions that were asked for, so the check covers
  // what will actually be returned.
  const auto [width, height] = probe_size(transformed);
  const auto [violates_max, violates_min] = _check_dimension_bounds(width, height);
  if (violates_max || violates_min) {
    throw qorv_core::ValueError("Size is now " + std::to_string(width) + "x" +
                                std::to_string(height) + " (" + unit_value() +
                                "), still outside [min_size=" + bound_repr(min_size) +
                                ", max_size=" + bound_repr(max_size) + "].");
  }
}

media::Image ImageConstraint::_load(const AttachmentPtr& item) const {
  const auto& a = detail::require_attachment(item, IMAGE_TYPE_NAME);
  require_image_library();
  return media::decode_image(detail::attachment_bytes(a));
}

// Reached only for byte limits, as the pixel overrides do not call it. It ignores the loader, so
// checking a byte limit decodes nothing.
SizeValue ImageConstraint::_measure(const AttachmentPtr& item, Loader&) const {
  return static_cast<std::int64_t>(detail::require_attachment(item, IMAGE_TYPE_NAME).data.size());
}

AttachmentPtr ImageConstraint::_default_transform(const AttachmentPtr& item, Loader& loaded) const {
  const media::Image& image = loaded.get();
  const auto& a = detail::require_attachment(item, IMAGE_TYPE_NAME);
  // Chosen from the original image before any resizing, so the output keeps the source format
  // where one was recognised.
  const media::ImageFormat format = choose_format(image, a);
  std::vector<std::uint8_t> data;
  if (unit == ImageUnit::PIXELS) {
    auto resized = _resize_pixel(image);
    if (!resized) return item;
    data = _encode_image(*resized, format);
  } else {
    // Shrinking cannot help when only a minimum is set; the item is returned unchanged and the
    // second check raises.
    if (!max_size) return item;
    data = _resize_bytes(image, format, *scalar_bound(max_size));
  }
  return detail::copy_with_data(a, std::move(data));
}

// Keeps the aspect ratio when one factor will do. Growing uses the largest factor so both axes
// reach their minimum: 100x50 with a minimum of 200 needs 2 and 4, so it becomes 400x200.
// Shrinking uses the smallest: 4000x3000 with a maximum of 1000 gives 0.25, so 1000x750. Growth
// may overshoot a maximum, which the later check rejects.
std::optional<media::Image> ImageConstraint::_resize_pixel(const media::Image& image) const {
  const double width = image.width;
  const double height = image.height;
  const auto [min_w, min_h] = _as_pair(min_size);
  const auto [max_w, max_h] = _as_pair(max_size);
  const double scale_up = std::max({1.0, min_w ? static_cast<double>(*min_w) / width : 1.0,
                                    min_h ? static_cast<double>(*min_h) / height : 1.0});
  const double scale_down = std::min({1.0, max_w ? static_cast<double>(*max_w) / width : 1.0,
                                      max_h ? static_cast<double>(*max_h) / height : 1.0});
  std::int64_t new_w = 0;
  std::int64_t new_h = 0;
  auto scaled = [](double length, double scale) {
    // Truncation could give a zero side: 5000x2 scaled by 0.2 has a height of 0.4, which is raised
    // to 1.
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(length * scale));
  };
  if (scale_up > 1.0 && scale_down < 1.0) {
    // No single factor satisfies both bounds: each axis is set on its own.
    new_w = _clamp_axis(image.width, min_w, max_w);
    new_h = _clamp_axis(image.height, min_h, max_h);
  } else if (scale_up > 1.0) {
    new_w = scaled(width, scale_up);
    new_h = scaled(height, scale_up);
  } else if (scale_down < 1.0) {
    new_w = scaled(width, scale_down);
    new_h = scaled(height, scale_down);
  } else {
    // Empty means that no axis needed scaling, and the caller returns the original item without
    // re-encoding it.
    return std::nullopt;
  }
  media::Image out = media::resize_image(image, checked_dimension(new_w), checked_dimension(new_h));
  out.format = image.format;
  return out;
}

// Encodes first, as re-encoding alone may fit, then shrinks and encodes again for a limited number
// of attempts. Each pass starts from the previous, smaller image, which is why the image is taken
// by value. The result may still be too large; the check after the transform raises in that case.
std::vector<std::uint8_t> ImageConstraint::_resize_bytes(media::Image image,
                                                         media::ImageFormat image_format,
                                                         std::int64_t target_size) const {
  std::vector<std::uint8_t> encoded = _encode_image(image, image_format);
  for (int attempt = 0; attempt < DefaultImageCompressionConfig::MAX_BYTE_RESIZE_ATTEMPTS;
       ++attempt) {
    if (static_cast<std::int64_t>(encoded.size()) <= target_size) break;
    // Treats encoded size as proportional to pixel area, hence the square root. Leaving the safety
    // factor aside, output four times over the target halves each side.
    const double scale = std::sqrt(static_cast<double>(target_size) *
                                   DefaultImageCompressionConfig::BYTE_RESIZE_SAFETY_FACTOR /
                                   static_cast<double>(encoded.size()));
    const int new_w = std::max(1, static_cast<int>(image.width * scale));
    const int new_h = std::max(1, static_cast<int>(image.height * scale));
    // Unchanged dimensions, as with a 1x1 image, would only produce the same encoding again.
    if (new_w == image.width && new_h == image.height) break;
    image = media::resize_image(image, new_w, new_h);
    encoded = _encode_image(image, image_format);
  }
  return encoded;
}

std::vector<std::uint8_t> ImageConstraint::_encode_image(const media::Image& image,
                                                         media::ImageFormat image_format) {
  try {
    return media::encode_image(image, image_format);
  } catch (const media::UnsupportedModeError&) {
    // The format cannot store this pixel mode (alpha in JPEG): store it as RGB instead.
  }
  // Reached only after the mode was refused. A failure of this second attempt is passed on to the
  // caller.
  return media::encode_image(media::convert_to_rgb(image), image_format);
}

}  // namespace qorv_inference::schema::content_policy
