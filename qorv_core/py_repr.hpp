// Python text forms of values, so fixed messages quote values as Python prints them.
//
//   std::string quoted = qorv_core::py_repr("it's");  // "it's" in double quotes
//   std::string flag = qorv_core::py_repr(true);      // True
//   std::string number = qorv_core::py_repr(0.1);     // 0.1
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/json.hpp"

namespace qorv_core {

// repr(str): quotes, escapes and Python's str.isprintable rules.
std::string py_repr(std::string_view text);
inline std::string py_repr(const char* text) {
  return py_repr(std::string_view(text));
}
inline std::string py_repr(const std::string& text) {
  return py_repr(std::string_view(text));
}
// repr(bytes): b'...' with Python's escapes.
std::string py_repr_bytes(std::string_view bytes);
std::string py_repr(std::nullptr_t);
// repr(float): shortest round trip, "1.0", exponent form below 1e-4 and from 1e16.
std::string py_repr(double value);
std::string py_repr_int(std::int64_t value);
std::string py_repr_uint(std::uint64_t value);
std::string py_repr_bool(bool value);

template <typename T>
requires std::same_as<T, bool> std::string py_repr(T value) {
  return py_repr_bool(value);
}
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) std::string py_repr(T value) {
  if constexpr (std::is_signed_v<T>) {
    return py_repr_int(static_cast<std::int64_t>(value));
  } else {
    return py_repr_uint(static_cast<std::uint64_t>(value));
  }
}
inline std::string py_repr(float value) {
  return py_repr(static_cast<double>(value));
}

// repr of the Python value equivalent to `value`: dict, list, str, int, float, bool, None.
std::string py_repr(const Json& value);
// str() of that value: a text as itself, everything else as its repr.
std::string py_str(const Json& value);
// repr of a set of texts, in the given order ("set()" when empty).
std::string py_repr_set(const std::vector<std::string>& items);
// repr of a set holding the items of the array `items`, in their order.
std::string py_repr_set(const Json& items);
// str(float) and str(int) are their repr.
inline std::string py_str(double value) {
  return py_repr(value);
}

}  // namespace qorv_core
