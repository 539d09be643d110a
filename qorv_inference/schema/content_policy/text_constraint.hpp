// TextConstraint: bounds a text's length in characters (code points) and by default cuts a
// text that is too long at one end.
//
//   namespace content_policy = qorv_inference::schema::content_policy;
//   content_policy::TextConstraint limit(
//       {.max_size = 5, .truncate_side = qorv_inference::schema::TruncateSide::LEFT});
//   limit.enforce("abcdefgh");   // "defgh"
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "qorv_core/json.hpp"
#include "qorv_inference/schema/content_policy/constraint.hpp"
#include "qorv_inference/schema/enums.hpp"

namespace qorv_inference::schema::content_policy {

QORV_STRING_ENUM(TextUnit, CHARS, "chars");

using TextBase = BaseConstraint<std::string, std::monostate>;
// Built once, in text_constraint.cpp.
extern template class BaseConstraint<std::string, std::monostate>;

struct TextConstraintOptions {
  std::optional<std::int64_t> max_size{};
  std::optional<std::int64_t> min_size{};
  OnViolation on_violation = OnViolation::TRANSFORM;
  TextBase::TransformFunc transform_func{};
  TextUnit unit = TextUnit::CHARS;
  std::optional<TruncateSide> truncate_side = TruncateSide::RIGHT;
};

class TextConstraint : public TextBase {
 public:
  using Options = TextConstraintOptions;

  TextUnit unit = TextUnit::CHARS;
  std::optional<TruncateSide> truncate_side = TruncateSide::RIGHT;

  // Validates: bounds of at least 1, one bound at least, min_size <= max_size.
  explicit TextConstraint(const Options& options);
  // From the mapping form ("max_size", "min_size", "on_violation", "unit", "truncate_side").
  // (A template, so a braced list always means the options.)
  template <typename J>
  requires std::same_as<J, qorv_core::Json>
  explicit TextConstraint(const J& mapping) : TextConstraint(from_mapping(mapping)) {}

  static Options from_mapping(const qorv_core::Json& mapping);

  std::string class_name() const override { return "TextConstraint"; }
  std::string unit_value() const override { return to_string(unit); }
  std::string bound_repr(const std::optional<std::int64_t>& bound) const override {
    return detail::bound_text(bound);
  }

  // The mapping form, without transform_func.
  qorv_core::Json to_json() const;

 protected:
  std::optional<std::int64_t> scalar_bound(
      const std::optional<std::int64_t>& bound) const override {
    return bound;
  }
  SizeValue _measure(const std::string& item, Loader& loaded) const override;
  std::string _default_transform(const std::string& item, Loader& loaded) const override;
};

inline void to_json(qorv_core::Json& j, const TextConstraint& c) {
  j = c.to_json();
}

}  // namespace qorv_inference::schema::content_policy
