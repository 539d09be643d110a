// Size constraints on one content item: the raise-or-transform policy shared by the text,
// image and audio constraints.
//
//   #include "qorv_inference/schema/content_policy/text_constraint.hpp"
//   namespace content_policy = qorv_inference::schema::content_policy;
//   content_policy::TextConstraint limit(
//       {.max_size = 100, .truncate_side = qorv_inference::schema::TruncateSide::LEFT});
//   std::string shorter = limit.enforce(long_text);   // cut to its last 100 characters
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_core/string_enum.hpp"

namespace qorv_inference::schema::content_policy {

// What a constraint does with an item that violates it.
QORV_STRING_ENUM(OnViolation, TRANSFORM, "transform", RAISE, "raise");

// A measured size: a whole number (characters, bytes) or a real one (seconds).
using SizeValue = std::variant<std::int64_t, double>;

namespace detail {

const qorv_core::Logger& constraint_logger();
std::string size_text(const SizeValue& size);
double size_number(const SizeValue& size);
// A bound in messages: its decimal form, or None when absent.
std::string bound_text(const std::optional<std::int64_t>& bound);
// Field checks of the record form, with the record's field-error messages.
void check_positive_field(std::string_view type_name, std::string_view field,
                          const std::optional<std::int64_t>& value);

// Readers of the record's mapping form; a wrong kind fails with the record's field error.
void require_mapping(std::string_view type_name, const qorv_core::Json& j);
std::optional<std::int64_t> read_int_field(std::string_view type_name, const qorv_core::Json& j,
                                           const char* field);
[[noreturn]] void throw_field_error(std::string_view type_name, std::string_view field,
                                    std::string_view reason);

template <typename E>
std::optional<E> read_enum_field(std::string_view type_name, const qorv_core::Json& j,
                                 const char* field, std::optional<E> fallback, bool nullable) {
  auto it = j.find(field);
  if (it == j.end()) return fallback;
  if (it->is_null()) {
    if (nullable) return std::nullopt;
    throw_field_error(type_name, field, "Input should be a valid enumeration member, got None.");
  }
  try {
    return qorv_core::enum_from_json<E>(*it);
  } catch (const qorv_core::Exception& e) {
    throw_field_error(type_name, field, e.message());
  }
}

}  // namespace detail

// Memoises a zero-argument loader: the first successful get() runs it, later ones reuse
// its result. A loader that throws is tried again at the next get().
template <typename T>
class _LazyLoad {
 public:
  explicit _LazyLoad(std::function<T()> loader) : _loader(std::move(loader)) {}

  const T& get() {
    if (!_is_loaded) {
      _value.emplace(_loader());
      _is_loaded = true;
    }
    return *_value;
  }

 private:
  std::function<T()> _loader;
  std::optional<T> _value;
  bool _is_loaded = false;
};

// The abstract constraint over items of type Item whose decoded form is Loaded, with
// bounds of type Bound (a whole number, or for images a number or a width/height pair).
// enforce() reaches every step through the object, so a subclass may replace any of them.
template <typename Item, typename Loaded, typename Bound = std::int64_t>
class BaseConstraint {
 public:
  using ItemType = Item;
  using LoadedType = Loaded;
  using Loader = _LazyLoad<Loaded>;
  using TransformFunc = std::function<Item(const Item&)>;

  std::optional<Bound> max_size;
  std::optional<Bound> min_size;
  OnViolation on_violation = OnViolation::TRANSFORM;
  // Replaces the built-in transform when set; not part of the record's mapping form.
  TransformFunc transform_func;

  virtual ~BaseConstraint() = default;

  // The class name written into messages ("TextConstraint").
  virtual std::string class_name() const = 0;
  // The unit's value ("chars", "pixels", "seconds", "bytes").
  virtual std::string unit_value() const = 0;

  // The item itself when it fits; otherwise raises, or returns the transformed item once
  // its size has been checked again.
  Item enforce(const Item& item) const {
    Loader loaded([this, &item] { return _load(item); });
    auto [violates_max, violates_min, size] = _initial_check(item, loaded);
    if (!violates_max && !violates_min) return item;
    if (on_violation == OnViolation::RAISE) _raise_violation(size, violates_max);
    detail::constraint_logger().info("Content size " + size + " violates " + class_name() +
                                     " constraint (max_size=" + bound_repr(max_size) +
                                     ", min_size=" + bound_repr(min_size) +
                                     ", unit=" + unit_value() + "); transforming.");
    Item transformed = transform_func ? transform_func(item) : _default_transform(item, loaded);
    _post_transformation_check(transformed);
    return transformed;
  }

  // The text form of a bound in messages.
  virtual std::string bound_repr(const std::optional<Bound>& bound) const = 0;

  static void _validate_axis_bounds(const std::optional<std::int64_t>& min_bound,
                                    const std::optional<std::int64_t>& max_bound,
                                    std::string_view axis_name = {}) {
    if (!min_bound || !max_bound || *min_bound <= *max_bound) return;
    const std::string suffix = axis_name.empty() ? "" : " " + std::string(axis_name);
    throw qorv_core::ValueError("min_size" + suffix + " (" + std::to_string(*min_bound) +
                                ") cannot be greater than max_size" + suffix + " (" +
                                std::to_string(*max_bound) + ").");
  }

  struct Check {
    bool violates_max = false;
    bool violates_min = false;
    std::string size;
  };

 protected:
  BaseConstraint() = default;
  BaseConstraint(const BaseConstraint&) = default;
  BaseConstraint& operator=(const BaseConstraint&) = default;
  BaseConstraint(BaseConstraint&&) = default;
  BaseConstraint& operator=(BaseConstraint&&) = default;

  // The single-number view of a bound that the base's checks compare with.
  virtual std::optional<std::int64_t> scalar_bound(const std::optional<Bound>& bound) const = 0;

  // Construction-time check; concrete constructors call it after reading the fields.
  virtual void _validate_bounds() const {
    if (!max_size && !min_size)
      throw qorv_core::ValueError("At least one of `max_size` or `min_size` must be set.");
    _validate_axis_bounds(scalar_bound(min_size), scalar_bound(max_size));
  }

  virtual Check _initial_check(const Item& item, Loader& loaded) const {
    const SizeValue size = _measure(item, loaded);
    auto [violates_max, violates_min] = _check_bounds(detail::size_number(size));
    return {violates_max, violates_min, detail::size_text(size)};
  }

  virtual void _post_transformation_check(const Item& transformed) const {
    Loader loaded([this, &transformed] { return _load(transformed); });
    const SizeValue size = _measure(transformed, loaded);
    auto [violates_max, violates_min] = _check_bounds(detail::size_number(size));
    if (violates_max || violates_min) {
      throw qorv_core::ValueError("Size is now " + detail::size_text(size) + " (" + unit_value() +
                                  "), still outside [min_size=" + bound_repr(min_size) +
                                  ", max_size=" + bound_repr(max_size) + "].");
    }
  }

  std::pair<bool, bool> _check_bounds(double size) const {
    const auto max = scalar_bound(max_size);
    const auto min = scalar_bound(min_size);
    return {max && size > static_cast<double>(*max), min && size < static_cast<double>(*min)};
  }

  [[noreturn]] virtual void _raise_violation(const std::string& size, bool violates_max) const {
    const char* name = violates_max ? "max_size" : "min_size";
    const std::string value = bound_repr(violates_max ? max_size : min_size);
    throw qorv_core::ValueError("Content violates " + class_name() + " constraint: " + name + "=" +
                                value + " (" + unit_value() + "), actual size=" + size + ".");
  }

  virtual Loaded _load(const Item&) const { throw qorv_core::NotImplementedError(""); }
  virtual SizeValue _measure(const Item& item, Loader& loaded) const = 0;
  virtual Item _default_transform(const Item& item, Loader& loaded) const = 0;
};

}  // namespace qorv_inference::schema::content_policy
