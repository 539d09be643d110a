/*
 * Measures a string in code points rather than bytes and shortens one that exceeds its maximum.
 * Options, given directly or read from a mapping, are checked and copied into the object by the
 * constructor; measuring and cutting then both work from the list of code point offsets. That list
 * has one entry more than there are code points, hence the "- 1" in both places.
 */
#include "qorv_inference/schema/content_policy/text_constraint.hpp"

#include <vector>

#include "qorv_core/code_points.hpp"

namespace qorv_inference::schema::content_policy {

// The header's extern template stops other units from instantiating the base, so without this line
// its out-of-line members would be undefined at link time.
template class BaseConstraint<std::string, std::monostate>;
namespace {

using qorv_core::code_point_starts;

constexpr std::string_view TEXT_TYPE_NAME = "TextConstraint";

}  // namespace

TextConstraint::TextConstraint(const Options& options)
    : unit(options.unit), truncate_side(options.truncate_side) {
  detail::check_positive_field(TEXT_TYPE_NAME, "max_size", options.max_size);
  detail::check_positive_field(TEXT_TYPE_NAME, "min_size", options.min_size);
  max_size = options.max_size;
  min_size = options.min_size;
  on_violation = options.on_violation;
  transform_func = options.transform_func;
  // Takes no arguments and so sees only the members, which is why it follows the assignments.
  // Called from a constructor, it does not reach an override in a class derived from this one.
  _validate_bounds();
}

namespace {
TextConstraintOptions text_options(const qorv_core::Json& j) {
  detail::require_mapping(TEXT_TYPE_NAME, j);
  TextConstraintOptions o;
  o.max_size = detail::read_int_field(TEXT_TYPE_NAME, j, "max_size");
  o.min_size = detail::read_int_field(TEXT_TYPE_NAME, j, "min_size");
  o.on_violation =
      *detail::read_enum_field<OnViolation>(TEXT_TYPE_NAME, j, "on_violation", o.on_violation, false);
  o.unit = *detail::read_enum_field<TextUnit>(TEXT_TYPE_NAME, j, "unit", o.unit, false);
  // Keeps the optional as returned, since this field may be empty; the two enums above are
  // dereferenced at once and must come back with a value. No key is read for transform_func, so it
  // stays unset.
  o.truncate_side =
      detail::read_enum_field<TruncateSide>(TEXT_TYPE_NAME, j, "truncate_side", o.truncate_side, true);
  return o;
}
}  // namespace

TextConstraint::Options TextConstraint::from_mapping(const qorv_core::Json& mapping) {
  return text_options(mapping);
}

qorv_core::Json TextConstraint::to_json() const {
  qorv_core::Json j = qorv_core::Json::object();
  j["max_size"] = max_size;
  j["min_size"] = min_size;
  j["on_violation"] = on_violation;
  j["unit"] = unit;
  j["truncate_side"] = truncate_side;
  return j;
}

SizeValue TextConstraint::_measure(const std::string& item, Loader&) const {
  return static_cast<std::int64_t>(code_point_starts(item).size() - 1);
}

std::string TextConstraint::_default_transform(const std::string& item, Loader&) const {
  // Cutting can only mend a text that is too long, so without a maximum the item comes back
  // unchanged, even when it is below min_size.
  if (!max_size) return item;
  const auto starts = code_point_starts(item);
  const std::size_t count = starts.size() - 1;
  const auto keep = static_cast<std::size_t>(*max_size);
  if (count <= keep) return item;
  // Cuts fall on code point starts, so a multibyte character is never split. For "abcdefgh" with a
  // maximum of 5, count is 8: LEFT keeps from starts[3], "defgh", while the other branch stops
  // before starts[5], "abcde".
  if (truncate_side == TruncateSide::LEFT) return item.substr(starts[count - keep]);
  return item.substr(0, starts[keep]);
}

}  // namespace qorv_inference::schema::content_policy
