#include "qorv_core/py_repr.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "qorv_support/json/writer.hpp"

namespace qorv_core {
namespace {

// Python's str.isprintable: everything but the categories Cc, Cf, Cs, Co, Cn, Zl, Zp
// and Zs other than the ASCII space.
bool py_isprintable(UChar32 c) {
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_hex(std::string& out, const char* prefix, unsigned value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, width, value);
  out += buf;
}

}  // namespace

std::string py_repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      // Not UTF-8: Python would hold it as a surrogate escape; show the byte.
      append_hex(out, "\\x", s[start], 2);
      continue;
    }
    if (c == quote || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x80 && c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else if (py_isprintable(c)) {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    } else if (c <= 0xff) {
      append_hex(out, "\\x", static_cast<unsigned>(c), 2);
    } else if (c <= 0xffff) {
      append_hex(out, "\\u", static_cast<unsigned>(c), 4);
    } else {
      append_hex(out, "\\U", static_cast<unsigned>(c), 8);
    }
  }
  out += quote;
  return out;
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

std::string py_repr(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return py_repr_bool(value.get<bool>());
    case Json::value_t::number_integer:
      return py_repr_int(value.get<std::int64_t>());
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
      // bytes: b'...' with Python's escapes.
      const auto& bytes = value.get_binary();
      const bool has_single = std::find(bytes.begin(), bytes.end(), '\'') != bytes.end();
      const bool has_double = std::find(bytes.begin(), bytes.end(), '"') != bytes.end();
      const char quote = (has_single && !has_double) ? '"' : '\'';
      std::string out = "b";
      out += quote;
      for (auto b : bytes) {
        if (b == '\\' || b == quote) {
          out += '\\';
          out += static_cast<char>(b);
        } else if (b == '\t') {
          out += "\\t";
        } else if (b == '\n') {
          out += "\\n";
        } else if (b == '\r') {
          out += "\\r";
        } else if (b >= 0x20 && b < 0x7f) {
          out += static_cast<char>(b);
        } else {
          append_hex(out, "\\x", b, 2);
        }
      }
      return out + quote;
    }
    case Json::value_t::discarded:
      break;
  }
  return "None";
}

std::string py_str(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return py_repr(value);
}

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
