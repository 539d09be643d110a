// ImageConstraint: bounds an image attachment by its pixel size per axis or by the byte
// length of its data, resizing or re-encoding an image that does not fit.
//
//   namespace schema = qorv_inference::schema;
//   namespace content_policy = schema::content_policy;
//   content_policy::ImageBound box = std::pair<std::int64_t, std::int64_t>{1024, 768};
//   content_policy::ImageConstraint cap({.max_size = box, .unit = content_policy::ImageUnit::PIXELS});
//   auto smaller = cap.enforce(photo);   // a copy whose data is the resized image
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/content_policy/constraint.hpp"
#include "qorv_support/media/image.hpp"

namespace qorv_inference::schema::content_policy {

QORV_STRING_ENUM(ImageUnit, PIXELS, "pixels", BYTES, "bytes");

struct DefaultImageCompressionConfig {
  static constexpr double BYTE_RESIZE_SAFETY_FACTOR = 0.85;
  static constexpr int MAX_BYTE_RESIZE_ATTEMPTS = 5;
};

// One integer for both axes, or a (width, height) pair.
using ImageBound = std::variant<std::int64_t, std::pair<std::int64_t, std::int64_t>>;
using AttachmentPtr = std::shared_ptr<const attachment::Attachment>;
using ImageBase = BaseConstraint<AttachmentPtr, qorv_support::media::Image, ImageBound>;
// Built once, in image_constraint.cpp.
extern template class BaseConstraint<AttachmentPtr, qorv_support::media::Image, ImageBound>;

struct ImageConstraintOptions {
  std::optional<ImageBound> max_size{};
  std::optional<ImageBound> min_size{};
  OnViolation on_violation = OnViolation::TRANSFORM;
  ImageBase::TransformFunc transform_func{};
  // Required.
  std::optional<ImageUnit> unit{};
};

class ImageConstraint : public ImageBase {
 public:
  using Options = ImageConstraintOptions;
  using AxisBounds = std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>;

  ImageUnit unit = ImageUnit::PIXELS;

  explicit ImageConstraint(const Options& options);
  // From the mapping form; a pair bound is a list of two integers.
  // (A template, so a braced list always means the options.)
  template <typename J>
  requires std::same_as<J, qorv_core::Json>
  explicit ImageConstraint(const J& mapping) : ImageConstraint(from_mapping(mapping)) {}

  static Options from_mapping(const qorv_core::Json& mapping);

  std::string class_name() const override { return "ImageConstraint"; }
  std::string unit_value() const override { return to_string(unit); }
  std::string bound_repr(const std::optional<ImageBound>& bound) const override;

  qorv_core::Json to_json() const;

  static AxisBounds _as_pair(const std::optional<ImageBound>& value);
  static std::int64_t _clamp_axis(std::int64_t length, std::optional<std::int64_t> min_bound,
                                  std::optional<std::int64_t> max_bound);

  std::pair<bool, bool> _check_dimension_bounds(std::int64_t width, std::int64_t height) const;
  // Returns nullopt when no bound asks for a change (the image stays as it is).
  std::optional<qorv_support::media::Image> _resize_pixel(const qorv_support::media::Image& image) const;
  std::vector<std::uint8_t> _resize_bytes(qorv_support::media::Image image,
                                          qorv_support::media::ImageFormat image_format,
                                          std::int64_t target_size) const;
  static std::vector<std::uint8_t> _encode_image(const qorv_support::media::Image& image,
                                                 qorv_support::media::ImageFormat image_format);

 protected:
  std::optional<std::int64_t> scalar_bound(const std::optional<ImageBound>& bound) const override;
  void _validate_bounds() const override;
  Check _initial_check(const AttachmentPtr& item, Loader& loaded) const override;
  void _post_transformation_check(const AttachmentPtr& transformed) const override;
  [[noreturn]] void _raise_violation(const std::string& size, bool violates_max) const override;
  qorv_support::media::Image _load(const AttachmentPtr& item) const override;
  SizeValue _measure(const AttachmentPtr& item, Loader& loaded) const override;
  AttachmentPtr _default_transform(const AttachmentPtr& item, Loader& loaded) const override;

 private:
  // Width and height from the header alone, after the same availability check as _load.
  std::pair<std::int64_t, std::int64_t> probe_size(const AttachmentPtr& item) const;
};

inline void to_json(qorv_core::Json& j, const ImageConstraint& c) {
  j = c.to_json();
}

namespace detail {
const attachment::Attachment& require_attachment(const AttachmentPtr& item,
                                                 std::string_view type_name);
std::span<const std::uint8_t> attachment_bytes(const attachment::Attachment& a);
AttachmentPtr copy_with_data(const attachment::Attachment& a, std::vector<std::uint8_t> data);
}  // namespace detail

}  // namespace qorv_inference::schema::content_policy
