/*
 * Turns JSON values into text in two ways. dumps walks a value with Writer and follows Python's
 * json.dumps in separators, indentation, escapes and float layout; dump_wire walks it with
 * wire_value and keeps to nlohmann's compact form, appending to the caller's string. A subtree can
 * also be held as finished text in a binary value marked by its subtype: prewritten owns the text,
 * prewritten_view holds its address and length. wire_value copies either straight out, while dumps
 * rejects both. identical compares two values strictly, as they are stored.
 */
#include "qorv_support/json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "qorv_support/json/utf8.hpp"

namespace qorv_support::json {
namespace {

// The subtype that marks a prewritten part: no binary format the SDK reads has one this big.
constexpr std::uint64_t PREWRITTEN_SUBTYPE = 0x71776972u;
// A view of a prewritten part: the address and length of its text.
constexpr std::uint64_t PREWRITTEN_VIEW_SUBTYPE = 0x71776973u;

// The bytes of this struct are the whole content of a view, so a binary value counts as one only
// if its size equals sizeof(ViewedText).
struct ViewedText {
  const char* data;
  std::size_t size;
};

// Callers check the size first. The bytes are copied out because a byte container is no ViewedText
// object to point into.
ViewedText viewed_text(const Json::binary_t& bytes) noexcept {
  ViewedText text{};
  std::memcpy(&text, bytes.data(), sizeof text);
  return text;
}

bool has_subtype(const Json& value, std::uint64_t subtype) noexcept {
  // is_binary has to come first: get_binary throws on other types, and a throw out of a noexcept
  // function ends the program.
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == subtype;
}

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += HEX[(unit >> 12) & 0xf];
  out += HEX[(unit >> 8) & 0xf];
  out += HEX[(unit >> 4) & 0xf];
  out += HEX[unit & 0xf];
}

// The escape of a quote, a backslash or a control character, as both writers spell it.
void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default:
      append_u_escape(out, c);
  }
}

using detail::decode_utf8;

// Thrown while writing; containers add their key or index on the way out.
struct Utf8Failure {
  // Offset within the string that failed, not within the output.
  size_t byte;
  std::vector<std::string> path;  // innermost first
  bool in_key = false;
};

// Writes `s` quoted, one code point at a time. The text written so far stays in `out` when it
// throws; dumps and quote drop it with their local string.
void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    const long cp = decode_utf8(s, i);
    // The path starts empty; this function does not know where in the value the string sits.
    if (cp < 0) throw Utf8Failure{start, {}};
    if (cp < 0x20 || cp == '"' || cp == '\\') {
      append_escape(out, static_cast<unsigned char>(cp));
    } else if (!ensure_ascii || cp < 0x7f) {
      out.append(s.substr(start, i - start));
    } else if (cp < 0x10000) {
      append_u_escape(out, static_cast<unsigned>(cp));
    } else {
      const auto v = static_cast<unsigned>(cp - 0x10000);
      append_u_escape(out, 0xd800 | (v >> 10));
      append_u_escape(out, 0xdc00 | (v & 0x3ff));
    }
  }
  out += '"';
}

// State of one dumps call. `opt` is a reference, so the options must outlive the writer; the
// separators are settled by dumps before the first write.
struct Writer {
  const DumpsOptions& opt;
  std::string item_sep;
  std::string key_sep;
  std::string out;

  // Dereferences opt.indent, so callers test that it is set.
  void newline(size_t level) {
    out += '\n';
    for (size_t k = 0; k < level; ++k) out += opt.indent->text;
  }

  void write_float(double d) {
    if (std::isfinite(d)) {
      out += float_repr(d);
      return;
    }
    if (!opt.allow_nan) {
      // Python's two encoders word this differently; the indenting one names the value.
      std::string msg = "Out of range float values are not JSON compliant";
      if (opt.indent) msg += ": " + float_repr(d);
      throw EncodeError(msg);
    }
    out += std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
  }

  // Writes a child and, if a string in it is not UTF-8, adds the child's key or index to the
  // failure. Each enclosing container does the same as the exception passes, which builds the path
  // from the inside out. Other exceptions pass unchanged.
  void write_member(const Json& v, size_t level, const std::string& segment) {
    try {
      write(v, level);
    } catch (Utf8Failure& f) {
      f.path.push_back(segment);
      throw;
    }
  }

  void write(const Json& v, size_t level) {
    switch (v.type()) {
      case Json::value_t::null:
        out += "null";
        return;
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        return;
      case Json::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        return;
      case Json::value_t::number_float:
        write_float(v.get<double>());
        return;
      case Json::value_t::string:
        write_string(out, v.get_ref<const std::string&>(), opt.ensure_ascii);
        return;
      case Json::value_t::array: {
        // Returns before any newline is written, so an empty container stays on one line even with
        // an indent; objects do the same.
        if (v.empty()) {
          out += "[]";
          return;
        }
        out += '[';
        size_t index = 0;
        for (const auto& item : v) {
          if (index) out += item_sep;
          if (opt.indent) newline(level + 1);
          write_member(item, level + 1, std::to_string(index));
          ++index;
        }
        if (opt.indent) newline(level);
        out += ']';
        return;
      }
      case Json::value_t::object: {
        if (v.empty()) {
          out += "{}";
          return;
        }
        // Pointers to the stored keys and values, so that sorting reorders neither the value
        // itself nor copies of its parts. They hold because nothing changes `v` during the write.
        std::vector<std::pair<const std::string*, const Json*>> members;
        members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
        if (opt.sort_keys) {
          // Byte order of UTF-8 is code point order, as Python sorts str.
          std::stable_sort(members.begin(), members.end(),
                           [](const auto& a, const auto& b) { return *a.first < *b.first; });
        }
        out += '{';
        bool first = true;
        for (const auto& [key, value] : members) {
          if (!first) out += item_sep;
          first = false;
          if (opt.indent) newline(level + 1);
          try {
            write_string(out, *key, opt.ensure_ascii);
          } catch (Utf8Failure& f) {
            f.path.push_back(*key);
            // Sets a bad key apart from a bad value under the same key, since both have the same
            // path.
            f.in_key = true;
            throw;
          }
          out += key_sep;
          write_member(*value, level + 1, *key);
        }
        if (opt.indent) newline(level);
        out += '}';
        return;
      }
      case Json::value_t::binary:
        // Holds for prewritten parts too: they can be written only by dump_wire.
        throw EncodeError("Object of type bytes is not JSON serializable");
      case Json::value_t::discarded:
        throw EncodeError("A discarded value is not JSON serializable");
    }
  }
};

// "/a/0/b~1c" as in a JSON pointer.
std::string pointer_text(const Utf8Failure& f) {
  if (f.path.empty()) return "the top level";
  std::string out;
  // The path was collected innermost first, so it is read backwards to start at the root.
  for (auto it = f.path.rbegin(); it != f.path.rend(); ++it) {
    out += '/';
    // A segment may itself be the bad text; show only its ASCII bytes.
    for (char c : *it) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        out += '?';
      } else if (c == '~') {
        // '~' and '/' are escaped as JSON pointers require, so a slash inside a key cannot pass
        // for a level of the path.
        out += "~0";
      } else if (c == '/') {
        out += "~1";
      } else {
        out += c;
      }
    }
  }
  if (f.in_key) out += " (a key)";
  return out;
}

// Bytes a string cannot carry as they are (the quote, the backslash, control characters) and
// the lead bytes of multi-byte UTF-8, which are checked; every other byte is copied in runs.
constexpr std::array<bool, 256> WIRE_SPECIAL = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}();

// Copies runs instead of single characters: `run` is the start of the bytes not yet copied and `i`
// the byte under test. For "a\nb" the newline at 1 flushes "a", writes its escape and sets run to
// 2; the last append adds "b".
void wire_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!WIRE_SPECIAL[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t next = i;
      if (decode_utf8(s, next) < 0) {
        throw EncodeError("Invalid UTF-8 at byte " + std::to_string(i) + " of the string");
      }
      // Multi-byte text is checked but not flushed: `run` stays where it was, so the sequence goes
      // out with its run. DEL is copied as it is, unlike in write_string with ensure_ascii.
      i = next;
      continue;
    }
    out.append(s.data() + run, i - run);
    append_escape(out, c);
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

template <typename Integer>
void wire_integer(std::string& out, Integer n) {
  // The longest 64-bit numbers take 20 characters, the sign included, so to_chars has room and its
  // error code needs no check.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

// Appends `v` to `out` by recursion, object members in stored order. If a string is not UTF-8,
// EncodeError leaves what was already appended in `out`, so the caller must discard or cut it
// back.
void wire_value(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      wire_integer(out, v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      wire_integer(out, v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // JSON has no spelling for NaN and the infinities, and nlohmann's to_chars takes finite
      // numbers only, so the test must come before it.
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      // nlohmann's own float writer, so that the text stays what its dump() gave.
      char buf[64];
      const char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
      out.append(buf, static_cast<std::size_t>(end - buf));
      return;
    }
    case Json::value_t::string:
      wire_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : v.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        wire_value(item, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        wire_string(out, key);
        out += ':';
        wire_value(item, out);
      }
      out += '}';
      return;
    }
    case Json::value_t::binary: {
      const auto& bytes = v.get_binary();
      if (bytes.has_subtype() && bytes.subtype() == PREWRITTEN_SUBTYPE) {
        // The text goes out unquoted and unchecked, so it has to be a complete JSON value already.
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return;
      }
      if (bytes.has_subtype() && bytes.subtype() == PREWRITTEN_VIEW_SUBTYPE &&
          bytes.size() == sizeof(ViewedText)) {
        const ViewedText text = viewed_text(bytes);
        // Reads through the stored address: the source the view was made from must still be alive
        // and unchanged here.
        out.append(text.data, text.size);
        return;
      }
      // Other binary values take the form of nlohmann's dump: bytes 1 and 2 without a subtype give
      // {"bytes":[1,2],"subtype":null}.
      out += "{\"bytes\":[";
      for (std::size_t k = 0; k < bytes.size(); ++k) {
        if (k) out += ',';
        wire_integer(out, static_cast<unsigned>(bytes[k]));
      }
      out += "],\"subtype\":";
      if (bytes.has_subtype()) {
        wire_integer(out, bytes.subtype());
        out += '}';
      } else {
        out += "null}";
      }
      return;
    }
    case Json::value_t::discarded:
      out += "<discarded>";
      return;
  }
}

}  // namespace

void dump_wire(const Json& value, std::string& out) { wire_value(value, out); }

// Copies the text into the value, so `wire_text` need not outlive the call. It is not parsed or
// checked here.
Json prewritten(std::string_view wire_text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(wire_text.data());
  return Json::binary(Json::binary_t::container_type(bytes, bytes + wire_text.size()),
                      PREWRITTEN_SUBTYPE);
}

namespace {

// get_ptr, not get_ref: the checked accessors are calls of their own, on every node.
template <typename T>
const T& as(const Json& v) noexcept {
  // get_ptr gives null for another type, so the caller must have checked the type first.
  return *v.get_ptr<const T*>();
}

bool same_text(const std::string& x, const std::string& y) noexcept {
  return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size()) == 0;
}

}  // namespace

// Stricter than nlohmann's ==: types must match, so a signed 1 and an unsigned 1 differ, and
// objects must have their members in the same order. Recurses once per nesting level and stops at
// the first difference.
bool identical(const Json& a, const Json& b) noexcept {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return as<Json::boolean_t>(a) == as<Json::boolean_t>(b);
    case Json::value_t::number_integer:
      return as<Json::number_integer_t>(a) == as<Json::number_integer_t>(b);
    case Json::value_t::number_unsigned:
      return as<Json::number_unsigned_t>(a) == as<Json::number_unsigned_t>(b);
    case Json::value_t::number_float:
      // Compares the bits: 0.0 and -0.0 differ, while a NaN equals one with the same bits.
      return std::memcmp(&as<Json::number_float_t>(a), &as<Json::number_float_t>(b),
                         sizeof(Json::number_float_t)) == 0;
    case Json::value_t::string:
      return same_text(as<Json::string_t>(a), as<Json::string_t>(b));
    case Json::value_t::array: {
      const auto& x = as<Json::array_t>(a);
      const auto& y = as<Json::array_t>(b);
      // The equal sizes also keep the second container in range below, where the loop tests only
      // the first.
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!identical(x[i], y[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      const auto& x = as<Json::object_t>(a);
      const auto& y = as<Json::object_t>(b);
      if (x.size() != y.size()) return false;
      auto j = y.begin();
      for (auto i = x.begin(); i != x.end(); ++i, ++j) {
        if (!same_text(i->first, j->first) || !identical(i->second, j->second)) return false;
      }
      return true;
    }
    case Json::value_t::binary:
      // Compares bytes and subtype. For views these bytes are address and length, so views of
      // equal texts at different addresses differ, and so do a view and its source.
      return as<Json::binary_t>(a) == as<Json::binary_t>(b);
    case Json::value_t::discarded:
      return false;
  }
  return false;
}

// True for an owned text and for a view, the two forms wire_value copies out directly.
bool is_prewritten(const Json& value) noexcept {
  return has_subtype(value, PREWRITTEN_SUBTYPE) ||
         (has_subtype(value, PREWRITTEN_VIEW_SUBTYPE) &&
          value.get_binary().size() == sizeof(ViewedText));
}

// Length of the text that dump_wire would copy, for a view that of the text it refers to. 0 means
// an empty text or a value that is not prewritten; is_prewritten tells them apart.
std::size_t prewritten_size(const Json& value) noexcept {
  if (has_subtype(value, PREWRITTEN_SUBTYPE)) return value.get_binary().size();
  if (has_subtype(value, PREWRITTEN_VIEW_SUBTYPE) &&
      value.get_binary().size() == sizeof(ViewedText)) {
    return viewed_text(value.get_binary()).size;
  }
  return 0;
}

// Makes a value that refers to the text in `source` without copying it. The source must outlive
// the view and every copy of it, since copies carry the same address. Given a view, it returns a
// copy of that, so views never refer to other views.
Json prewritten_view(const Json& source) {
  if (has_subtype(source, PREWRITTEN_VIEW_SUBTYPE) && is_prewritten(source)) return source;
  if (!has_subtype(source, PREWRITTEN_SUBTYPE)) {
    throw std::invalid_argument("prewritten_view: the value is not prewritten");
  }
  const Json::binary_t& bytes = source.get_binary();
  const ViewedText text{reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  Json::binary_t::container_type view(sizeof text);
  std::memcpy(view.data(), &text, sizeof text);
  return Json::binary(std::move(view), PREWRITTEN_VIEW_SUBTYPE);
}

std::string dumps(const Json& value, const DumpsOptions& options) {
  // As in Python, an indent drops the space after the comma, which would otherwise trail at each
  // line end.
  Writer w{options, options.indent ? "," : ", ", ": ", {}};
  // Given separators replace both defaults, with an indent as well.
  if (options.separators) {
    w.item_sep = options.separators->first;
    w.key_sep = options.separators->second;
  }
  try {
    w.write(value, 0);
  } catch (const Utf8Failure& f) {
    // Utf8Failure stays inside this file; here it becomes an EncodeError with the collected path.
    throw EncodeError("Invalid UTF-8 at byte " + std::to_string(f.byte) + " of the string at " +
                      pointer_text(f));
  }
  // A member of a local is not moved on return by itself; without std::move the whole text would
  // be copied.
  return std::move(w.out);
}

std::string dumps_compact(const Json& value) {
  return dumps(value, {.ensure_ascii = false, .separators = std::pair{",", ":"}});
}

std::string quote(std::string_view text, bool ensure_ascii) {
  std::string out;
  try {
    write_string(out, text, ensure_ascii);
  } catch (const Utf8Failure& f) {
    throw EncodeError("Invalid UTF-8 at byte " + std::to_string(f.byte) + " of the string");
  }
  return out;
}

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Shortest round-trip digits, then Python's layout: exponent form below 1e-4 and
  // from 1e16, otherwise positional with at least one digit after the point.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const bool negative = sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const auto exp_text = sci.substr(e_pos + 1);
  // from_chars takes a leading '-' but not a '+', so the plus is stepped over.
  std::from_chars(exp_text.data() + (exp_text[0] == '+' ? 1 : 0), exp_text.data() + exp_text.size(),
                  exponent);
  std::string out = negative ? "-" : "";
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    char ebuf[16];
    // At least two exponent digits, as Python prints them: 1e-05 and 1e+16, but 1e+100.
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += ebuf;
  } else if (exponent < 0) {
    out += "0.";
    // 1.5e-04 has exponent -4: three zeros, then "15", give 0.00015.
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    // Digits before the point: exponent 2 gives three. 100.0 has the single digit "1" and is
    // filled with two zeros; "12325" is cut into 123 and 25.
    const auto int_len = static_cast<size_t>(exponent + 1);
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  }
  return out;
}

}  // namespace qorv_support::json
