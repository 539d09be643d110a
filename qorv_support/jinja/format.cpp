// Python's two string formatting languages: printf-style "%" and str.format.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "qorv_support/jinja/detail/render_context.hpp"
#include "qorv_support/jinja/unicode.hpp"

namespace qorv_support::jinja::detail {
namespace {

// The parsed form of one conversion, shared by both formatting languages. A zero in align, sign or
// type, and -1 in width or precision, means "not given", which differs from a given 0: a precision
// of 0 asks for no decimals.
struct Spec {
  std::string fill = " ";  // one character, of any script
  char align = 0;  // '<', '>', '^', '='
  char sign = 0;
  bool alternate = false;
  bool zero = false;
  int width = -1;
  int precision = -1;
  char type = 0;
  bool grouping = false;
};

// Widths and precisions come from templates; bound them before anything is built.
void check_spec(RenderContext& r, const Spec& s) {
  // A negative width makes pad return the body unchanged, so only positive widths need the check.
  if (s.width > 0) r.check_string_size(static_cast<std::size_t>(s.width));
  if (s.precision > 1000) throw SecurityError("format precision exceeds the supported range");
}

// Widths count code points, not bytes. A body already as long as the width is returned as it is
// and never cut, so `n` below is at least 1.
std::string pad(std::string body, const Spec& s, char default_align) {
  if (s.width < 0) return body;
  auto len = static_cast<int>(utf8_length(body));
  if (len >= s.width) return body;
  auto n = static_cast<std::size_t>(s.width - len);
  // The caller supplies the default, because it depends on the value's type and on the formatting
  // language.
  char align = s.align ? s.align : default_align;
  const std::string& fill = s.fill;
  auto repeat = [&](std::size_t k) {
    std::string out;
    for (std::size_t i = 0; i < k; ++i) out += fill;
    return out;
  };
  if (align == '<') return body + repeat(n);
  // An odd remainder goes to the right: "ab" in width 5 has n = 3, one fill before and two after.
  if (align == '^') return repeat(n / 2) + body + repeat(n - n / 2);
  if (align == '=') {
    // Puts the fill between the sign and the digits: "-7" in width 4 with fill "0" becomes "-007".
    std::size_t sign_len = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    return body.substr(0, sign_len) + repeat(n) + body.substr(sign_len);
  }
  return repeat(n) + body;
}

// Expects digits only. Works from the right and adds a comma before every digit that follows a
// full group of three, so "1234567" becomes "1,234,567" and "123" gets no leading comma.
std::string group_thousands(const std::string& digits) {
  std::string out;
  int count = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (count && count % 3 == 0) out.insert(out.begin(), ',');
    out.insert(out.begin(), *it);
    ++count;
  }
  return out;
}

// Builds the text of the absolute value first and adds the sign at the end, so grouping never
// meets a sign.
std::string format_number(const Value& v, const Spec& s) {
  char type = s.type;
  std::string body;
  bool negative = false;
  // 'r' is a marker for a float without a type and leads to the shortest Python form; integers are
  // treated as 'd'.
  if (type == 0) type = v.is_float() ? 'r' : 'd';
  if (type == 'd' || type == 'x' || type == 'X' || type == 'o' || type == 'b' || type == 'c') {
    if (v.is_float()) throw TemplateRuntimeError(std::string("Unknown format code '") + type + "' for object of type 'float'");
    std::int64_t i = v.as_int();
    negative = i < 0;
    // The smallest 64-bit integer has no positive counterpart, so 1 is added before negating and
    // again after the cast: -5 gives 4, then 5.
    auto u = negative ? static_cast<std::uint64_t>(-(i + 1)) + 1 : static_cast<std::uint64_t>(i);
    if (type == 'c') {
      std::string out;
      utf8_append(out, static_cast<char32_t>(u));
      return pad(out, s, '<');
    }
    int base = type == 'd' ? 10 : (type == 'o' ? 8 : (type == 'b' ? 2 : 16));
    // The loop below produces no digit for zero.
    if (u == 0) body = "0";
    // Takes the lowest digit first and inserts it at the front: 255 in base 16 gives 'f', then
    // "ff".
    while (u > 0) {
      int d = static_cast<int>(u % static_cast<std::uint64_t>(base));
      body.insert(body.begin(), static_cast<char>(d < 10 ? '0' + d : (type == 'X' ? 'A' : 'a') + d - 10));
      u /= static_cast<std::uint64_t>(base);
    }
    if (s.grouping && type == 'd') body = group_thousands(body);
    if (s.alternate && type != 'd') body = std::string("0") + (type == 'X' ? 'X' : type) + body;
  } else {
    double d = v.as_double();
    // signbit rather than d < 0, so that -0.0 keeps its minus; a NaN never shows one.
    negative = std::signbit(d) && !std::isnan(d);
    double a = std::fabs(d);
    if (type == 'r') {
      body = py_float_repr(a);
    } else if (type == '%') {
      char buf[512];
      std::snprintf(buf, sizeof buf, "%.*f", s.precision < 0 ? 6 : s.precision, a * 100);
      body = std::string(buf) + "%";
    } else if (type == 'f' || type == 'F' || type == 'e' || type == 'E' || type == 'g' || type == 'G' || type == 'n') {
      char fmt[16];
      // Builds a C format such as "%.*f" or "%#.*e". The condition above limits `type` to known
      // letters, so a template cannot bring in any other conversion; 'n' is formatted as 'g'.
      std::snprintf(fmt, sizeof fmt, "%%%s.*%c", s.alternate ? "#" : "", type == 'n' ? 'g' : type);
      char buf[512];
      std::snprintf(buf, sizeof buf, fmt, s.precision < 0 ? 6 : s.precision, a);
      body = buf;
      // Sets the spelling of infinity and NaN here, so it does not depend on what the C library
      // printed.
      if (std::isinf(a)) body = (type == 'F' || type == 'E' || type == 'G') ? "INF" : "inf";
      if (std::isnan(d)) body = (type == 'F' || type == 'E' || type == 'G') ? "NAN" : "nan";
    } else {
      throw TemplateRuntimeError(std::string("Unknown format code '") + type + "' for object of type '" + v.type_name() + "'");
    }
    if (s.grouping) {
      // Finds the end of the leading digits, so only the whole part is grouped: "1234.5" splits at
      // 4 into "1,234" and ".5". For "inf" the position is 0 and the text stays as it is.
      auto dot = body.find_first_not_of("0123456789");
      body = group_thousands(body.substr(0, dot)) + (dot == std::string::npos ? "" : body.substr(dot));
    }
  }
  // A '-' in s.sign asks for the default behavior, so it adds nothing to a number that is not
  // negative.
  std::string sign = negative ? "-" : (s.sign == '+' ? "+" : (s.sign == ' ' ? " " : ""));
  // An explicit alignment wins over the zero flag. Otherwise zeros go after the sign: -42 in width
  // 6 becomes "-00042".
  if (s.zero && !s.align && s.width > 0) {
    Spec z = s;
    z.fill = "0";
    z.align = '=';
    return pad(sign + body, z, '>');
  }
  return pad(sign + body, s, '>');
}

// A format spec of str.format: [[fill]align][sign][#][0][width][,][.precision][type]
Spec parse_spec(std::string_view spec) {
  Spec s;
  std::size_t i = 0;
  auto is_align = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
  std::size_t first_end = 0;
  if (!spec.empty()) utf8_decode(spec, first_end);
  // The second character is tested before the first, so an alignment character can itself be the
  // fill: "<>5" fills with '<' and aligns right. first_end is the byte length of the first code
  // point, which allows a fill of several bytes.
  if (spec.size() > first_end && is_align(spec[first_end])) {
    s.fill = std::string(spec.substr(0, first_end));
    s.align = spec[first_end];
    i = first_end + 1;
  } else if (!spec.empty() && is_align(spec[0])) {
    s.align = spec[0];
    i = 1;
  }
  if (i < spec.size() && (spec[i] == '+' || spec[i] == '-' || spec[i] == ' ')) s.sign = spec[i++];
  if (i < spec.size() && spec[i] == '#') {
    s.alternate = true;
    ++i;
  }
  // Must come before the width is read: "08" is the zero flag and a width of 8.
  if (i < spec.size() && spec[i] == '0') {
    s.zero = true;
    ++i;
  }
  if (i < spec.size() && spec[i] >= '0' && spec[i] <= '9') {
    // Replaces the -1 that means "not given" before the digits are added up.
    s.width = 0;
    while (i < spec.size() && spec[i] >= '0' && spec[i] <= '9') s.width = std::min(s.width * 10 + (spec[i++] - '0'), 1 << 30);
  }
  if (i < spec.size() && spec[i] == ',') {
    s.grouping = true;
    ++i;
  }
  if (i < spec.size() && spec[i] == '.') {
    ++i;
    s.precision = 0;
    while (i < spec.size() && spec[i] >= '0' && spec[i] <= '9') s.precision = std::min(s.precision * 10 + (spec[i++] - '0'), 1 << 30);
  }
  if (i < spec.size()) s.type = spec[i++];
  // Anything after the one type character is an error, as in "5dx".
  if (i != spec.size()) throw TemplateRuntimeError("Invalid format specifier");
  return s;
}

std::string format_value(RenderContext& r, const Value& v, std::string_view spec_text) {
  Spec s = parse_spec(spec_text);
  check_spec(r, s);
  // A bool without a type, or with 's', is formatted as text; with a numeric type such as 'd' it
  // is treated as a number.
  if (v.is_number() && !(v.is_bool() && (s.type == 0 || s.type == 's'))) {
    if (s.type == 's') throw TemplateRuntimeError("Unknown format code 's' for object of type '" + v.type_name() + "'");
    // An empty spec means the plain str() form, without going through format_number.
    if (spec_text.empty()) return py_str(v);
    return format_number(v, s);
  }
  if (s.type != 0 && s.type != 's') {
    throw TemplateRuntimeError(std::string("Unknown format code '") + s.type + "' for object of type '" + v.type_name() + "'");
  }
  std::string text = r.to_str(v);
  if (s.precision >= 0) {
    // The precision counts code points. The offsets translate it into a byte position, so the cut
    // never splits a character.
    auto offsets = utf8_offsets(text);
    if (static_cast<std::size_t>(s.precision) + 1 < offsets.size()) text.resize(offsets[static_cast<std::size_t>(s.precision)]);
  }
  return pad(text, s, '<');
}

// Python's message for a bad %-conversion: the character when printable ASCII, its code
// point, and its index in code points.
std::string unsupported_character(std::string_view format, std::size_t at) {
  std::size_t end = at;
  char32_t cp = utf8_decode(format, end);
  char text[96];
  std::snprintf(text, sizeof text, "unsupported format character '%c' (0x%x) at index %zu",
                cp >= 32 && cp < 127 ? static_cast<char>(cp) : '?', static_cast<unsigned>(cp),
                utf8_length(format.substr(0, at)));
  return text;
}

}  // namespace

std::string percent_format(RenderContext& r, std::string_view format, const Value& args) {
  std::vector<Value> positional;
  const Dict* mapping = nullptr;
  // As in Python: a tuple is the argument list; anything else is the one argument, and a
  // mapping also serves %(key)s (and, like a list, never counts as left unconverted).
  if (args.is_tuple()) positional = args.items();
  else positional.push_back(args);
  if (args.is_dict()) mapping = &args.as_dict();
  const bool mapping_like = args.is_dict() || (args.is_list() && !args.is_tuple());
  std::size_t next_arg = 0;
  // Hands out the arguments in order, for values and for `*` widths and precisions alike.
  auto take = [&]() -> Value {
    if (next_arg >= positional.size()) throw TypeError("not enough arguments for format string");
    return positional[next_arg++];
  };
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= format.size()) throw TemplateRuntimeError("incomplete format");
    Value value;
    bool have_value = false;
    if (format[i] == '(') {
      std::size_t close = format.find(')', i);
      if (close == std::string_view::npos) throw TemplateRuntimeError("incomplete format key");
      std::string key(format.substr(i + 1, close - i - 1));
      if (mapping == nullptr) throw TypeError("format requires a mapping");
      // A keyed value does not go through take(), so next_arg stays where it is. This is why
      // mappings are exempt from the check for leftover arguments at the end.
      const Value* v = mapping->find(key);
      if (v == nullptr) throw TemplateRuntimeError("KeyError: " + py_repr_string(key));
      value = *v;
      have_value = true;
      i = close + 1;
    }
    Spec s;
    // Flags may come in any order and repeat; '+' wins over a space whichever comes first.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') s.align = '<';
      else if (f == '+') s.sign = '+';
      else if (f == ' ') { if (s.sign != '+') s.sign = ' '; }
      else if (f == '#') s.alternate = true;
      else if (f == '0') s.zero = true;
      else break;
    }
    // A `*` takes its number from the arguments before the value itself is taken: "%*d" with (5,
    // 42) reads width 5, then formats 42 in five columns. Without a `*` or a digit the target
    // keeps its value.
    auto read_int = [&](int& target) {
      if (i < format.size() && format[i] == '*') {
        Value w = take();
        if (!w.is_int()) throw TypeError("* wants int");
        // The argument has 64 bits, so it is clamped before being narrowed to int.
        target = static_cast<int>(std::clamp<std::int64_t>(w.as_int(), -(1 << 30), 1 << 30));
        ++i;
        return;
      }
      if (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        target = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') target = std::min(target * 10 + (format[i++] - '0'), 1 << 30);
      }
    };
    read_int(s.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      s.precision = 0;
      read_int(s.precision);
    }
    check_spec(r, s);
    while (i < format.size() && (format[i] == 'l' || format[i] == 'h' || format[i] == 'L')) ++i;
    if (i >= format.size()) throw TemplateRuntimeError("incomplete format");
    char type = format[i];
    // Handled before a value is taken, so "%%" consumes no argument.
    if (type == '%') {
      out += '%';
      continue;
    }
    if (!have_value) value = take();
    if (s.align == '<') s.zero = false;
    switch (type) {
      case 's':
      case 'r':
      case 'a': {
        std::string text = type == 's' ? r.to_str(value) : py_repr(value);
        if (s.precision >= 0) {
          auto offsets = utf8_offsets(text);
          if (static_cast<std::size_t>(s.precision) + 1 < offsets.size()) text.resize(offsets[static_cast<std::size_t>(s.precision)]);
        }
        // Text is aligned right by default here, while str.format aligns it left.
        out += pad(text, s, '>');
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
      case 'c': {
        if (!value.is_number()) {
          throw TypeError(std::string("%") + type + " format: a real number is required, not " + value.type_name());
        }
        // Floats are cut toward zero, 3.9 to 3, because format_number refuses a float for integer
        // types.
        Value iv = value.is_float() ? Value(static_cast<std::int64_t>(value.as_double())) : Value(value.as_int());
        // format_number knows only 'd' for decimal integers.
        s.type = (type == 'i' || type == 'u') ? 'd' : type;
        // Done here because format_number ignores the precision of integers: "%.3d" of -7 pads the
        // digits to "007" and then adds the sign, giving "-007".
        if (s.precision > 0 && s.type == 'd') {
          // %.3d pads digits with zeros
          std::string digits = std::to_string(std::llabs(iv.as_int()));
          while (static_cast<int>(digits.size()) < s.precision) digits.insert(digits.begin(), '0');
          std::string sign = iv.as_int() < 0 ? "-" : (s.sign ? std::string(1, s.sign) : "");
          out += pad(sign + digits, s, '>');
          break;
        }
        out += format_number(iv, s);
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        if (!value.is_number()) throw TypeError("must be real number, not " + value.type_name());
        s.type = type;
        // Converted to double so that an integer argument also takes format_number's
        // floating-point path.
        out += format_number(Value(value.as_double()), s);
        break;
      }
      default:
        throw TemplateRuntimeError(unsupported_character(format, i));
    }
  }
  // "%s" with the tuple (1, 2) stops with next_arg at 1 and fails here, while the list [1, 2] is
  // one argument and is exempt.
  if (!mapping_like && next_arg < positional.size()) {
    throw TypeError("not all arguments converted during string formatting");
  }
  return out;
}

std::string brace_format(RenderContext& r, std::string_view format, const CallArgs& args) {
  std::string out;
  std::size_t auto_index = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // Fields are skipped as a whole further down, so a '}' met here lies outside any field and
    // must be doubled.
    if (c == '}') {
      if (i + 1 < format.size() && format[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      throw TemplateRuntimeError("Single '}' encountered in format string");
    }
    if (c != '{') {
      out += c;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    // Field up to the matching brace (nested braces only inside the format field).
    std::size_t depth = 1;
    std::size_t j = i + 1;
    // For "{0:{1}}" the depth goes 1, 2, 1, 0, so the field ends at the last brace and not at the
    // first closing one.
    for (; j < format.size(); ++j) {
      if (format[j] == '{') ++depth;
      else if (format[j] == '}' && --depth == 0) break;
    }
    if (j >= format.size()) throw TemplateRuntimeError("expected '}' before end of string");
    std::string_view field = format.substr(i + 1, j - i - 1);
    // Moves to the closing brace; the loop's own increment then steps past it.
    i = j;
    std::string_view spec;
    char conversion = 0;
    std::string conversion_text;
    std::size_t colon = field.find(':');
    std::size_t bang = field.find('!');
    std::string_view name_part = field;
    // A '!' counts as a conversion only before the first ':'. In "{:!>5}" it belongs to the spec,
    // as the fill character.
    if (bang != std::string_view::npos && (colon == std::string_view::npos || bang < colon)) {
      if (bang + 1 >= field.size()) throw TemplateRuntimeError("end of string while looking for conversion specifier");
      std::size_t after = bang + 1;
      char32_t cp = utf8_decode(field, after);
      if (after < field.size() && field[after] != ':') throw TemplateRuntimeError("expected ':' after conversion specifier");
      // A character outside ASCII becomes a nonzero value that matches no conversion, so it ends
      // in the error below, where conversion_text still shows it as written.
      conversion = cp < 0x80 ? static_cast<char>(cp) : '\x7f';
      conversion_text = std::string(field.substr(bang + 1, after - bang - 1));
      name_part = field.substr(0, bang);
      if (colon != std::string_view::npos) spec = field.substr(colon + 1);
    } else if (colon != std::string_view::npos) {
      name_part = field.substr(0, colon);
      spec = field.substr(colon + 1);
    }
    std::size_t end_first = name_part.find_first_of(".[");
    std::string_view first = name_part.substr(0, end_first);
    Value v;
    // An empty name takes the next automatic index, digits give an explicit one, and anything else
    // is looked up among the named arguments.
    if (first.empty() || std::all_of(first.begin(), first.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      std::size_t index = first.empty() ? auto_index++ : static_cast<std::size_t>(std::stoul(std::string(first)));
      if (index >= args.positional.size()) {
        throw TemplateRuntimeError("Replacement index " + std::to_string(index) + " out of range for positional args tuple");
      }
      v = args.positional[index];
    } else {
      const Value* named = args.find_named(first);
      if (named == nullptr) throw TemplateRuntimeError("KeyError: " + py_repr_string(first));
      v = *named;
    }
    std::size_t p = end_first;
    // Applies the path from left to right: "{0.a[b]}" takes attribute a of argument 0, then item b
    // of that. Both lookups go through the render context, so the renderer's own lookup rules hold
    // here too.
    while (p != std::string_view::npos && p < name_part.size()) {
      if (name_part[p] == '.') {
        std::size_t e = name_part.find_first_of(".[", p + 1);
        v = r.getattr(v, name_part.substr(p + 1, e == std::string_view::npos ? std::string_view::npos : e - p - 1));
        p = e;
      } else {
        std::size_t e = name_part.find(']', p);
        if (e == std::string_view::npos) throw TemplateRuntimeError("Missing ']' in format string");
        std::string key(name_part.substr(p + 1, e - p - 1));
        // Keys are written without quotes: all digits make an integer key, anything else is the
        // string itself.
        bool numeric = !key.empty() && std::all_of(key.begin(), key.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
        v = r.getitem(v, numeric ? Value(static_cast<std::int64_t>(std::stoll(key))) : Value(key));
        p = e + 1;
      }
    }
    // A conversion turns the value into text, so the spec that follows is applied to a string even
    // if the value was a number.
    if (conversion == 'r' || conversion == 'a') v = Value(py_repr(v));
    else if (conversion == 's') v = Value(r.to_str(v));
    else if (conversion != 0) throw TemplateRuntimeError("Unknown conversion specifier " + conversion_text);
    std::string spec_text(spec);
    // Fields inside the spec are expanded first, with the same arguments: "{0:{1}}" with 7 and 4
    // turns the spec into "4" and gives 7 in four columns. The spec is shorter than the format it
    // came from, so the recursion ends.
    if (spec_text.find('{') != std::string::npos) spec_text = brace_format(r, spec_text, args);
    out += format_value(r, v, spec_text);
  }
  return out;
}

}  // namespace qorv_support::jinja::detail
