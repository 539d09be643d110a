/*
 * Holds the non-template helpers behind the constraint classes: turning measured sizes and bounds
 * into text or numbers, and checking fields read from JSON. The readers report a bad value through
 * throw_field_error, so messages share one form that names the type and the field. Missing values
 * travel as empty optionals, and whether one is acceptable is left to the caller.
 */
#include "qorv_inference/schema/content_policy/constraint.hpp"

#include <cstdint>

namespace qorv_inference::schema::content_policy::detail {

const qorv_core::Logger& constraint_logger() {
  // A function-local static is built on first use, and its initialisation is thread-safe.
  static const qorv_core::Logger logger =
      qorv_core::LoggerManager().get_logger("qorv_inference.schema.content_policy.constraint");
  return logger;
}

std::string size_text(const SizeValue& size) {
  if (const auto* whole = std::get_if<std::int64_t>(&size)) return std::to_string(*whole);
  return qorv_core::py_repr(std::get<double>(size));
}

// Bounds are compared as doubles, which represent whole numbers exactly up to 2^53.
double size_number(const SizeValue& size) {
  if (const auto* whole = std::get_if<std::int64_t>(&size)) return static_cast<double>(*whole);
  return std::get<double>(size);
}

std::string bound_text(const std::optional<std::int64_t>& bound) {
  return bound ? std::to_string(*bound) : "None";
}

void check_positive_field(std::string_view type_name, std::string_view field,
                          const std::optional<std::int64_t>& value) {
  // An absent bound passes; 0 and negative values raise.
  if (value && *value < 1) {
    throw_field_error(
        type_name, field,
        "Input should be greater than or equal to 1, got " + std::to_string(*value) + ".");
  }
}

}  // namespace qorv_inference::schema::content_policy::detail

namespace qorv_inference::schema::content_policy::detail {

void throw_field_error(std::string_view type_name, std::string_view field,
                       std::string_view reason) {
  throw qorv_core::ValueError("Invalid field '" + std::string(field) + "' of " +
                              std::string(type_name) + ": " + std::string(reason));
}

void require_mapping(std::string_view type_name, const qorv_core::Json& j) {
  if (!j.is_object()) {
    throw qorv_core::ValueError(std::string(type_name) + " must be built from a mapping, got " +
                                qorv_core::py_repr(j) + ".");
  }
}

std::optional<std::int64_t> read_int_field(std::string_view type_name, const qorv_core::Json& j,
                                           const char* field) {
  auto it = j.find(field);
  // A missing key and an explicit null both mean that no bound was given.
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer() || it->is_boolean()) {
    throw_field_error(type_name, field,
                      "Input should be a valid integer, got " + qorv_core::py_repr(*it) + ".");
  }
  // Must precede the signed read below, which could not represent an unsigned value above
  // INT64_MAX.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) {
    throw_field_error(type_name, field, "Input is too large, got " + it->dump() + ".");
  }
  return it->get<std::int64_t>();
}

}  // namespace qorv_inference::schema::content_policy::detail
