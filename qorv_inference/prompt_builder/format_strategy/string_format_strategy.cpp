/*
 * Renders templates by the rules of Python's str.format and finds their placeholders. Rendering
 * first scans the braces for keys, takes a value for each from the call or the defaults, and hands
 * those to a Formatter, which walks the text, reads each field, and applies its conversion and
 * format spec. The scan and the formatter read braces separately: the scan decides which keys must
 * have values, the formatter what is printed. Failures leave as ValueError with the original
 * nested inside.
 */
#include "qorv_inference/prompt_builder/format_strategy/string_format_strategy.hpp"

#include <cstdint>
#include <exception>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"

namespace qorv_inference::prompt_builder::format_strategy {

using qorv_core::Json;

namespace {

class IndexError : public qorv_core::Exception {
 public:
  using Exception::Exception;
  std::string class_name() const override { return "IndexError"; }
};
class AttributeError : public qorv_core::Exception {
 public:
  using Exception::Exception;
  std::string class_name() const override { return "AttributeError"; }
};

// UTF-8 helpers: the formatter counts widths and indexes in code points, as Python does.
std::vector<std::string_view> code_points(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 110 means two bytes, 1110 three, 11110 four.
    // Anything else, such as a stray continuation byte, counts as one character, and a sequence
    // cut off by the end is shortened, so the loop moves on and stays in bounds.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + n > s.size()) n = s.size() - i;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// Expects one piece from code_points, one to four bytes long. Each byte after the first adds six
// bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
std::uint32_t decode(std::string_view cp) {
  auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(cp[i]));
  };
  switch (cp.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// ascii(): repr with every non-ASCII character escaped.
std::string py_ascii(std::string_view text) {
  std::string out;
  const std::string quoted = qorv_core::py_repr(text);
  for (auto cp : code_points(quoted)) {
    std::uint32_t c = decode(cp);
    if (c < 0x80) {
      out += cp;
      continue;
    }
    char buf[16];
    if (c < 0x100)
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
    else if (c < 0x10000)
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
    else
      std::snprintf(buf, sizeof buf, "\\U%08x", c);
    out += buf;
  }
  return out;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// str.__format__ for the standard format mini-language.
std::string format_str(const std::string& value, std::string_view spec) {
  // The spec is read strictly left to right: fill and align, sign, z, #, 0, width, grouping,
  // precision, type. Options a string cannot take are noted and refused after the whole spec has
  // been read, so a malformed spec or unknown type is reported ahead of them.
  if (spec.empty()) return value;
  auto cps = code_points(spec);
  std::size_t i = 0;
  std::string fill = " ";
  bool fill_given = false;
  char align = 0;
  auto is_align = [](std::string_view c) { return c == "<" || c == ">" || c == "^" || c == "="; };
  // The second character is tested first, so an align sign can itself be the fill: "<>5" means
  // fill '<', align '>', width 5.
  if (cps.size() >= 2 && is_align(cps[1])) {
    fill = std::string(cps[0]);
    fill_given = true;
    align = cps[1][0];
    i = 2;
  } else if (!cps.empty() && is_align(cps[0])) {
    align = cps[0][0];
    i = 1;
  }
  bool sign = false, alternate = false, zero = false, z = false;
  if (i < cps.size() && (cps[i] == "+" || cps[i] == "-" || cps[i] == " ")) {
    sign = true;
    ++i;
  }
  if (i < cps.size() && cps[i] == "z") {
    z = true;
    ++i;
  }
  if (i < cps.size() && cps[i] == "#") {
    alternate = true;
    ++i;
  }
  if (i < cps.size() && cps[i] == "0") {
    zero = true;
    ++i;
  }
  auto read_number = [&](std::size_t& pos) -> std::optional<std::int64_t> {
    std::size_t start = pos;
    std::int64_t n = 0;
    while (pos < cps.size() && cps[pos].size() == 1 && cps[pos][0] >= '0' && cps[pos][0] <= '9') {
      // Tested before each multiplication, so n stays below about 1.1e13 and cannot overflow 64
      // bits.
      if (n > (INT64_C(1) << 40))
        throw qorv_core::ValueError("Too many decimal digits in format string");
      n = n * 10 + (cps[pos][0] - '0');
      ++pos;
    }
    // No digits is kept apart from a written 0: ".0" cuts the text to nothing, while "." alone is
    // an error.
    if (pos == start) return std::nullopt;
    return n;
  };
  auto width = read_number(i);
  char grouping = 0;
  if (i < cps.size() && (cps[i] == "," || cps[i] == "_")) {
    grouping = cps[i][0];
    ++i;
  }
  std::optional<std::int64_t> precision;
  if (i < cps.size() && cps[i] == ".") {
    ++i;
    precision = read_number(i);
    if (!precision) throw qorv_core::ValueError("Format specifier missing precision");
  }
  if (i + 1 < cps.size())
    throw qorv_core::ValueError("Invalid format specifier '" + std::string(spec) +
                                "' for object of type 'str'");
  std::string type = i < cps.size() ? std::string(cps[i]) : "";
  if (!type.empty() && type != "s") {
    throw qorv_core::ValueError("Unknown format code '" + type + "' for object of type 'str'");
  }
  if (sign) throw qorv_core::ValueError("Sign not allowed in string format specifier");
  if (z) throw qorv_core::ValueError("Negative zero coercion (z) not allowed in format specifier");
  if (alternate)
    throw qorv_core::ValueError("Alternate form (#) not allowed in string format specifier");
  if (grouping)
    throw qorv_core::ValueError(std::string("Cannot specify '") + grouping + "' with 's'.");
  // A 0 before the width changes the fill but not the alignment, so "05" turns "ab" into "ab000".
  // A fill given explicitly wins.
  if (zero && !fill_given) fill = "0";
  if (align == '=')
    throw qorv_core::ValueError("'=' alignment not allowed in string format specifier");
  if (!align) align = '<';
  auto vcps = code_points(value);
  std::size_t len = vcps.size();
  std::string body;
  // Precision cuts before width pads, and both count code points, so a multi-byte character is not
  // split.
  if (precision && static_cast<std::size_t>(*precision) < len) {
    len = static_cast<std::size_t>(*precision);
    for (std::size_t k = 0; k < len; ++k) body += vcps[k];
  } else {
    body = value;
  }
  if (!width || static_cast<std::size_t>(*width) <= len) return body;
  std::size_t pad = static_cast<std::size_t>(*width) - len;
  // With '^' an odd remainder goes to the right. "hello" with "*^8.3" is cut to "hel", pad is 5
  // and left is 2, giving "**hel***".
  std::size_t left = align == '>' ? pad : align == '^' ? pad / 2 : 0;
  std::string out;
  for (std::size_t k = 0; k < left; ++k) out += fill;
  out += body;
  for (std::size_t k = left; k < pad; ++k) out += fill;
  return out;
}

// One object serves one template: the numbering state runs on across fields and nested specs and
// is not reset. The mapping is held by reference and must outlive the object.
class Formatter {
 public:
  explicit Formatter(const Json& named) : named_(named) {}

  std::string run(std::string_view s, int depth) {
    // Depth starts at 2 and drops by one for each nested spec: {a:{b}} runs at 2 and 1, while
    // {a:{b:{c}}} reaches 0 and fails.
    if (depth <= 0) throw qorv_core::ValueError("Max string recursion exceeded");
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c != '{' && c != '}') {
        std::size_t next = s.find_first_of("{}", i);
        if (next == std::string_view::npos) next = s.size();
        out.append(s.substr(i, next - i));
        i = next;
        continue;
      }
      // Doubled braces must be handled before the single-brace errors: "{{a}}" prints {a} without
      // looking anything up.
      if (i + 1 < s.size() && s[i + 1] == c) {
        out += c;
        i += 2;
        continue;
      }
      if (c == '}') throw qorv_core::ValueError("Single '}' encountered in format string");
      if (i + 1 == s.size()) throw qorv_core::ValueError("Single '{' encountered in format string");
      ++i;
      out += field(s, i, depth);
    }
    return out;
  }

 private:
  // Parses one field from `i` (just behind its opening brace) to behind its closing brace,
  // with the error texts and precedence of Python's own parser, then renders it.
  std::string field(std::string_view s, std::size_t& i, int depth) {
    const std::size_t name_start = i;
    while (true) {
      if (i >= s.size()) throw qorv_core::ValueError("expected '}' before end of string");
      char c = s[i];
      // Inside brackets, braces, '!' and ':' belong to the index, so the scan jumps to ']' and the
      // next turn steps over it. Without a ']' it runs to the end and gives the error above.
      if (c == '[') {
        while (i < s.size() && s[i] != ']') ++i;
        continue;
      }
      if (c == '{') throw qorv_core::ValueError("unexpected '{' in field name");
      if (c == '}' || c == '!' || c == ':') break;
      ++i;
    }
    std::string_view name = s.substr(name_start, i - name_start);
    std::optional<std::string_view> conversion;
    std::string_view spec;
    bool has_spec = false;
    if (s[i] == '!') {
      ++i;
      if (i >= s.size())
        throw qorv_core::ValueError("end of string while looking for conversion specifier");
      // The conversion is one code point, not one byte; four bytes are enough for the longest.
      auto cp = code_points(s.substr(i, 4));
      conversion = cp.front();
      i += cp.front().size();
      if (i >= s.size()) throw qorv_core::ValueError("unmatched '{' in format spec");
      if (s[i] == ':')
        has_spec = true;
      else if (s[i] != '}')
        throw qorv_core::ValueError("expected ':' after conversion specifier");
    } else if (s[i] == ':') {
      has_spec = true;
    }
    if (has_spec) {
      const std::size_t spec_start = ++i;
      // Counts braces to find the matching one: in {a:{w}} the inner pair takes the count to 2 and
      // back to 1, and the last brace brings it to 0.
      int count = 1;
      while (true) {
        if (i >= s.size()) throw qorv_core::ValueError("unmatched '{' in format spec");
        if (s[i] == '{')
          ++count;
        else if (s[i] == '}' && --count == 0)
          break;
        ++i;
      }
      spec = s.substr(spec_start, i - spec_start);
    }
    ++i;  // the closing brace
    // Looked up before the spec is rendered, so a missing field name is reported ahead of a
    // missing key inside the spec.
    std::string value = lookup(name);
    if (conversion) {
      if (*conversion == "s") {
      } else if (*conversion == "r") {
        value = qorv_core::py_repr(value);
      } else if (*conversion == "a") {
        value = py_ascii(value);
      } else {
        throw qorv_core::ValueError("Unknown conversion specifier " + std::string(*conversion));
      }
    }
    // A spec with braces is itself a template: with w = 5, {a:>{w}} first turns its spec into
    // ">5".
    std::string rendered_spec = spec.find_first_of("{}") == std::string_view::npos
                                    ? std::string(spec)
                                    : run(spec, depth - 1);
    return format_str(value, rendered_spec);
  }

  std::string lookup(std::string_view name) {
    std::size_t end = name.find_first_of(".[");
    std::string_view first = name.substr(0, end == std::string_view::npos ? name.size() : end);
    // Values come from the named mapping alone, so an empty or all-digit first part ends in an
    // error: {} and {0} both report index 0.
    if (first.empty() || all_digits(first)) {
      std::string index = first.empty() ? std::to_string(auto_index_++) : std::string(first);
      if (first.empty() && manual_) {
        throw qorv_core::ValueError(
            "cannot switch from manual field specification to automatic field numbering");
      }
      if (!first.empty()) {
        if (auto_index_ > 0)
          throw qorv_core::ValueError(
              "cannot switch from automatic field numbering to manual field specification");
        manual_ = true;
      }
      throw IndexError("Replacement index " + index + " out of range for positional args tuple");
    }
    auto it = named_.find(std::string(first));
    if (it == named_.end()) throw qorv_core::KeyError(qorv_core::py_repr(first));
    // From here on the value is text whatever its JSON type, so attributes are refused and a
    // bracket picks one character: name[1] with "Ann" gives "n".
    std::string value = value_text(*it);
    std::size_t i = first.size();
    while (i < name.size()) {
      if (name[i] == '.') {
        std::size_t next = name.find_first_of(".[", i + 1);
        std::string_view attr =
            name.substr(i + 1, (next == std::string_view::npos ? name.size() : next) - i - 1);
        if (attr.empty()) throw qorv_core::ValueError("Empty attribute in format string");
        throw AttributeError("'str' object has no attribute " + qorv_core::py_repr(attr));
      }
      // '[' index ']'
      std::size_t close = name.find(']', i + 1);
      if (close == std::string_view::npos)
        throw qorv_core::ValueError("Missing ']' in format string");
      std::string_view key = name.substr(i + 1, close - i - 1);
      if (key.empty()) throw qorv_core::ValueError("Empty attribute in format string");
      if (close + 1 < name.size() && name[close + 1] != '.' && name[close + 1] != '[') {
        throw qorv_core::ValueError("Only '.' or '[' may follow ']' in format field specifier");
      }
      if (!all_digits(key))
        throw qorv_core::TypeError("string indices must be integers, not 'str'");
      auto cps = code_points(value);
      // Eighteen digits fit in 64 bits. A longer index is not converted but set to SIZE_MAX, so it
      // fails the range test below.
      std::size_t index = key.size() > 18 ? SIZE_MAX : std::stoull(std::string(key));
      if (index >= cps.size()) throw IndexError("string index out of range");
      value = std::string(cps[index]);
      i = close + 1;
    }
    return value;
  }

  const Json& named_;
  int auto_index_ = 0;
  bool manual_ = false;
};

}  // namespace

namespace detail {

std::string python_str_format(std::string_view format, const Json& named) {
  return Formatter(named).run(format, 2);
}

std::vector<std::string> find_placeholder_keys(std::string_view s) {
  // A closing brace at j ends a placeholder when neither neighbour is a closing brace;
  // next_close[p] is the first such position at or after p (or npos).
  const std::size_t n = s.size();
  // Both tables are filled from the back, which keeps the whole scan linear in the text's length.
  // The extra slot at n serves a text whose last character is an opening brace.
  std::vector<std::size_t> next_close(n + 1, std::string_view::npos);
  for (std::size_t p = n; p-- > 0;) {
    bool ok = s[p] == '}' && (p == 0 || s[p - 1] != '}') && (p + 1 >= n || s[p + 1] != '}');
    next_close[p] = ok ? p : next_close[p + 1];
  }
  std::vector<std::size_t> next_newline(n + 1, n);
  for (std::size_t p = n; p-- > 0;) next_newline[p] = s[p] == '\n' ? p : next_newline[p + 1];
  std::vector<std::string> keys;
  std::size_t i = 0;
  while (i < n) {
    // A doubled opening brace starts no placeholder, so "{{a}}" gives no key. A key is the whole
    // text between the braces: "{a} {b!r}" gives "a" and "b!r".
    bool open = s[i] == '{' && (i == 0 || s[i - 1] != '{') && (i + 1 >= n || s[i + 1] != '{');
    if (open) {
      std::size_t j = next_close[i + 1];
      // A placeholder cannot span a newline. With no newline ahead, next_newline holds n, which is
      // above every valid j.
      if (j != std::string_view::npos && j < next_newline[i + 1]) {
        keys.emplace_back(s.substr(i + 1, j - i - 1));
        i = j + 1;
        continue;
      }
    }
    ++i;
  }
  return keys;
}

}  // namespace detail

KeySet StringFormatStrategy::extract_keys(std::optional<std::string_view> template_text) const {
  if (!template_text) return {};
  auto keys = detail::find_placeholder_keys(*template_text);
  // The set drops repeats, so "{a}{a}" asks for one value.
  return KeySet(keys.begin(), keys.end());
}

std::string StringFormatStrategy::_render_template(std::optional<std::string_view> template_text,
                                                   const TemplateValues& variables_map) const {
  try {
    if (!template_text) throw qorv_core::TypeError("a template text is required, got None");
    // Only the template's own keys reach the renderer.
    Json named = Json::object();
    for (const auto& key : extract_keys(template_text)) {
      // The end() arm merely gives the iterator a value; the test below checks is_object again
      // before using it.
      auto given = variables_map.is_object() ? variables_map.find(key) : variables_map.end();
      if (variables_map.is_object() && given != variables_map.end()) {
        named[key] = *given;
        continue;
      }
      // format has already merged the defaults, so this matters when _render_template is called
      // directly. The base constructor stores an object, so no type test is needed.
      auto fallback = key_defaults().find(key);
      if (fallback == key_defaults().end()) throw qorv_core::KeyError(qorv_core::py_repr(key));
      named[key] = *fallback;
    }
    return detail::python_str_format(*template_text, named);
  } catch (const std::exception& e) {
    std::throw_with_nested(
        qorv_core::ValueError(std::string("Failed to format string template: ") + e.what()));
  }
}

}  // namespace qorv_inference::prompt_builder::format_strategy
