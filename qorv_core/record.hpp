// Record helpers: field-ordered JSON conversion for plain structs, with validation
// errors that name the field.
//
//   struct Point { int x = 0; std::optional<int> y; void validate() const {} };
//   QORV_RECORD_JSON(Point, x, y)  // at namespace scope, after the struct
//
//   Point p = qorv_core::record_from_json<Point>(qorv_core::Json{{"x", 1}});
#pragma once

#include <string>
#include <string_view>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/preprocessor.hpp"

namespace qorv_core::detail {

[[noreturn]] void throw_record_not_mapping(std::string_view type_name, const Json& value);
[[noreturn]] void throw_record_field_error(std::string_view type_name, std::string_view field,
                                           std::string_view reason);

template <typename T>
void read_record_field(const Json& j, std::string_view type_name, const char* field, T& out) {
  auto it = j.find(field);
  if (it == j.end()) return;  // absent: the default stands
  try {
    out = it->template get<T>();
  } catch (const Exception& e) {
    throw_record_field_error(type_name, field, e.message());
  } catch (const nlohmann::json::exception& e) {
    throw_record_field_error(type_name, field, e.what());
  }
}

template <typename T>
void validate_record(const T& v) {
  if constexpr (requires { v.validate(); }) v.validate();
}

}  // namespace qorv_core::detail

namespace qorv_core {

template <typename T>
T record_from_json(const Json& j) {
  return j.template get<T>();
}

}  // namespace qorv_core

#define QORV_RECORD_TO_(field) j[#field] = v.field;
#define QORV_RECORD_FROM_(field) ::qorv_core::detail::read_record_field(j, type_name_, #field, v.field);

// Defines to_json / from_json for Type over the named fields, in that order. from_json
// keeps defaults for absent fields, ignores unknown keys and then calls validate().
#define QORV_RECORD_JSON(Type, ...) QORV_RECORD_JSON_BODY_(inline, Type, __VA_ARGS__)

// The same conversions declared in the header and defined in one .cpp (at the record's
// namespace scope): a unit that includes the record then instantiates none of the JSON
// conversions of its fields.
#define QORV_RECORD_JSON_DECLARE(Type)                   \
  void to_json(::qorv_core::Json& j, const Type& v);     \
  void from_json(const ::qorv_core::Json& j, Type& v);
#define QORV_RECORD_JSON_DEFINE(Type, ...) QORV_RECORD_JSON_BODY_(, Type, __VA_ARGS__)

#define QORV_RECORD_JSON_BODY_(linkage, Type, ...)                                     \
  linkage void to_json(::qorv_core::Json& j, const Type& v) {                          \
    j = ::qorv_core::empty_json_object();                                                   \
    QORV_PP_FOR_EACH(QORV_RECORD_TO_, __VA_ARGS__)                                     \
  }                                                                                    \
  linkage void from_json(const ::qorv_core::Json& j, Type& v) {                        \
    constexpr std::string_view type_name_ = #Type;                                     \
    if (!j.is_object()) ::qorv_core::detail::throw_record_not_mapping(type_name_, j);  \
    QORV_PP_FOR_EACH(QORV_RECORD_FROM_, __VA_ARGS__)                                   \
    ::qorv_core::detail::validate_record(v);                                           \
  }
