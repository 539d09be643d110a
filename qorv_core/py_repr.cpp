/*
 * Builds the text Python's repr or str would give for strings, numbers and JSON values. The Json
 * overload switches on the stored type, hands scalars to the small functions above it and calls
 * itself for the items of arrays and objects. Quoting and float formatting are left to
 * qorv_support::json.
 */
#include "qorv_core/py_repr.hpp"

#include "qorv_support/json/py_repr.hpp"
#include "qorv_support/json/writer.hpp"

namespace qorv_core {

std::string py_repr(std::string_view text) {
  return qorv_support::json::str_repr(text);
}

std::string py_repr_bytes(std::string_view bytes) {
  return qorv_support::json::bytes_repr(bytes);
}

std::string py_repr(std::nullptr_t) {
  return "None";
}
std::string py_repr_bool(bool value) {
  return value ? "True" : "False";
}
std::string py_repr_int(std::int64_t value) {
  return std::to_string(value);
}
std::string py_repr_uint(std::uint64_t value) {
  return std::to_string(value);
}

std::string py_repr(double value) {
  return qorv_support::json::float_repr(value);
}

// Recurses once per nesting level, so stack use grows with depth. {"a": [1, null]} gives {'a': [1,
// None]}.
std::string py_repr(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return py_repr_bool(value.get<bool>());
    case Json::value_t::number_integer:
      return py_repr_int(value.get<std::int64_t>());
    // Kept apart from the signed case: 18446744073709551615 does not fit in int64_t.
    case Json::value_t::number_unsigned:
      return py_repr_uint(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return py_repr(value.get<double>());
    case Json::value_t::string:
      return py_repr(std::string_view(value.get_ref<const std::string&>()));
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        out += py_repr(item);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += py_repr(std::string_view(k));
        out += ": ";
        out += py_repr(v);
      }
      return out + "}";
    }
    case Json::value_t::binary: {
      const auto& bytes = value.get_binary();
      return py_repr_bytes(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    // The marker nlohmann's parser returns for bad input when exceptions are off; it prints like
    // null.
    case Json::value_t::discarded:
      break;
  }
  return "None";
}

// Only a top-level string loses its quotes: "a" gives a, but ["a"] gives ['a'], as items go
// through py_repr.
std::string py_str(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return py_repr(value);
}

// The early return is needed because {} is Python's empty dict. Repeated items are not removed:
// [1, 1] gives {1, 1}.
std::string py_repr_set(const Json& items) {
  if (items.empty()) return "set()";
  std::string out = "{";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += py_repr(item);
  }
  return out + "}";
}

std::string py_repr_set(const std::vector<std::string>& items) {
  if (items.empty()) return "set()";
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += py_repr(std::string_view(items[i]));
  }
  return out + "}";
}

}  // namespace qorv_core
