// Filters, tests, globals and the methods of texts, lists and mappings.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <unordered_set>

#include <unicode/uchar.h>

#include "qorv_support/jinja/detail/render_context.hpp"
#include "qorv_support/jinja/unicode.hpp"

namespace qorv_support::jinja::detail {
namespace {

using Args = CallArgs;

// The cast is unchecked, so a Context that reaches these functions and is passed here has to be a
// RenderContext.
RenderContext& R(Context& c) { return static_cast<RenderContext&>(c); }

// The fallback stands in for a missing argument only; a none that was passed is turned into text
// like other values.
std::string str_arg(Context& c, const Value* v, std::string fallback = {}) { return v ? c.to_str(*v) : fallback; }

// None counts as missing here, unlike in `str_arg`. Booleans are accepted as integers, while a
// float or a text raises TypeError; `what` only completes the message.
std::int64_t int_arg(const Value* v, std::int64_t fallback, std::string_view what) {
  if (v == nullptr || v->is_none()) return fallback;
  if (v->is_int() || v->is_bool()) return v->as_int();
  throw TypeError("'" + v->type_name() + "' object cannot be interpreted as an integer (" + std::string(what) + ")");
}

bool bool_arg(Context& c, const Value* v, bool fallback) { return v ? c.truthy(*v) : fallback; }

Value list_value(std::vector<Value> v) { return Value::make_list(std::move(v)); }

// Text filters keep a markup-safe input safe, as the markup type's own methods do.
Value like_input(const Value& in, std::string text) {
  return in.is_safe() ? Value::make_markup(std::move(text)) : Value(std::move(text));
}

// Filters without parameters still refuse arguments, as Python functions do.
void no_args(const Args& a, const char* name) {
  // The reported count is one higher than the arguments given, because the filtered value is the
  // first argument from Python's point of view: `x|upper(1)` reports 2.
  if (!a.positional.empty()) {
    throw TypeError(std::string(name) + "() takes 1 positional argument but " + std::to_string(a.positional.size() + 1) +
                    " were given");
  }
  if (!a.named.empty()) throw TypeError(std::string(name) + "() got an unexpected keyword argument '" + a.named[0].first + "'");
}

// The attribute getter of filters: "a.b.0" walks items and attributes.
Value get_path(Context& c, const Value& item, const Value& attribute) {
  // An integer is used directly as an index or key. `f_dictsort` relies on this to pick the first
  // or second half of its pairs.
  if (attribute.is_int()) return c.getitem(item, attribute);
  std::string path = c.to_str(attribute);
  Value v = item;
  std::size_t pos = 0;
  while (true) {
    std::size_t dot = path.find('.', pos);
    std::string part = path.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    // A part made of digits becomes an integer, others stay text: "tags.0.name" looks up "tags",
    // then item 0, then "name". Each lookup starts from the result of the one before.
    bool numeric = !part.empty() && std::all_of(part.begin(), part.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    v = c.getitem(v, numeric ? Value(static_cast<std::int64_t>(std::stoll(part))) : Value(part));
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return v;
}

// Only texts are folded. Other values pass unchanged, so keys of mixed types reach the comparison
// as they are.
Value lowered(const Value& v, bool case_sensitive) {
  if (!case_sensitive && v.is_string()) return Value(py_lower(v.as_string()));
  return v;
}

// `b` marks the start of a line break and `i` the byte after it, so `keepends` only chooses where
// the line is cut. A CR followed by LF is one break, and a break at the very end adds no empty
// line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  std::vector<std::string> out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t b = i;
    char32_t cp = utf8_decode(s, i);
    bool brk = cp == '\n' || cp == '\r' || cp == 0x0b || cp == 0x0c || cp == 0x1c || cp == 0x1d || cp == 0x1e ||
               cp == 0x85 || cp == 0x2028 || cp == 0x2029;
    if (!brk) continue;
    if (cp == '\r' && i < s.size() && s[i] == '\n') ++i;
    out.emplace_back(s.substr(start, (keepends ? i : b) - start));
    start = i;
  }
  if (start < s.size()) out.emplace_back(s.substr(start));
  return out;
}

// Searches work on bytes, templates count characters: in "éa" the "a" is at byte 2 but at index 1.
std::size_t cp_index(const std::string& s, std::size_t byte_pos) { return utf8_length(std::string_view(s).substr(0, byte_pos)); }

// Places after the point are rounded through decimal text, which works on the exact binary value:
// 2.675 to two places gives 2.67, as the stored number lies just below the half. Negative digits
// scale down, round and scale up: 25 with -1 becomes 2.5, then 2 by half-to-even, then 20.
// Infinity and NaN come back unchanged.
double py_round(double x, std::int64_t ndigits) {
  if (!std::isfinite(x)) return x;
  if (ndigits >= 0) {
    if (ndigits > 300) return x;
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(ndigits), x);
    return std::strtod(buf, nullptr);
  }
  double p = std::pow(10.0, static_cast<double>(-ndigits));
  double y = x / p;
  double r = std::nearbyint(y);
  return r * p;
}

// Adds with the template's own `+`, so its type rules and errors apply to each item. An empty
// sequence gives `start` itself.
Value do_sum(Context& c, const Value& seq, const Value* attribute, Value start) {
  Value total = std::move(start);
  for (const auto& item : c.iterate(seq)) {
    Value v = attribute ? get_path(c, item, *attribute) : item;
    total = py_binary(R(c), BinOp::add, total, v);
  }
  return total;
}

Value min_max(Context& c, std::vector<Value> items, bool want_max, bool case_sensitive, const Value* attribute,
              const char* empty_message) {
  // An empty input is no error at this point: the undefined value carries the message. The Python
  // built-ins `min` and `max` deal with empty input before they call this.
  if (items.empty()) return Value::make_undefined(UndefinedInfo{"", "", empty_message, false});
  std::size_t best = 0;
  auto key = [&](const Value& v) { return lowered(attribute ? get_path(c, v, *attribute) : v, case_sensitive); };
  Value best_key = key(items[0]);
  for (std::size_t i = 1; i < items.size(); ++i) {
    Value k = key(items[i]);
    // Only a strictly better key replaces the current best, so the first of several equal items
    // wins. The key is used for comparing alone; the item itself is returned.
    if (want_max ? py_less(best_key, k) : py_less(k, best_key)) {
      best = i;
      best_key = k;
    }
  }
  return items[best];
}

// A sort compares about n log n times, and each comparison costs about two item visits.
void charge_sort(Context& c, std::size_t n) {
  // For 1000 items the bit width is 10, so 2 * 1000 * 10 = 20000 units are charged.
  R(c).charge(2 * n * static_cast<std::size_t>(std::bit_width(n)));
}

std::vector<Value> sorted(Context& c, std::vector<Value> items, bool reverse, bool case_sensitive, const Value* attribute) {
  // The charge comes before the keys are computed and compared, so that an exhausted budget can
  // stop the sort before it starts.
  charge_sort(c, items.size());
  std::vector<std::pair<Value, Value>> keyed;
  keyed.reserve(items.size());
  // Keys are computed once per item, not once per comparison; an attribute path would otherwise be
  // walked again and again.
  for (auto& v : items) keyed.emplace_back(lowered(attribute ? get_path(c, v, *attribute) : v, case_sensitive), v);
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    // Reversing swaps the operands instead of turning the result round. Items with equal keys
    // therefore keep their input order in both directions, as in Python.
    return reverse ? py_less(b.first, a.first) : py_less(a.first, b.first);
  });
  std::vector<Value> out;
  out.reserve(keyed.size());
  for (auto& [k, v] : keyed) out.push_back(std::move(v));
  return out;
}

// Texts are measured in characters, not bytes. An undefined value goes through `iterate`, so
// asking for its length is treated like looping over it.
std::size_t py_len(Context& c, const Value& v) {
  switch (v.type()) {
    case Value::Type::string: return utf8_length(v.as_string());
    case Value::Type::list: return v.items().size();
    case Value::Type::dict: return v.as_dict().size();
    case Value::Type::undefined: return c.iterate(v).size();
    default: throw TypeError("object of type '" + v.type_name() + "' has no len()");
  }
}

// Python's int() and float() read the decimal digits of every script and any white space:
// both become ASCII before the number is parsed.
std::string ascii_number(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t begin = pos;
    char32_t cp = utf8_decode(text, pos);
    // ASCII passes through, including letters and signs. A digit of another script is replaced by
    // its value, so "٣٤" becomes "34". Other characters are copied whole, which makes the number
    // parsers reject the text later.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER) {
      out += static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(cp)));
    } else if (py_isspace(cp)) {
      out += ' ';
    } else {
      out.append(text.substr(begin, pos - begin));
    }
  }
  return out;
}

std::optional<std::int64_t> parse_int(std::string_view text, int base) {
  std::string ascii;
  // `text` becomes a view of `ascii`, which is why that string is declared outside the condition:
  // it has to live until the parsing is done.
  if (!is_ascii(text)) text = ascii = ascii_number(text);
  std::string_view t = py_strip(text, nullptr, true, true);
  std::string digits;
  bool negative = false;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  // A prefix is skipped only when it fits the requested base: "0x1f" parses with base 16, while
  // with base 10 the "x" stays in and the text is refused.
  if (base == 16 && t.size() > i + 1 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) i += 2;
  else if (base == 8 && t.size() > i + 1 && t[i] == '0' && (t[i + 1] == 'o' || t[i + 1] == 'O')) i += 2;
  else if (base == 2 && t.size() > i + 1 && t[i] == '0' && (t[i + 1] == 'b' || t[i + 1] == 'B')) i += 2;
  for (; i < t.size(); ++i) {
    // A single underscore between digits is dropped, so "1_000" reads as 1000. In "1__0" the first
    // underscore is kept, strtoll stops at it, and the text is refused; a trailing underscore ends
    // the same way.
    if (t[i] == '_' && !digits.empty() && i + 1 < t.size() && t[i + 1] != '_') continue;
    digits += t[i];
  }
  if (digits.empty()) return std::nullopt;
  char* end = nullptr;
  // strtoll reports overflow through errno and leaves it alone on success, so it has to be cleared
  // first. A value that is too large gives no result, just like trailing characters.
  errno = 0;
  long long v = std::strtoll(digits.c_str(), &end, base);
  if (*end != 0 || errno != 0) return std::nullopt;
  return negative ? -v : v;
}

// Infinity and NaN are recognised by their spelled names before strtod runs. What else contains
// "inf", "nan" or "x" is refused, because strtod would accept forms such as hexadecimal floats
// that Python's float() does not.
std::optional<double> parse_float(std::string_view text) {
  std::string ascii;
  if (!is_ascii(text)) text = ascii = ascii_number(text);
  std::string t(py_strip(text, nullptr, true, true));
  std::string lower = py_lower(t);
  std::string body = lower;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body = body.substr(1);
  if (body == "inf" || body == "infinity") return lower[0] == '-' ? -INFINITY : INFINITY;
  if (body == "nan") return NAN;
  if (t.empty() || lower.find("inf") != std::string::npos || lower.find("nan") != std::string::npos || lower.find('x') != std::string::npos) {
    return std::nullopt;
  }
  std::string cleaned;
  for (char ch : t) {
    if (ch != '_') cleaned += ch;
  }
  char* end = nullptr;
  double v = std::strtod(cleaned.c_str(), &end);
  // The number has to reach the end of the text: "12px" leaves "px" over and gives no result.
  if (*end != 0) return std::nullopt;
  return v;
}

Value make_tuple2(Value a, Value b) { return Value::make_tuple({std::move(a), std::move(b)}); }

// ---------------------------------------------------------------- objects of globals

class Namespace final : public Object {
 public:
  std::string type_name() const override { return "Namespace"; }
  bool get_attr(std::string_view name, Value& out) const override {
    if (const Value* v = attrs.find(name)) {
      out = *v;
      return true;
    }
    return false;
  }
  bool set_attr(std::string_view name, Value value) override {
    // Names are stored as text values in an ordinary Dict, so `repr` can print the attributes like
    // a mapping.
    attrs.set(Value(std::string(name)), std::move(value));
    return true;
  }
  Value* attr_slot(std::string_view name) override { return attrs.find_mutable(name); }
  std::string repr() const override {
    // A namespace may be stored in its own attribute, and printing it then comes back here. The
    // flag cuts that recursion short with a placeholder. It is cleared on the exception path as
    // well; otherwise each later `repr` would print the placeholder.
    if (in_repr_) return "<Namespace {...}>";
    in_repr_ = true;
    try {
      std::string out = "<Namespace " + py_repr(Value::make_dict(std::make_shared<Dict>(attrs))) + ">";
      in_repr_ = false;
      return out;
    } catch (...) {
      in_repr_ = false;
      throw;
    }
  }
  // Dropping the attributes breaks reference cycles, such as a namespace held by itself, which
  // shared pointers alone would keep alive.
  void release() override { attrs.clear(); }
  Dict attrs;

 private:
  mutable bool in_repr_ = false;
};

// Steps through a fixed list and starts again at its end. The functions given out for `next` and
// `reset` hold a shared pointer to the cycler, so they may outlive the expression that fetched
// them and all work on the same position.
class Cycler final : public Object, public std::enable_shared_from_this<Cycler> {
 public:
  // The list must not be empty, as `next` takes the position modulo its size. The `cycler` global
  // refuses a call without items.
  explicit Cycler(std::vector<Value> items) : items_(std::move(items)) {}
  void release() override {
    items_.clear();
    items_.emplace_back();
  }
  std::string type_name() const override { return "Cycler"; }
  bool get_attr(std::string_view name, Value& out) const override {
    // `get_attr` is const, but the functions made below move the position, so constness is cast
    // away here.
    auto self = std::const_pointer_cast<Cycler>(shared_from_this());
    if (name == "current") {
      out = items_[pos_];
    } else if (name == "items") {
      out = Value::make_list(items_);
    } else if (name == "next") {
      out = make_function("next", [self](Context&, CallArgs&) {
        // The value is read before the position advances, so `current` shows what the following
        // `next` will return. With items a and b, successive calls give a, b, a.
        Value v = self->items_[self->pos_];
        self->pos_ = (self->pos_ + 1) % self->items_.size();
        return v;
      });
    } else if (name == "reset") {
      out = make_function("reset", [self](Context&, CallArgs&) {
        self->pos_ = 0;
        return Value();
      });
    } else {
      return false;
    }
    return true;
  }

 private:
  std::vector<Value> items_;
  std::size_t pos_ = 0;
};

// Gives an empty text on the first call and the separator on later ones. Called ahead of each
// output in a loop, it puts separators between the outputs and none in front.
class Joiner final : public Object {
 public:
  explicit Joiner(std::string sep) : sep_(std::move(sep)) {}
  std::string type_name() const override { return "Joiner"; }
  bool callable() const override { return true; }
  Value call(Context&, CallArgs&) override {
    if (!used_) {
      used_ = true;
      return Value(std::string());
    }
    return Value(sep_);
  }

 private:
  std::string sep_;
  bool used_ = false;
};

// Both the engine global and the Python built-in are capped: the cap is a render bound.
Value range_of(Context& c, CallArgs& args) {
  if (!args.named.empty()) throw TypeError("range() takes no keyword arguments");
  if (args.positional.empty() || args.positional.size() > 3) {
    throw TypeError("range expected at most 3 arguments, got " + std::to_string(args.positional.size()));
  }
  // The defaults in this array are not what selects the meaning of the arguments: a single
  // argument is the stop, two are start and stop, and the third is the step. That choice is made
  // after all of them have been checked.
  std::int64_t v[3] = {0, 0, 1};
  for (std::size_t i = 0; i < args.positional.size(); ++i) {
    const Value& a = args.positional[i];
    if (!(a.is_int() || a.is_bool())) {
      // An undefined argument is reported as undefined, not as a wrong type, which points the
      // template's author to the missing name.
      if (a.is_undefined()) R(c).undefined_error(a);
      throw TypeError("'" + a.type_name() + "' object cannot be interpreted as an integer");
    }
    v[i] = a.as_int();
  }
  std::int64_t start = 0, stop = 0, step = 1;
  if (args.positional.size() == 1) stop = v[0];
  else {
    start = v[0];
    stop = v[1];
    if (args.positional.size() == 3) step = v[2];
  }
  if (step == 0) throw TemplateRuntimeError("range() arg 3 must not be zero");
  // The count is a division rounded up: range(0, 10, 3) gives (10 - 0 + 3 - 1) / 3 = 4 for 0, 3,
  // 6, 9. It is done in long double because stop - start can exceed 64 bits. A fraction may
  // remain, as in (9 + 2) / 3 for range(0, 9, 3); the conversion for `reserve` drops it.
  long double count = step > 0 ? (static_cast<long double>(stop) - start + step - 1) / step
                               : (static_cast<long double>(start) - stop - step - 1) / -step;
  // A stop on the wrong side of start gives a negative count, which means an empty list.
  if (count < 0) count = 0;
  // The cap is tested before memory is reserved, so a huge range costs nothing.
  if (count > static_cast<long double>(c.limits().max_range)) {
    throw SecurityError("Range too big. The sandbox blocks ranges larger than MAX_RANGE (" +
                        std::to_string(c.limits().max_range) + ").");
  }
  std::vector<Value> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
    out.emplace_back(i);
    // Near the ends of the 64-bit range the next addition would overflow, which is undefined in
    // C++. The loop therefore leaves before it takes that step.
    if ((step > 0 && i > INT64_MAX - step) || (step < 0 && i < INT64_MIN - step)) break;
  }
  return Value::make_list(std::move(out));
}

// The words have to begin with a lower-case ASCII letter: `lipsum` capitalises the first word of a
// paragraph by subtracting 32 from its first byte.
const char* const kLorem[] = {"lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing", "elit", "sed",
                              "do", "eiusmod", "tempor", "incididunt", "ut", "labore", "et", "dolore", "magna",
                              "aliqua", "enim", "ad", "minim", "veniam", "quis", "nostrud", "exercitation",
                              "ullamco", "laboris", "nisi", "aliquip", "ex", "ea", "commodo", "consequat"};

// ---------------------------------------------------------------- filters

Value f_default(Context& c, const Value& in, Args& a) {
  ArgBinder b(a, {"default_value", "boolean"}, "do_default");
  Value fallback = b.get_or(0, Value(std::string()));
  bool boolean = bool_arg(c, b.get(1), false);
  // Without `boolean` only an undefined value is replaced: `0|default(5)` stays 0. With it any
  // false value is, so `0|default(5, true)` gives 5.
  if (in.is_undefined() || (boolean && !c.truthy(in))) return fallback;
  return in;
}

Value f_join(Context& c, const Value& in, Args& a) {
  ArgBinder b(a, {"d", "attribute"}, "do_join");
  std::string sep = str_arg(c, b.get(0));
  std::string out;
  bool first = true;
  bool escape = c.options().autoescape;
  for (const auto& item : c.iterate(in)) {
    if (!first) out += sep;
    first = false;
    Value v = b.get(1) ? get_path(c, item, *b.get(1)) : item;
    std::string text = c.to_str(v);
    // Safety is judged on the looked-up value, not on the item it came from, so a markup attribute
    // of a plain object is not escaped a second time.
    out += (escape && !v.is_safe()) ? html_escape(text) : text;
    // Checked after each item, so an oversized result stops while it is being built and not after
    // all items were appended.
    c.check_string_size(out.size());
  }
  R(c).charge(out.size());
  return escape ? Value::make_markup(std::move(out)) : Value(std::move(out));
}

Value f_length(Context& c, const Value& in, Args& a) {
  no_args(a, "do_length"); return Value(py_len(c, in)); }

Value f_upper(Context& c, const Value& in, Args& a) {
  no_args(a, "do_upper");
  return like_input(in, py_upper(c.to_str(in)));
}
Value f_lower(Context& c, const Value& in, Args& a) {
  no_args(a, "do_lower");
  return like_input(in, py_lower(c.to_str(in)));
}
// The filter capitalises each chunk after white space or one of -({[<, unlike str.title().
Value f_title(Context& c, const Value& in, Args& a) {
  no_args(a, "do_title");
  std::string s = c.to_str(in);
  std::string out;
  std::size_t pos = 0;
  // The start of the text counts as following a separator. Anything that is not one ends the
  // chunk's start, digits included: "3rd hello-world" becomes "3rd Hello-World".
  bool at_start = true;
  while (pos < s.size()) {
    std::size_t b = pos;
    char32_t cp = utf8_decode(s, pos);
    bool sep = py_isspace(cp) || cp == '-' || cp == '(' || cp == '{' || cp == '[' || cp == '<';
    std::string_view ch(s.data() + b, pos - b);
    if (sep) {
      out.append(ch);
      at_start = true;
    } else {
      out += at_start ? py_upper(ch) : py_lower(ch);
      at_start = false;
    }
  }
  return Value(std::move(out));
}
Value f_capitalize(Context& c, const Value& in, Args& a) {
  no_args(a, "do_capitalize");
  return like_input(in, py_capitalize(c.to_str(in)));
}

Value f_trim(Context& c, const Value& in, Args& a) {
  ArgBinder b(a, {"chars"}, "do_trim");
  std::string chars;
  // A null pointer tells `py_strip` to remove white space. A missing argument and none both leave
  // it null.
  const std::string* cp = nullptr;
  if (b.get(0) && !b.get(0)->is_none()) {
    chars = c.to_str(*b.get(0));
    cp = &chars;
  }
  // The copy to a string has to happen within this expression: the stripped result may be a view
  // of the text that `to_str` returned.
  return like_input(in, std::string(py_strip(c.to_str(in), cp, true, true)));
}

std::string py_replace(Context& c, const std::string& s, const std::string& old, const std::string& repl,
                       std::int64_t count) {
  // The result can be far larger than its parts: bound it before building.
  std::size_t hits = 0;
  // An empty search text matches before each character and once at the end, so "ab" has 2 + 1 = 3
  // places and replacing with "-" gives "-a-b-". Other matches are counted without overlap, in the
  // same way as the loop below replaces them.
  if (old.empty()) {
    hits = utf8_length(s) + 1;
  } else {
    for (std::size_t p = s.find(old); p != std::string::npos; p = s.find(old, p + old.size())) ++hits;
  }
  if (count >= 0) hits = std::min(hits, static_cast<std::size_t>(count));
  if (repl.size() > old.size() && hits > 0) {
    std::size_t grow = repl.size() - old.size();
    // Dividing the limit avoids a product that could overflow. If a text of 10 bytes has 3 hits of
    // 1 byte, each replaced by 5, the growth is 4 * 3 and the size checked is 22. A replacement
    // that is no longer than the old text cannot grow the result, so it skips this.
    if (grow > c.limits().max_string_length / hits) throw SecurityError("text exceeds the size limit");
    c.check_string_size(s.size() + grow * hits);
  }
  std::string out;
  if (old.empty()) {
    std::size_t pos = 0;
    std::int64_t n = 0;
    while (true) {
      if (count < 0 || n < count) {
        out += repl;
        ++n;
      }
      if (pos >= s.size()) break;
      std::size_t b = pos;
      // Decoding serves only to move `pos` over one whole character, so that the replacement is
      // not put inside a multi-byte sequence.
      utf8_decode(s, pos);
      out.append(s, b, pos - b);
    }
    return out;
  }
  std::size_t pos = 0;
  std::int64_t n = 0;
  // A negative count means no limit. The search resumes behind the replaced text, so an inserted
  // replacement is not searched again.
  while (count < 0 || n < count) {
    std::size_t hit = s.find(old, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out += repl;
    pos = hit + old.size();
    ++n;
  }
  out.append(s, pos, std::string::npos);
  return out;
}

Value f_replace(Context& c, const Value& in, Args& a) {
  ArgBinder b(a, {"old", "new", "count"}, "do_replace");
  if (!b.get(0) || !b.get(1)) throw TypeError("do_replace() missing required argument");
  const Value& old_text = *b.get(0);
  const Value& new_text = *b.get(1);
  std::int64_t count = int_arg(b.get(2), -1, "count");
  if (c.options().autoescape && (in.is_safe() || old_text.is_safe() || new_text.is_safe())) {
    // Markup replacement: every part not already safe is escaped first.
    auto esc = [&](const Value& v) { return v.is_safe() ? v.as_string() : html_escape(c.to_str(v)); };
    // The search text is escaped along with the input, as it would not match otherwise: an unsafe
    // "<" in the input has already become an entity when the search runs.
    std::string out = py_replace(c, esc(in), esc(old_text), esc(new_text), count);
    c.check_string_size(out.size());
    return Value::make_markup(std::move(out));
  }
  std::string out = py_replace(c, c.to_str(in), c.to_str(old_text), c.to_str(new_text), count);
  c.check_string_size(out.size());
  return Value(std::move(out));
}

Value f_first(Context& c, const Value& in, Args& a) {
  no_args(a, "do_first");
  auto items = c.iterate(in);
  // An empty sequence gives an undefined value with this message, so the template can still catch
  // it, for instance with `default`.
  if (items.empty()) return Value::make_undefined(UndefinedInfo{"", "", "No first item, sequence was empty.", false});
  return items.front();
}

Value f_last(Context& c, const Value& in, Args& a) {
  no_args(a, "do_last");
  auto items = c.iterate(in);
  if (items.empty()) return Value::make_undefined(UndefinedInfo{"", "", "No last item, sequence was empty.", false});
  return items.back();
}

Value f_list(Context& c, const Value& in, Args& a) {
  no_args(a, "do_list"); return list_value(c.iterate(in)); }

// map, select, reject, selectattr and rejectattr give an empty result for any false input
// (none, false, 0, an undefined value) before they look at their arguments.
Value f_map(Context& c, const Value& in, Args& a) {
  if (!c.truthy(in)) return list_value({});
  std::vector<Value> out;
  const Value* attribute = a.find_named("attribute");
  if (attribute != nullptr) {
    const Value* fallback = a.find_named("default");
    for (const auto& item : c.iterate(in)) {
      Value v = get_path(c, item, *attribute);
      // The default replaces only a lookup that gave an undefined value; an attribute that is none
      // is kept.
      if (v.is_undefined() && fallback) v = *fallback;
      out.push_back(std::move(v));
    }
    return list_value(std::move(out));
  }
  if (a.positional.empty()) return list_value(c.iterate(in));
  // Without `attribute` the first argument names a filter and the rest are its arguments:
  // `map('replace', 'a', 'b')` calls `replace` with 'a' and 'b' for each item.
  std::string name = c.to_str(a.positional[0]);
  CallArgs rest;
  rest.positional.assign(a.positional.begin() + 1, a.positional.end());
  rest.named = a.named;
  for (const auto& item : c.iterate(in)) {
    // The filter receives its arguments by mutable reference, so each call gets a fresh copy and
    // one call cannot change what the next one sees.
    CallArgs copy = rest;
    out.push_back(c.call_filter(name, item, copy));
  }
  return list_value(std::move(out));
}

// Shared core of the four selecting filters: `want` tells which outcome keeps an item, `by_attr`
// whether an attribute is tested. With selectattr('age', 'gt', 18) the first argument is the
// attribute, the second the test, and 18 goes to the test. Without a test the truth of the value
// decides.
Value select_impl(Context& c, const Value& in, Args& a, bool want, bool by_attr) {
  if (!c.truthy(in)) return list_value({});
  std::size_t k = 0;
  Value attribute;
  if (by_attr) {
    if (a.positional.empty()) throw TypeError("Missing parameter for attribute name");
    attribute = a.positional[0];
    k = 1;
  }
  std::optional<std::string> test;
  CallArgs rest;
  if (a.positional.size() > k) {
    test = c.to_str(a.positional[k]);
    rest.positional.assign(a.positional.begin() + static_cast<std::ptrdiff_t>(k) + 1, a.positional.end());
  }
  rest.named = a.named;
  std::vector<Value> out;
  for (const auto& item : c.iterate(in)) {
    Value v = by_attr ? get_path(c, item, attribute) : item;
    bool ok;
    if (test) {
      CallArgs copy = rest;
      ok = c.call_test(*test, v, copy);
    } else {
      ok = c.truthy(v);
    }
    // The item itself is kept, even where one of its attributes was tested.
    if (ok == want) out.push_back(item);
  }
  return list_value(std::move(out));
}

Value f_select(Context& c, const Value& in, Args& a) { return select_impl(c, in, a, true, false); }
Value f_reject(Context& c, const Value& in, Args& a) { return select_impl(c, in, a, false, false); }
Value f_selectattr(Context& c, const Value& in, Args& a) { return select_impl(c, in, a, true, true); }
Value f_rejectattr(Context& c, const Value& in, Args& a) { return select_impl(c, in, a, false, true); }

Value f_items(Context& c, const Value& in, Args& a) {
  no_args(a, "do_items");
  if (in.is_undefined()) {
    // The result is dropped: the call is made for the error that looping over an undefined value
    // may raise. If there is none, the answer is an empty list.
    c.iterate(in);
    return list_value({});
  }
  if (!in.is_dict()) throw TypeError("Can only get item pairs from a mapping.");
  std::vector<Value> out;
  for (const auto& [k, v] : in.as_dict().entries()) out.push_back(make_tuple2(k, v));
  return list_value(std::move(out));
}

Value f_dictsort(Context& c, const Value& in, Args& a) {
  ArgBinder b(a, {"case_sensitive", "by", "reverse"}, "do_dictsort");
  if (!in.is_dict()) throw TemplateRuntimeError("'" + in.type_name() + "' object has no attribute 'items'");
  bool cs = bool_arg(c, b.get(0), false);
  std::string by = str_arg(c, b.get(1), "key");
  if (by != "key" && by != "value") throw TemplateRuntimeError("You can only sort by either \"key\" or \"value\"");
  bool reverse = bool_arg(c, b.get(2), false);
  std::vector<Value> pairs;
  for (const auto& [k, v] : in.as_dict().entries()) pairs.push_back(make_tuple2(k, v));
  // The sort key is an integer path, which `get_path` uses as an index into the (key, value)
  // pairs.
  Value index(static_cast<std::int64_t>(by == "key" ? 0 : 1));
  return list_value(sorted(c, std::move(pairs), reverse, cs, &index));
}

Value f_sort(Context& c, const Value& in, Args& a) {
  ArgBinder b(a, {"reverse", "case_sensitive", "attribute"}, "do_sort");
  // Case is ignored unless the second argument says otherwise, in contrast to the `sort` method of
  // lists, which compares texts as they are.
  return list_value(sorted(c, c.iterate(in), bool_arg(c, b.get(0), false), bool_arg(c, b.get(1), false), b.get(2)));
}

Value f_unique(Context& c, const Value& in, Args& a) {
  ArgBinder b(a, {"case_sensitive", "attribute"}, "do_unique");
  bool cs = bool_arg(c, b.get(0), false);
  std::unordered_set<std::string> seen;
  std::vector<Value> out;
  for (const auto& item : c.iterate(in)) {
    // Comparison runs on the folded key while the original item is kept, so of "A", "a", "B" the
    // result is "A", "B", in input order.
    Value key = lowered(b.get(1) ? get_path(c, item, *b.get(1)) : item, cs);
    auto k = py_hash_key(key);
    // No hash key means that the value cannot be hashed, and this is an error, not a value treated
    // as unique.
    if (!k) throw TypeError("unhashable type: '" + key.type_name() + "'");
    if (seen.insert(std::move(*k)).second) out.push_back(item);
  }
  return list_value(std::move(out));
}

// int() of a float: integers are 64-bit here, so a finite float beyond that range is refused
// rather than turned into the default; infinity and NaN give the default, as in Python.
Value float_to_int(double d, const Value& fallback) {
  if (!std::isfinite(d)) return fallback;
  double t = std::trunc(d);
  // The upper bound is exclusive and the lower one inclusive: 2^63 is exact as a double but one
  // more than the largest integer, while -2^63 is itself a valid integer. Casting a value outside
  // these bounds would be undefined.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) {
    throw SecurityError("integer result exceeds the supported range");
  }
  return Value(static_cast<std::int64_t>(t));
}

Value f_int(Context& c, const Value& in, Args& a) {
  ArgBinder b(a, {"default", "base"}, "do_int");
  Value fallback = b.get_or(0, Value(0));
  std::int64_t base = int_arg(b.get(1), 10, "base");
  if (in.is_string()) {
    // Texts are tried as integers first and as floats second, so "3.9" gives 3. The smallest
    // integer, "-9223372036854775808", also takes the second way: its digits without the sign
    // overflow, but as a float it is exactly -2^63 and passes. "9223372036854775808" reaches the
    // float step too and is refused there.
    if (auto v = parse_int(in.as_string(), static_cast<int>(base))) return Value(*v);
    if (auto f = parse_float(in.as_string())) return float_to_int(*f, fallback);
    return fallback;
  }
  if (in.is_int() || in.is_bool()) return Value(in.as_int());
  if (in.is_float()) return float_to_int(in.as_double(), fallback);
  (void)c;
  // None, containers and undefined values end here: the conversion answers with the default and
  // does not raise.
  return fallback;
}

Value f_float(Context&, const Value& in, Args& a) {
  ArgBinder b(a, {"default"}, "do_float");
  Value fallback = b.get_or(0, Value(0.0));
  if (in.is_number()) return Value(in.as_double());
  if (in.is_string()) {
    // Unlike in `f_int`, infinity and NaN are legitimate results here and do not give way to the
    // default.
    if (auto f = parse_float(in.as_string())) return Value(*f);
  }
  return fallback;
}

Value f_string(Context& c, const Value& in, Args& a) {
  no_args(a, "do_string");
  // A text is returned as the same value, so markup keeps its safe mark.
  if (in.is_string()) return in;
  return Value(c.to_str(in));
}

// A negative width counts as zero, and the size is checked before the blanks are allocated, as the
// width comes from the template.
std::string indent_unit(Context& c, std::int64_t width) {
  auto n = static_cast<std::size_t>(std::max<std::int64_t>(0, width));
  c.check_string_size(n);
  return std::string(n, ' ');
}

Value tojson_impl(Context& c, const Value& in, const Value* indent, bool html_safe, bool sort_keys) {
  JsonDumpOptions o;
  o.ensure_ascii = html_safe;
  o.sort_keys = sort_keys;
  if (indent && !indent->is_none()) {
    o.has_indent = true;
    // A text is used as the unit of indentation itself, a number as that many blanks.
    if (indent->is_string()) o.indent = indent->as_string();
    else o.indent = indent_unit(c, int_arg(indent, 0, "indent"));
  }
  // The limit is handed to the serialiser as well, so that the check below is not the only bound
  // on its output.
  o.max_size = c.limits().max_string_length;
  std::string text = json_dumps(in, o);
  c.check_string_size(text.size());
  if (!html_safe) return Value(std::move(text));
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\'': out += "\\u0027"; break;
      default: out += ch;
    }
  }
  return Value::make_markup(std::move(out));
}

Value f_tojson(Context& c, const Value& in, Args& a) {
  ArgBinder b(a, {"indent"}, "do_tojson");
  return tojson_impl(c, in, b.get(0), true, true);
}

Value f_format(Context& c, const Value& in, Args& a) {
  if (!a.positional.empty() && !a.named.empty()) {
    throw TemplateRuntimeError("can't handle positional and keyword arguments at the same time");
  }
  // Python's % operator takes either a tuple or a mapping: positional arguments serve formats like
  // "%s-%s", named ones formats like "%(a)s". Mixing them was refused above, as one operand cannot
  // be both.
  Value args;
  if (!a.named.empty()) {
    auto d = std::make_shared<Dict>();
    for (const auto& [k, v] : a.named) d->set(Value(k), v);
    args = Value::make_dict(std::move(d));
  } else {
    args = Value::make_tuple(a.positional);
  }
  return Value(percent_format(R(c), c.to_str(in), args));
}

Value f_indent(Context& c, const Value& in, Args& a) {
  ArgBinder b(a, {"width", "first", "blank"}, "do_indent");
  std::string indention;
  if (b.get(0) && b.get(0)->is_string()) {
    indention = b.get(0)->as_string();
  } else {
    auto width = static_cast<std::size_t>(std::max<std::int64_t>(0, int_arg(b.get(0), 4, "width")));
    c.check_string_size(width);
    indention = std::string(width, ' ');
  }
  bool first = bool_arg(c, b.get(1), false);
  bool blank = bool_arg(c, b.get(2), false);
  // The added newline makes `splitlines` return a final empty line for text that ends in a
  // newline: "a\n" gives "a" and "", which are joined to "a\n" again. Without it the text's own
  // last newline would be lost.
  std::string s = c.to_str(in) + "\n";
  auto lines = splitlines(s, false);
  // Division instead of multiplication keeps the estimate from overflowing, and the test comes
  // before any line is copied.
  if (!indention.empty() && lines.size() > c.limits().max_string_length / indention.size()) {
    throw SecurityError("text exceeds the size limit");
  }
  std::string rv;
  // With `blank` empty lines are indented as well; otherwise they stay empty and get no trailing
  // white space. The first line is left alone in both branches.
  if (blank) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) rv += "\n" + indention;
      rv += lines[i];
    }
  } else if (!lines.empty()) {
    rv = lines[0];
    for (std::size_t i = 1; i < lines.size(); ++i) {
      rv += "\n";
      if (!lines[i].empty()) rv += indention;
      rv += lines[i];
    }
  }
  if (first) rv = indention + rv;
  c.check_string_size(rv.size());
  return like_input(in, std::move(rv));
}

Value f_wordcount(Context& c, const Value& in, Args& a) {
  no_args(a, "do_wordcount");
  std::string s = c.to_str(in);
  std::int64_t n = 0;
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = utf8_decode(s, pos);
    bool w = cp == '_' || u_isalnum(static_cast<UChar32>(cp)) || u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC);
    // A word is counted where it begins, that is on the change from a non-word to a word
    // character. "it's ok" counts 3, because the apostrophe separates "it" from "s".
    if (w && !in_word) ++n;
    in_word = w;
  }
  return Value(n);
}

Value f_round(Context& c, const Value& in, Args& a) {
  ArgBinder b(a, {"precision", "method"}, "do_round");
  std::int64_t precision = int_arg(b.get(0), 0, "precision");
  std::string method = str_arg(c, b.get(1), "common");
  if (method != "common" && method != "ceil" && method != "floor") {
    throw TemplateRuntimeError("method must be common, ceil or floor");
  }
  // Comes before the type test so that an undefined value is reported as such and not as a type
  // that lacks rounding.
  R(c).check_defined(in);
  if (!in.is_number()) throw TypeError("type " + in.type_name() + " doesn't define __round__ method");
  if (method == "common") {
    if (!in.is_float()) return Value(in.as_int());
    return Value(py_round(in.as_double(), precision));
  }
  // Ceiling and floor work on the scaled number: 42.55 with precision 1 becomes 425.5, is raised
  // to 426 and scaled back to 42.6. The result is a float even for an integer input.
  double p = std::pow(10.0, static_cast<double>(precision));
  double v = in.as_double() * p;
  return Value((method == "ceil" ? std::ceil(v) : std::floor(v)) / p);
}

Value f_abs(Context& c, const Value& in, Args& a) {
  no_args(a, "do_abs");
  R(c).check_defined(in);
  if (in.is_float()) return Value(std::fabs(in.as_double()));
  if (in.is_int() || in.is_bool()) {
    // The smallest 64-bit integer has no positive counterpart, so negating it would overflow.
    if (in.as_int() == INT64_MIN) throw SecurityError("integer result exceeds the supported range");
    return Value(in.as_int() < 0 ? -in.as_int() : in.as_int());
  }
  throw TypeError("bad operand type for abs(): '" + in.type_name() + "'");
}

Value f_sum(Context& c, const Value& in, Args& a) {
  ArgBinder b(a, {"attribute", "start"}, "do_sum");
  return do_sum(c, in, b.get(0), b.get_or(1, Value(0)));
}

Value f_min(Context& c, const Value& in, Args& a) {
  ArgBinder b(a, {"case_sensitive", "attribute"}, "do_min");
  return min_max(c, c.iterate(in), false, bool_arg(c, b.get(0), false), b.get(1), "No smallest item, sequence was empty.");
}

Value f_max(Context& c, const Value& in, Args& a) {
  ArgBinder b(a, {"case_sensitive", "attribute"}, "do_max");
  return min_max(c, c.iterate(in), true, bool_arg(c, b.get(0), false), b.get(1), "No largest item, sequence was empty.");
}

Value f_batch(Context& c, const Value& in, Args& a) {
  ArgBinder b(a, {"linecount", "fill_with"}, "do_batch");
  std::int64_t n = int_arg(b.get(0), 0, "linecount");
  if (n <= 0) throw TemplateRuntimeError("batch size must be positive");
  // Only padding can make a list longer than the input: a batch size of a million with three items
  // is harmless until it has to be filled up.
  if (b.get(1) && !b.get(1)->is_none()) c.check_list_size(static_cast<std::size_t>(n));
  std::vector<Value> out;
  std::vector<Value> tmp;
  for (const auto& item : c.iterate(in)) {
    // A full batch is put out when the next item arrives, not when it fills up, so no empty batch
    // follows an even division. Five items by 2 with fill x give [1, 2], [3, 4], [5, x].
    if (static_cast<std::int64_t>(tmp.size()) == n) {
      out.push_back(list_value(std::move(tmp)));
      // A moved-from vector has no guaranteed content; clearing it makes it usable for the next
      // batch.
      tmp.clear();
    }
    tmp.push_back(item);
  }
  if (!tmp.empty()) {
    if (b.get(1) && !b.get(1)->is_none()) {
      while (static_cast<std::int64_t>(tmp.size()) < n) tmp.push_back(*b.get(1));
    }
    out.push_back(list_value(std::move(tmp)));
  }
  return list_value(std::move(out));
}

Value f_slice(Context& c, const Value& in, Args& a) {
  ArgBinder b(a, {"slices", "fill_with"}, "do_slice");
  std::int64_t slices = int_arg(b.get(0), 0, "slices");
  if (slices <= 0) throw TemplateRuntimeError("slice count must be positive");
  c.check_list_size(static_cast<std::size_t>(slices));
  auto seq = c.iterate(in);
  auto length = static_cast<std::int64_t>(seq.size());
  // Seven items in three slices give per = 2 and extra = 1, so the sizes are 3, 2, 2. `offset`
  // counts the extra items handed out so far: the slices cover 0 to 3, 3 to 5 and 5 to 7. If there
  // are fewer items than slices, the last slices are empty.
  std::int64_t per = length / slices;
  std::int64_t extra = length % slices;
  std::int64_t offset = 0;
  std::vector<Value> out;
  for (std::int64_t i = 0; i < slices; ++i) {
    std::int64_t start = offset + i * per;
    if (i < extra) ++offset;
    std::int64_t end = offset + (i + 1) * per;
    std::vector<Value> part(seq.begin() + start, seq.begin() + end);
    // The slices without an extra item get one fill value. After an even division `extra` is 0, so
    // each slice gets one.
    if (b.get(1) && !b.get(1)->is_none() && i >= extra) part.push_back(*b.get(1));
    out.push_back(list_value(std::move(part)));
  }
  return list_value(std::move(out));
}

Value f_escape(Context& c, const Value& in, Args& a) {
  no_args(a, "escape");
  // Markup passes unchanged, which makes it harmless to apply the filter twice.
  if (in.is_safe()) return in;
  return Value::make_markup(html_escape(c.to_str(in)));
}

Value f_forceescape(Context& c, const Value& in, Args& a) {
  // The safe mark is ignored here, so the ampersands of existing entities are escaped again:
  // "&lt;" becomes "&amp;lt;".
  no_args(a, "do_forceescape"); return Value::make_markup(html_escape(c.to_str(in))); }

Value f_safe(Context& c, const Value& in, Args& a) {
  no_args(a, "do_mark_safe");
  if (in.is_safe()) return in;
  // The text is marked safe without being changed; later escaping leaves it alone.
  return Value::make_markup(c.to_str(in));
}

Value f_reverse(Context& c, const Value& in, Args& a) {
  no_args(a, "do_reverse");
  if (in.is_string()) {
    const std::string& s = in.as_string();
    auto offsets = utf8_offsets(s);
    std::string out;
    // The offsets hold the start of each character and, as the last entry, the end of the text.
    // Copying whole characters from the back keeps the bytes of each one in order, which a plain
    // reversal of the string would not.
    for (std::size_t i = offsets.size() - 1; i > 0; --i) out.append(s, offsets[i - 1], offsets[i] - offsets[i - 1]);
    return Value(std::move(out));
  }
  if (!in.is_list() && !in.is_dict() && !in.is_undefined()) throw TemplateRuntimeError("argument must be iterable");
  auto items = c.iterate(in);
  std::reverse(items.begin(), items.end());
  return list_value(std::move(items));
}

Value f_center(Context& c, const Value& in, Args& a) {
  ArgBinder b(a, {"width"}, "do_center");
  std::string s = c.to_str(in);
  std::int64_t width = int_arg(b.get(0), 80, "width");
  auto len = static_cast<std::int64_t>(utf8_length(s));
  if (width <= len) return Value(s);
  c.check_string_size(static_cast<std::size_t>(width));
  std::int64_t marg = width - len;
  // An odd blank goes to the left only if the width is odd as well, as Python does it. Two
  // characters in width 5 leave 3 blanks: 1 + 1 = 2 on the left and 1 on the right. Three
  // characters in width 6 also leave 3, but here the left gets 1 and the right 2.
  std::int64_t left = marg / 2 + (marg & width & 1);
  return like_input(in, std::string(static_cast<std::size_t>(left), ' ') + s +
                            std::string(static_cast<std::size_t>(marg - left), ' '));
}

Value f_truncate(Context& c, const Value& in, Args& a) {
  ArgBinder b(a, {"length", "killwords", "end", "leeway"}, "do_truncate");
  std::string s = c.to_str(in);
  std::int64_t length = int_arg(b.get(0), 255, "length");
  bool killwords = bool_arg(c, b.get(1), false);
  std::string end = str_arg(c, b.get(2), "...");
  std::int64_t leeway = int_arg(b.get(3), 5, "leeway");
  auto end_len = static_cast<std::int64_t>(utf8_length(end));
  // The end mark counts toward the length, so a length shorter than the mark leaves no room for
  // it. The test also keeps the index `length - end_len` from going below zero.
  if (length < end_len) throw TemplateRuntimeError("expected length >= " + std::to_string(end_len) + ", got " + std::to_string(length));
  if (leeway < 0) throw TemplateRuntimeError("expected leeway >= 0, got " + std::to_string(leeway));
  auto offsets = utf8_offsets(s);
  auto n = static_cast<std::int64_t>(offsets.size()) - 1;
  // The leeway spares texts that are only slightly too long: with the defaults, up to 255 + 5
  // characters stay whole.
  if (n <= length + leeway) return Value(s);
  // For "one two three four" (18 characters) with length 10, the limit is 10 + 5, so it is cut to
  // 10 - 3 = 7 characters, "one two". With `killwords` this gives "one two..."; otherwise the last
  // word, which may be incomplete, is dropped and the result is "one...".
  std::string head = s.substr(0, offsets[static_cast<std::size_t>(length - end_len)]);
  if (killwords) return Value(head + end);
  std::size_t sp = head.rfind(' ');
  if (sp != std::string::npos) head.resize(sp);
  return Value(head + end);
}

Value f_attr(Context& c, const Value& in, Args& a) {
  ArgBinder b(a, {"name"}, "do_attr");
  if (!b.get(0)) throw TypeError("do_attr() missing required argument 'name'");
  std::string name = c.to_str(*b.get(0));
  if (in.is_dict() && !R(c).has_method(in, name)) {
    // The lookup is made for the error that a name with leading underscores may raise; its result
    // is dropped. Other names that are no method of the dict give an undefined value, so this
    // filter does not fall back to the dict's keys.
    if (name.size() > 4 && name.rfind("__", 0) == 0) c.getattr(in, name);
    return Value::make_undefined(UndefinedInfo{name, "'dict object'", "", false});
  }
  return c.getattr(in, name);
}

Value f_striptags(Context& c, const Value& in, Args& a) {
  no_args(a, "do_striptags");
  std::string s = c.to_str(in);
  std::string out;
  bool in_tag = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 4, "<!--") == 0) {
      std::size_t e = s.find("-->", i + 4);
      if (e == std::string::npos) break;
      // The position is set to the last character of "-->", because the loop's own increment then
      // steps past it. A comment without an end swallows the rest of the text.
      i = e + 2;
      continue;
    }
    if (s[i] == '<') in_tag = true;
    else if (s[i] == '>' && in_tag) in_tag = false;
    else if (!in_tag) out += s[i];
  }
  // Splitting at white space and joining with single blanks also trims the ends: "<p>a
  // <b>b</b></p>" becomes "a b".
  auto words = py_split(out, nullptr, -1);
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) joined += ' ';
    joined += words[i];
  }
  return Value(joined);
}

Value f_groupby(Context& c, const Value& in, Args& a) {
  ArgBinder b(a, {"attribute", "default", "case_sensitive"}, "do_groupby");
  if (!b.get(0)) throw TypeError("do_groupby() missing required argument 'attribute'");
  bool cs = bool_arg(c, b.get(2), false);
  std::vector<std::pair<Value, Value>> keyed;
  for (const auto& item : c.iterate(in)) {
    Value k = get_path(c, item, *b.get(0));
    if (k.is_undefined() && b.get(1)) k = *b.get(1);
    keyed.emplace_back(lowered(k, cs), item);
  }
  charge_sort(c, keyed.size());
  // Grouping needs equal keys side by side, hence the sort. It is stable, so the items of a group
  // keep their input order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return py_less(x.first, y.first); });
  std::vector<Value> out;
  for (std::size_t i = 0; i < keyed.size();) {
    std::size_t j = i;
    std::vector<Value> group;
    while (j < keyed.size() && py_equal(keyed[j].first, keyed[i].first)) group.push_back(keyed[j++].second);
    Value grouper = keyed[i].first;
    if (!cs && grouper.is_string() && b.get(0)) {
      // The sort key was lower-cased, so the group's name is read again from its first item: "Ann"
      // and "ann" form one group, named after whichever came first. If that item has no such
      // attribute, the folded default stays as the name.
      Value original = get_path(c, group[0], *b.get(0));
      if (!original.is_undefined()) grouper = original;
    }
    out.push_back(make_tuple2(grouper, list_value(std::move(group))));
    i = j;
  }
  return list_value(std::move(out));
}

Value f_pprint(Context&, const Value& in, Args& a) {
  no_args(a, "do_pprint");
  return Value(py_repr(in));
}

Value f_filesizeformat(Context& c, const Value& in, Args& a) {
  ArgBinder b(a, {"binary"}, "do_filesizeformat");
  bool binary = bool_arg(c, b.get(0), false);
  double bytes = 0;
  if (in.is_number()) bytes = in.as_double();
  else if (in.is_string() && parse_float(in.as_string())) bytes = *parse_float(in.as_string());
  else throw TemplateRuntimeError("could not convert " + in.type_name() + " to float");
  const double base = binary ? 1024 : 1000;
  static const char* const decimal[] = {"kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  static const char* const binary_units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  if (bytes == 1) return Value("1 Byte");
  char buf[64];
  if (bytes < base) {
    // The conversion drops the fraction, so 999.9 is shown as 999 Bytes.
    std::snprintf(buf, sizeof buf, "%lld Bytes", static_cast<long long>(bytes));
    return Value(std::string(buf));
  }
  double unit = base;
  for (int i = 0; i < 8; ++i) {
    unit *= base;
    if (bytes < unit || i == 7) {
      // `unit` is already one step above the unit that is printed, hence the multiplication by
      // `base`: for 1500 it is 1000000, and 1000 * 1500 / 1000000 gives "1.5 kB". The last index
      // accepts any larger value, so huge sizes stay in the largest unit.
      std::snprintf(buf, sizeof buf, "%.1f %s", base * bytes / unit, binary ? binary_units[i] : decimal[i]);
      return Value(std::string(buf));
    }
  }
  // The loop returns at its last index at the latest; this line only gives the function an end
  // with a value.
  return Value();
}

// Works on UTF-8 bytes, so "é" becomes %C3%A9. The two modes differ in two characters: in a query
// a blank becomes "+" and a slash is encoded, in a path the slash stays and a blank becomes %20.
std::string url_quote(const std::string& text, bool for_qs) {
  std::string out;
  for (unsigned char ch : text) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '.' ||
        ch == '-' || ch == '~' || (!for_qs && ch == '/')) {
      out += static_cast<char>(ch);
    } else if (for_qs && ch == ' ') {
      out += '+';
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      out += buf;
    }
  }
  return out;
}

Value f_urlencode(Context& c, const Value& in, Args& a) {
  no_args(a, "do_urlencode");
  // A text is quoted as a path. Mappings and sequences of pairs become a query string instead: {"a
  // b": 1, "c": "x/y"} gives "a+b=1&c=x%2Fy".
  if (in.is_string()) return Value(url_quote(in.as_string(), false));
  std::vector<std::pair<Value, Value>> pairs;
  if (in.is_dict()) {
    pairs = in.as_dict().entries();
  } else {
    for (const auto& item : c.iterate(in)) {
      auto kv = c.iterate(item);
      if (kv.size() != 2) throw TemplateRuntimeError("urlencode expects pairs");
      pairs.emplace_back(kv[0], kv[1]);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += '&';
    out += url_quote(c.to_str(pairs[i].first), true) + "=" + url_quote(c.to_str(pairs[i].second), true);
  }
  return Value(std::move(out));
}

Value f_xmlattr(Context& c, const Value& in, Args& a) {
  ArgBinder b(a, {"autospace"}, "do_xmlattr");
  bool autospace = bool_arg(c, b.get(0), true);
  if (!in.is_dict()) throw TypeError("'" + in.type_name() + "' object has no attribute 'items'");
  std::string out;
  for (const auto& [k, v] : in.as_dict().entries()) {
    // None and undefined values leave the attribute out altogether, so a template can switch one
    // off by its value.
    if (v.is_none() || v.is_undefined()) continue;
    std::string key = c.to_str(k);
    // These characters would end the attribute name in HTML and let the remainder be read as
    // something else. Escaping does not help within a name, so such a key is refused.
    if (key.find_first_of(" \t\n\r\f\v/>=") != std::string::npos) {
      throw TemplateRuntimeError("Invalid character in attribute name: " + py_repr_string(key));
    }
    if (!out.empty()) out += ' ';
    out += html_escape(key) + "=\"" + (v.is_safe() ? v.as_string() : html_escape(c.to_str(v))) + "\"";
  }
  // The leading blank lets the result follow the tag name directly: {"id": 5} gives ` id="5"`. An
  // empty result gets none.
  if (autospace && !out.empty()) out = " " + out;
  return c.options().autoescape ? Value::make_markup(std::move(out)) : Value(std::move(out));
}

Value f_random(Context& c, const Value& in, Args& a) {
  no_args(a, "do_random");
  auto items = c.iterate(in);
  if (items.empty()) return Value::make_undefined(UndefinedInfo{"", "", "No random item, sequence was empty.", false});
  // One generator per thread needs no lock, and it is seeded on first use only, not on each call.
  static thread_local std::mt19937_64 rng(std::random_device{}());
  return items[rng() % items.size()];
}

// ---------------------------------------------------------------- tests

bool t_defined(Context&, const Value& v, Args&) { return !v.is_undefined(); }
bool t_undefined(Context&, const Value& v, Args&) { return v.is_undefined(); }
bool t_none(Context&, const Value& v, Args&) { return v.is_none(); }
bool t_boolean(Context&, const Value& v, Args&) { return v.is_bool(); }
// Only a real boolean passes; the number 1 is true in a condition but fails this test.
bool t_true(Context&, const Value& v, Args&) { return v.is_bool() && v.as_bool(); }
bool t_false(Context&, const Value& v, Args&) { return v.is_bool() && !v.as_bool(); }
bool t_integer(Context&, const Value& v, Args&) { return v.is_int(); }
bool t_float(Context&, const Value& v, Args&) { return v.is_float(); }
bool t_number(Context&, const Value& v, Args&) { return v.is_number(); }
bool t_string(Context&, const Value& v, Args&) { return v.is_string(); }
bool t_mapping(Context&, const Value& v, Args&) { return v.is_dict(); }
// An undefined value counts as iterable here, and as a sequence in the next test.
bool t_iterable(Context&, const Value& v, Args&) {
  return v.is_string() || v.is_list() || v.is_dict() || v.is_undefined();
}
bool t_sequence(Context&, const Value& v, Args&) {
  return v.is_string() || v.is_list() || v.is_dict() || v.is_undefined();
}
bool t_callable(Context&, const Value& v, Args&) { return v.is_object() && v.as_object().callable(); }
bool t_escaped(Context&, const Value& v, Args&) { return v.is_safe(); }
bool t_lower(Context& c, const Value& v, Args&) { return py_islower(c.to_str(v)); }
bool t_upper(Context& c, const Value& v, Args&) { return py_isupper(c.to_str(v)); }

// The single argument may come by position or under any name. The reference points into `a`, so it
// is valid only as long as the arguments are.
const Value& one_arg(Args& a, const char* test) {
  if (a.positional.size() + a.named.size() != 1) throw TypeError(std::string(test) + "() takes exactly one argument");
  return a.positional.empty() ? a.named[0].second : a.positional[0];
}

bool t_eq(Context&, const Value& v, Args& a) { return py_equal(v, one_arg(a, "eq")); }
bool t_ne(Context&, const Value& v, Args& a) { return !py_equal(v, one_arg(a, "ne")); }
bool t_lt(Context&, const Value& v, Args& a) { return py_less(v, one_arg(a, "lt")); }
// Only `py_less` exists as an order, so "greater" is the same comparison with its operands
// swapped.
bool t_gt(Context&, const Value& v, Args& a) { return py_less(one_arg(a, "gt"), v); }
bool t_le(Context&, const Value& v, Args& a) {
  const Value& o = one_arg(a, "le");
  // Written as less or equal and not as the negation of greater, which would come out true for
  // values that have no order, such as NaN.
  return py_less(v, o) || py_equal(v, o);
}
bool t_ge(Context&, const Value& v, Args& a) {
  const Value& o = one_arg(a, "ge");
  return py_less(o, v) || py_equal(v, o);
}
// The operands change places: the tested value is the one searched for, the argument is the
// container.
bool t_in(Context& c, const Value& v, Args& a) { return py_contains(R(c), one_arg(a, "in"), v); }
bool t_sameas(Context&, const Value& v, Args& a) {
  const Value& o = one_arg(a, "sameas");
  if (v.is_none() || o.is_none()) return v.is_none() && o.is_none();
  if (v.is_bool() || o.is_bool()) return v.is_bool() && o.is_bool() && v.as_bool() == o.as_bool();
  // CPython shares the integer objects from -5 to 256, so only there are equal integers the same
  // object. The test imitates this: 5 is the same as 5, 1000 is not the same as 1000.
  if (v.is_int() && o.is_int()) return v.as_int() == o.as_int() && v.as_int() >= -5 && v.as_int() <= 256;
  if (v.is_undefined() || o.is_undefined()) return false;
  // What is left is compared by the address of the shared data: two lists with equal items are
  // different unless both refer to the same list.
  return v.type() == o.type() && v.identity() != nullptr && v.identity() == o.identity();
}
bool t_divisibleby(Context& c, const Value& v, Args& a) {
  const Value& o = one_arg(a, "divisibleby");
  Value m = py_binary(R(c), BinOp::mod, v, o);
  return py_equal(m, Value(0));
}
bool t_even(Context& c, const Value& v, Args&) {
  R(c).check_defined(v);
  // For a text the % operator means formatting, so a text is refused with the message Python gives
  // in that case.
  if (!v.is_number()) throw TypeError("not all arguments converted during string formatting");
  return py_equal(py_binary(R(c), BinOp::mod, v, Value(2)), Value(0));
}
bool t_odd(Context& c, const Value& v, Args&) {
  R(c).check_defined(v);
  if (!v.is_number()) throw TypeError("not all arguments converted during string formatting");
  // Comparing with 1 relies on Python's modulo, where -3 % 2 is 1; the C++ operator would give -1.
  return py_equal(py_binary(R(c), BinOp::mod, v, Value(2)), Value(1));
}
bool t_filter(Context& c, const Value& v, Args&) { return v.is_string() && R(c).has_filter(v.as_string()); }
bool t_test(Context& c, const Value& v, Args&) { return v.is_string() && R(c).has_test(v.as_string()); }

}  // namespace

// ---------------------------------------------------------------- methods of data

namespace {

// True when `value` is, or holds, the container at `target`.
bool holds(const Value& value, const void* target) {
  NestingGuard guard;
  // Identity is compared for lists and dicts only. Their elements are searched recursively; a
  // dict's keys and the insides of other objects are not looked at.
  if (value.identity() == target && (value.is_list() || value.is_dict())) return true;
  if (value.is_list()) {
    for (const auto& v : value.items()) {
      if ((v.is_list() || v.is_dict()) && holds(v, target)) return true;
    }
  } else if (value.is_dict()) {
    for (const auto& [k, v] : value.as_dict().entries()) {
      if ((v.is_list() || v.is_dict()) && holds(v, target)) return true;
    }
  }
  return false;
}

// Containers are reference counted, so a container may not be put inside itself.
void refuse_cycle(const Value& self, const Value& inserted) {
  // Has to be called before the value is inserted. Once a cycle exists, its reference counts
  // cannot fall to zero, and walking it would not end.
  if (holds(inserted, self.identity())) throw SecurityError("a " + self.type_name() + " may not contain itself");
}

}  // namespace

// Runs a method of a text, list or dict by name: first the refusal of changes in immutable mode,
// then the charge, then the branch for the type. Each branch binds its own arguments and returns.
// A name that no branch knows falls through to an ordinary attribute lookup at the end.
Value call_builtin_method(RenderContext& r, const Value& self, std::string_view name, CallArgs& a) {
  if (r.options().immutable && (self.is_list() || self.is_dict())) {
    // A new method that changes a list or dict has to be entered here too, or it would still work
    // in immutable mode.
    static const std::vector<std::string_view> mutating = {"append", "extend", "insert", "pop", "remove", "clear",
                                                           "reverse", "sort", "popitem", "setdefault", "update"};
    if (std::find(mutating.begin(), mutating.end(), name) != mutating.end()) {
      throw SecurityError("access to attribute " + py_repr_string(name) + " of " + py_repr_string(self.type_name()) +
                          " object is unsafe.");
    }
  }
  // A text's length is added because most of its methods scan or copy it whole; lists pay
  // separately in the methods that search them.
  r.charge(kCallWork + (self.is_string() ? self.as_string().size() : 0));
  std::string fname = std::string(name);
  if (self.is_string()) {
    const std::string& s = self.as_string();
    // None means the same as a missing argument; other types are refused and not converted, as in
    // Python's own methods.
    auto text_arg = [&](const Value* v) -> std::optional<std::string> {
      if (v == nullptr || v->is_none()) return std::nullopt;
      if (!v->is_string()) throw TypeError(fname + " arg must be None or str");
      return v->as_string();
    };
    if (name == "strip" || name == "lstrip" || name == "rstrip") {
      ArgBinder b(a, {"chars"}, fname);
      auto chars = text_arg(b.get(0));
      // The two flags select the sides: `rstrip` switches off the left one, `lstrip` the right
      // one, and `strip` leaves both on.
      return Value(std::string(py_strip(s, chars ? &*chars : nullptr, name != "rstrip", name != "lstrip")));
    }
    if (name == "split" || name == "rsplit") {
      ArgBinder b(a, {"sep", "maxsplit"}, fname);
      auto sep = text_arg(b.get(0));
      if (sep && sep->empty()) throw TemplateRuntimeError("empty separator");
      std::int64_t maxsplit = int_arg(b.get(1), -1, "maxsplit");
      std::vector<std::string> parts;
      if (name == "rsplit" && maxsplit >= 0) {
        // Split from the right: reverse, split, reverse back (exact for byte separators).
        std::string rs(s.rbegin(), s.rend());
        // With "a.b.c", separator "." and maxsplit 1, the reversed text "c.b.a" splits into "c"
        // and "b.a". Turning each part and then their order round gives "a.b" and "c". The
        // separator is reversed as well, so that longer ones still match.
        std::optional<std::string> rsep;
        if (sep) rsep = std::string(sep->rbegin(), sep->rend());
        parts = py_split(rs, rsep ? &*rsep : nullptr, static_cast<long>(maxsplit));
        for (auto& p : parts) std::reverse(p.begin(), p.end());
        std::reverse(parts.begin(), parts.end());
      } else {
        parts = py_split(s, sep ? &*sep : nullptr, static_cast<long>(maxsplit));
      }
      std::vector<Value> out;
      out.reserve(parts.size());
      for (auto& p : parts) out.emplace_back(std::move(p));
      return list_value(std::move(out));
    }
    if (name == "splitlines") {
      ArgBinder b(a, {"keepends"}, fname);
      std::vector<Value> out;
      for (auto& p : splitlines(s, bool_arg(r, b.get(0), false))) out.emplace_back(std::move(p));
      return list_value(std::move(out));
    }
    if (name == "startswith" || name == "endswith") {
      ArgBinder b(a, {"prefix", "start", "end"}, fname);
      if (!b.get(0)) throw TypeError(fname + "() takes at least 1 argument (0 given)");
      std::vector<std::string> options;
      // A tuple offers alternatives, and one match is enough. An empty tuple therefore gives
      // false.
      if (b.get(0)->is_tuple()) {
        for (const auto& v : b.get(0)->items()) {
          if (!v.is_string()) throw TypeError("tuple for " + fname + " must only contain str");
          options.push_back(v.as_string());
        }
      } else if (b.get(0)->is_string()) {
        options.push_back(b.get(0)->as_string());
      } else {
        throw TypeError(fname + " first arg must be str or a tuple of str, not " + b.get(0)->type_name());
      }
      std::string_view view = s;
      if (b.get(1) || b.get(2)) {
        // Start and end are character positions, while the comparison works on bytes. The offsets
        // have one entry more than there are characters, so an end equal to the length is a valid
        // index.
        auto offsets = utf8_offsets(s);
        auto n = static_cast<std::int64_t>(offsets.size()) - 1;
        // Negative positions count from the end, and results are held within the text. For 5
        // characters, -2 becomes 3, -9 becomes 0 and 9 becomes 5.
        auto norm = [&](std::int64_t i) { return i < 0 ? std::max<std::int64_t>(0, i + n) : std::min(i, n); };
        std::int64_t st = norm(int_arg(b.get(1), 0, "start"));
        std::int64_t en = norm(int_arg(b.get(2), n, "end"));
        // A start behind the end matches nothing, not even an empty prefix.
        if (st > en) return Value(false);
        view = view.substr(offsets[static_cast<std::size_t>(st)], offsets[static_cast<std::size_t>(en)] - offsets[static_cast<std::size_t>(st)]);
      }
      for (const auto& o : options) {
        if (name == "startswith" ? view.substr(0, o.size()) == o
                                 : (view.size() >= o.size() && view.substr(view.size() - o.size()) == o)) {
          return Value(true);
        }
      }
      return Value(false);
    }
    if (name == "upper") return Value(py_upper(s));
    if (name == "lower" || name == "casefold") return Value(py_lower(s));
    if (name == "title") return Value(py_title(s));
    if (name == "capitalize") return Value(py_capitalize(s));
    if (name == "swapcase") {
      std::string out;
      std::size_t pos = 0;
      while (pos < s.size()) {
        std::size_t b = pos;
        utf8_decode(s, pos);
        std::string ch = s.substr(b, pos - b);
        // Characters without case are not upper case, so they go through `py_upper`, which has
        // nothing to change in them.
        out += py_isupper(ch) ? py_lower(ch) : py_upper(ch);
      }
      return Value(out);
    }
    if (name == "replace") {
      ArgBinder b(a, {"old", "new", "count"}, fname);
      if (!b.get(0) || !b.get(1) || !b.get(0)->is_string() || !b.get(1)->is_string()) {
        throw TypeError("replace() arguments must be str");
      }
      std::string out = py_replace(r, s, b.get(0)->as_string(), b.get(1)->as_string(), int_arg(b.get(2), -1, "count"));
      r.check_string_size(out.size());
      return Value(std::move(out));
    }
    if (name == "format") {
      std::string out = brace_format(r, s, a);
      r.check_string_size(out.size());
      return Value(std::move(out));
    }
    if (name == "join") {
      ArgBinder b(a, {"iterable"}, fname);
      if (!b.get(0)) throw TypeError("join() takes exactly one argument (0 given)");
      std::string out;
      std::size_t i = 0;
      for (const auto& v : r.iterate(*b.get(0))) {
        // The method is stricter than the `join` filter: items that are not texts raise an error
        // and are not converted.
        if (!v.is_string()) {
          throw TypeError("sequence item " + std::to_string(i) + ": expected str instance, " + v.type_name() + " found");
        }
        // The counter serves twice: it gives the index for the message and shows whether a
        // separator is due.
        if (i++) out += s;
        out += v.as_string();
        r.check_string_size(out.size());
      }
      r.charge(out.size());
      return Value(std::move(out));
    }
    if (name == "find" || name == "rfind" || name == "index" || name == "count") {
      ArgBinder b(a, {"sub"}, fname);
      if (!b.get(0) || !b.get(0)->is_string()) throw TypeError("must be str");
      const std::string& sub = b.get(0)->as_string();
      if (name == "count") {
        // The search loop below would not advance with an empty text, so its count is given
        // directly: one place before each character and one at the end.
        if (sub.empty()) return Value(utf8_length(s) + 1);
        std::int64_t n = 0;
        // Matches do not overlap: "aa" is found twice in "aaaa".
        for (std::size_t p = s.find(sub); p != std::string::npos; p = s.find(sub, p + sub.size())) ++n;
        return Value(n);
      }
      std::size_t p = name == "rfind" ? s.rfind(sub) : s.find(sub);
      if (p == std::string::npos) {
        if (name == "index") throw TemplateRuntimeError("substring not found");
        return Value(-1);
      }
      // The hit is a byte position and has to be turned into a character index before the template
      // sees it.
      return Value(cp_index(s, p));
    }
    // An empty text satisfies none of these tests, as in Python, although "all characters match"
    // would be true of it.
    auto all_cp = [&](auto pred) {
      if (s.empty()) return false;
      std::size_t pos = 0;
      while (pos < s.size()) {
        if (!pred(static_cast<UChar32>(utf8_decode(s, pos)))) return false;
      }
      return true;
    };
    if (name == "isdigit" || name == "isdecimal" || name == "isnumeric") return Value(all_cp([](UChar32 cp) { return u_isdigit(cp) != 0; }));
    if (name == "isalpha") return Value(all_cp([](UChar32 cp) { return u_isalpha(cp) != 0; }));
    if (name == "isalnum") return Value(all_cp([](UChar32 cp) { return u_isalnum(cp) != 0; }));
    if (name == "isspace") return Value(all_cp([](UChar32 cp) { return py_isspace(static_cast<char32_t>(cp)); }));
    if (name == "isupper") return Value(py_isupper(s));
    if (name == "islower") return Value(py_islower(s));
    if (name == "zfill" || name == "center" || name == "ljust" || name == "rjust") {
      ArgBinder b(a, {"width", "fillchar"}, fname);
      std::int64_t width = int_arg(b.get(0), 0, "width");
      std::string fill = b.get(1) ? r.to_str(*b.get(1)) : std::string(name == "zfill" ? "0" : " ");
      auto len = static_cast<std::int64_t>(utf8_length(s));
      if (width <= len) return Value(s);
      r.check_string_size(static_cast<std::size_t>(width) * fill.size());
      auto n = static_cast<std::size_t>(width - len);
      auto rep = [&](std::size_t k) {
        std::string out;
        for (std::size_t i = 0; i < k; ++i) out += fill;
        return out;
      };
      if (name == "ljust") return Value(s + rep(n));
      if (name == "rjust") return Value(rep(n) + s);
      if (name == "zfill") {
        // Zeros go between the sign and the digits: "-5" filled to width 4 becomes "-005".
        if (!s.empty() && (s[0] == '-' || s[0] == '+')) return Value(s.substr(0, 1) + rep(n) + s.substr(1));
        return Value(rep(n) + s);
      }
      // The same rule for an odd blank as in the `center` filter.
      std::size_t left = n / 2 + (n & static_cast<std::size_t>(width) & 1);
      return Value(rep(left) + s + rep(n - left));
    }
    if (name == "partition" || name == "rpartition") {
      ArgBinder b(a, {"sep"}, fname);
      if (!b.get(0) || !b.get(0)->is_string()) throw TypeError("must be str");
      const std::string& sep = b.get(0)->as_string();
      if (sep.empty()) throw TemplateRuntimeError("empty separator");
      std::size_t p = name == "partition" ? s.find(sep) : s.rfind(sep);
      if (p == std::string::npos) {
        // Without a match the whole text takes the place that holds the unsearched rest: first for
        // `partition`, last for `rpartition`.
        return name == "partition" ? Value::make_tuple({Value(s), Value(""), Value("")})
                                   : Value::make_tuple({Value(""), Value(""), Value(s)});
      }
      return Value::make_tuple({Value(s.substr(0, p)), Value(sep), Value(s.substr(p + sep.size()))});
    }
    if (name == "removeprefix" || name == "removesuffix") {
      ArgBinder b(a, {"affix"}, fname);
      if (!b.get(0) || !b.get(0)->is_string()) throw TypeError("must be str");
      const std::string& x = b.get(0)->as_string();
      if (name == "removeprefix" && s.rfind(x, 0) == 0) return Value(s.substr(x.size()));
      if (name == "removesuffix" && !x.empty() && s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0) {
        return Value(s.substr(0, s.size() - x.size()));
      }
      return self;
    }
  } else if (self.is_list()) {
    // A reference to the list's own storage: changes made below are seen by everyone who holds
    // this list.
    auto& items = self.as_list().items;
    // These methods may compare each item, so they are charged by the length of the list before
    // they start.
    if (name == "index" || name == "count" || name == "remove") r.charge(items.size());
    if (name == "index" || name == "count") {
      ArgBinder b(a, {"value"}, fname);
      if (!b.get(0)) throw TypeError(fname + "() takes exactly one argument (0 given)");
      std::int64_t n = 0;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (py_equal(items[i], *b.get(0))) {
          if (name == "index") return Value(i);
          ++n;
        }
      }
      if (name == "index") throw TemplateRuntimeError(py_repr(*b.get(0)) + " is not in list");
      return Value(n);
    }
    if (name == "copy") return list_value(items);
    if (name == "append") {
      ArgBinder b(a, {"object"}, fname);
      if (!b.get(0)) throw TypeError("append() takes exactly one argument (0 given)");
      // The cycle and size checks both come before the insertion, so a refused call leaves the
      // list as it was.
      refuse_cycle(self, *b.get(0));
      r.check_list_size(items.size() + 1);
      items.push_back(*b.get(0));
      self.as_list().meter();
      return Value();
    }
    if (name == "extend") {
      ArgBinder b(a, {"iterable"}, fname);
      if (!b.get(0)) throw TypeError("extend() takes exactly one argument (0 given)");
      // The new items are collected in a vector of their own first. This lets a list be extended
      // by itself, since inserting from its own storage would read through iterators that the
      // growth invalidates.
      auto more = r.iterate(*b.get(0));
      for (const auto& v : more) refuse_cycle(self, v);
      r.check_list_size(items.size() + more.size());
      items.insert(items.end(), more.begin(), more.end());
      self.as_list().meter();
      return Value();
    }
    if (name == "insert") {
      ArgBinder b(a, {"index", "object"}, fname);
      if (!b.get(1)) throw TypeError("insert expected 2 arguments");
      auto n = static_cast<std::int64_t>(items.size());
      std::int64_t i = int_arg(b.get(0), 0, "index");
      // Indexes out of range are moved to the nearest end instead of raising. In a list of 3, -1
      // inserts at 2, -9 at 0 and 9 at 3, which appends.
      if (i < 0) i = std::max<std::int64_t>(0, i + n);
      i = std::min(i, n);
      refuse_cycle(self, *b.get(1));
      r.check_list_size(items.size() + 1);
      items.insert(items.begin() + i, *b.get(1));
      self.as_list().meter();
      return Value();
    }
    if (name == "pop") {
      ArgBinder b(a, {"index"}, fname);
      if (items.empty()) throw TemplateRuntimeError("pop from empty list");
      auto n = static_cast<std::int64_t>(items.size());
      std::int64_t i = int_arg(b.get(0), -1, "index");
      if (i < 0) i += n;
      // Unlike `insert`, an index that is still out of range after adding the length is an error.
      if (i < 0 || i >= n) throw TemplateRuntimeError("pop index out of range");
      // Copied before the erase, which destroys the element in the list.
      Value v = items[static_cast<std::size_t>(i)];
      items.erase(items.begin() + i);
      return v;
    }
    if (name == "remove") {
      ArgBinder b(a, {"value"}, fname);
      if (!b.get(0)) throw TypeError("remove() takes exactly one argument (0 given)");
      for (auto it = items.begin(); it != items.end(); ++it) {
        if (py_equal(*it, *b.get(0))) {
          // Erasing invalidates the iterator, so the method returns at once; later equal items
          // stay.
          items.erase(it);
          return Value();
        }
      }
      throw TemplateRuntimeError("list.remove(x): x not in list");
    }
    if (name == "clear") {
      items.clear();
      return Value();
    }
    if (name == "reverse") {
      std::reverse(items.begin(), items.end());
      return Value();
    }
    if (name == "sort") {
      ArgBinder b(a, {"reverse"}, fname);
      // `sorted` takes the items by value, so if a comparison raises, the list keeps its old
      // order.
      items = sorted(r, items, bool_arg(r, b.get(0), false), true, nullptr);
      self.as_list().meter();
      return Value();
    }
  } else if (self.is_dict()) {
    Dict& d = self.as_dict();
    if (name == "items" || name == "keys" || name == "values") {
      if (!a.empty()) throw TypeError(fname + "() takes no arguments");
      // A list is built and no live view is given out, so a template may change the dict while it
      // loops over the result.
      std::vector<Value> out;
      out.reserve(d.size());
      for (const auto& [k, v] : d.entries()) {
        out.push_back(name == "items" ? make_tuple2(k, v) : (name == "keys" ? k : v));
      }
      return list_value(std::move(out));
    }
    if (name == "get") {
      ArgBinder b(a, {"key", "default"}, fname);
      if (!b.get(0)) throw TypeError("get expected at least 1 argument, got 0");
      // A missing key is no error here; without a default it gives an empty Value.
      if (const Value* v = d.find(*b.get(0))) return *v;
      return b.get_or(1, Value());
    }
    if (name == "copy") return Value::make_dict(std::make_shared<Dict>(d));
    if (name == "pop") {
      ArgBinder b(a, {"key", "default"}, fname);
      if (!b.get(0)) throw TypeError("pop expected at least 1 argument, got 0");
      if (const Value* v = d.find(*b.get(0))) {
        // `v` points into the dict, so the value has to be copied before its entry is erased.
        Value out = *v;
        d.erase(*b.get(0));
        return out;
      }
      // Only the presence of a default counts: one that was passed as none is returned and
      // prevents the KeyError.
      if (b.get(1)) return *b.get(1);
      throw TemplateRuntimeError("KeyError: " + py_repr(*b.get(0)));
    }
    if (name == "popitem") {
      if (d.size() == 0) throw TemplateRuntimeError("popitem(): dictionary is empty");
      auto last = d.entries().back();
      d.mutable_entries().pop_back();
      return make_tuple2(last.first, last.second);
    }
    if (name == "setdefault") {
      ArgBinder b(a, {"key", "default"}, fname);
      if (!b.get(0)) throw TypeError("setdefault expected at least 1 argument, got 0");
      if (const Value* v = d.find(*b.get(0))) return *v;
      Value v = b.get_or(1, Value());
      // Checked only when the key is missing, as nothing is inserted otherwise.
      refuse_cycle(self, v);
      d.set(*b.get(0), v);
      return v;
    }
    if (name == "update") {
      if (a.positional.size() > 1) throw TypeError("update expected at most 1 argument");
      // All arguments are checked before the first entry is written, so a refusal leaves the dict
      // unchanged. It also refuses the dict itself as argument, so the loop below does not read
      // the entries it is changing.
      for (const auto& p : a.positional) refuse_cycle(self, p);
      for (const auto& [k, v] : a.named) refuse_cycle(self, v);
      if (!a.positional.empty()) {
        const Value& other = a.positional[0];
        if (other.is_dict()) {
          for (const auto& [k, v] : other.as_dict().entries()) d.set(k, v);
        } else {
          for (const auto& pair : r.iterate(other)) {
            auto kv = r.iterate(pair);
            if (kv.size() != 2) throw TemplateRuntimeError("dictionary update sequence element has wrong length");
            d.set(kv[0], kv[1]);
          }
        }
      }
      // Named arguments are applied last and therefore win over the same key in the positional
      // one.
      for (const auto& [k, v] : a.named) d.set(Value(k), v);
      return Value();
    }
    if (name == "clear") {
      d.clear();
      return Value();
    }
  }
  // Reached for names that the branches above do not handle and for other types: the attribute is
  // looked up as usual and then called with the untouched arguments.
  return r.call(r.getattr(self, name), a);
}

}  // namespace qorv_support::jinja::detail

namespace qorv_support::jinja {

using detail::R;

// Registers the filters under their template names. Some functions appear under two names, such as
// `count` and `length`, so a change to one of them affects both.
FilterTable default_filters() {
  using namespace detail;
  FilterTable t;
  t.set("abs", f_abs);
  t.set("attr", f_attr);
  t.set("batch", f_batch);
  t.set("capitalize", f_capitalize);
  t.set("center", f_center);
  t.set("count", f_length);
  t.set("d", f_default);
  t.set("default", f_default);
  t.set("dictsort", f_dictsort);
  t.set("e", f_escape);
  t.set("escape", f_escape);
  t.set("filesizeformat", f_filesizeformat);
  t.set("first", f_first);
  t.set("float", f_float);
  t.set("forceescape", f_forceescape);
  t.set("format", f_format);
  t.set("groupby", f_groupby);
  t.set("indent", f_indent);
  t.set("int", f_int);
  t.set("items", f_items);
  t.set("join", f_join);
  t.set("last", f_last);
  t.set("length", f_length);
  t.set("list", f_list);
  t.set("lower", f_lower);
  t.set("map", f_map);
  t.set("max", f_max);
  t.set("min", f_min);
  t.set("pprint", f_pprint);
  t.set("random", f_random);
  t.set("reject", f_reject);
  t.set("rejectattr", f_rejectattr);
  t.set("replace", f_replace);
  t.set("reverse", f_reverse);
  t.set("round", f_round);
  t.set("safe", f_safe);
  t.set("select", f_select);
  t.set("selectattr", f_selectattr);
  t.set("slice", f_slice);
  t.set("sort", f_sort);
  t.set("string", f_string);
  t.set("striptags", f_striptags);
  t.set("sum", f_sum);
  t.set("title", f_title);
  t.set("tojson", f_tojson);
  t.set("trim", f_trim);
  t.set("truncate", f_truncate);
  t.set("unique", f_unique);
  t.set("upper", f_upper);
  t.set("urlencode", f_urlencode);
  t.set("wordcount", f_wordcount);
  t.set("xmlattr", f_xmlattr);
  return t;
}

// Comparison tests are registered under their symbols and under words, which lets a template pass
// them by name: `select('>', 5)` and `select('gt', 5)` run the same function.
TestTable default_tests() {
  using namespace detail;
  TestTable t;
  t.set("odd", t_odd);
  t.set("even", t_even);
  t.set("divisibleby", t_divisibleby);
  t.set("defined", t_defined);
  t.set("undefined", t_undefined);
  t.set("filter", t_filter);
  t.set("test", t_test);
  t.set("none", t_none);
  t.set("boolean", t_boolean);
  t.set("false", t_false);
  t.set("true", t_true);
  t.set("integer", t_integer);
  t.set("float", t_float);
  t.set("lower", t_lower);
  t.set("upper", t_upper);
  t.set("string", t_string);
  t.set("mapping", t_mapping);
  t.set("number", t_number);
  t.set("sequence", t_sequence);
  t.set("iterable", t_iterable);
  t.set("callable", t_callable);
  t.set("sameas", t_sameas);
  t.set("escaped", t_escaped);
  t.set("in", t_in);
  t.set("==", t_eq);
  t.set("eq", t_eq);
  t.set("equalto", t_eq);
  t.set("!=", t_ne);
  t.set("ne", t_ne);
  t.set(">", t_gt);
  t.set("gt", t_gt);
  t.set("greaterthan", t_gt);
  t.set(">=", t_ge);
  t.set("ge", t_ge);
  t.set("<", t_lt);
  t.set("lt", t_lt);
  t.set("lessthan", t_lt);
  t.set("<=", t_le);
  t.set("le", t_le);
  return t;
}

// Builds the global functions. Those that create stateful objects make a new one at each call, so
// two cyclers or namespaces in a template do not influence each other.
GlobalTable default_globals() {
  using namespace detail;
  GlobalTable g;
  g.set("range", make_function("range", [](Context& c, CallArgs& a) { return range_of(c, a); }));
  g.set("dict", make_function("dict", [](Context& c, CallArgs& a) {
          auto d = std::make_shared<Dict>();
          if (a.positional.size() > 1) throw TypeError("dict expected at most 1 argument, got " + std::to_string(a.positional.size()));
          if (!a.positional.empty()) {
            const Value& src = a.positional[0];
            if (src.is_dict()) {
              *d = src.as_dict();
            } else {
              for (const auto& pair : c.iterate(src)) {
                auto kv = c.iterate(pair);
                if (kv.size() != 2) throw TemplateRuntimeError("dictionary update sequence element has wrong length");
                d->set(kv[0], kv[1]);
              }
            }
          }
          // Keyword arguments come after the positional source, so they replace equal keys from
          // it.
          for (const auto& [k, v] : a.named) d->set(Value(k), v);
          return Value::make_dict(std::move(d));
        }));
  g.set("lipsum", make_function("lipsum", [](Context& c, CallArgs& a) {
          ArgBinder b(a, {"n", "html", "min", "max"}, "generate_lorem_ipsum");
          std::int64_t n = int_arg(b.get(0), 5, "n");
          bool html = bool_arg(c, b.get(1), true);
          std::int64_t lo = int_arg(b.get(2), 20, "min");
          std::int64_t hi = int_arg(b.get(3), 100, "max");
          // Bounds the output at 1000 paragraphs of 10000 words. The test on `lo` and `hi` also
          // meets the distribution's requirement that its lower limit does not exceed the upper
          // one.
          if (n < 0 || n > 1000 || lo < 1 || hi < lo || hi > 10000) throw TemplateRuntimeError("lipsum arguments out of range");
          std::mt19937 rng(std::random_device{}());
          std::vector<std::string> paragraphs;
          for (std::int64_t p = 0; p < n; ++p) {
            std::uniform_int_distribution<std::int64_t> len(lo, hi);
            std::int64_t words = len(rng);
            std::string text;
            for (std::int64_t w = 0; w < words; ++w) {
              std::string word = kLorem[rng() % (sizeof kLorem / sizeof kLorem[0])];
              if (w == 0) word[0] = static_cast<char>(word[0] - 32);
              if (w) text += ' ';
              text += word;
            }
            text += '.';
            paragraphs.push_back(text);
          }
          std::string out;
          for (std::size_t i = 0; i < paragraphs.size(); ++i) {
            if (html) out += "<p>" + paragraphs[i] + "</p>";
            else out += paragraphs[i];
            // Markup paragraphs stand on lines of their own, while plain ones need an empty line
            // between them to be recognisable. No separator follows the last one.
            if (i + 1 < paragraphs.size()) out += html ? "\n" : "\n\n";
          }
          return html ? Value::make_markup(out) : Value(out);
        }));
  g.set("cycler", make_function("cycler", [](Context& c, CallArgs& a) {
          if (a.positional.empty()) throw TemplateRuntimeError("at least one item has to be provided");
          auto cycler = std::make_shared<Cycler>(a.positional);
          R(c).keep_object(cycler);
          return Value(cycler);
        }));
  g.set("joiner", make_function("joiner", [](Context& c, CallArgs& a) {
          ArgBinder b(a, {"sep"}, "joiner");
          // A joiner holds nothing but text and so cannot be part of a reference cycle. It is not
          // passed to `keep_object`, unlike a cycler or a namespace, which can hold arbitrary
          // values.
          return Value(std::make_shared<Joiner>(b.get(0) ? c.to_str(*b.get(0)) : std::string(", ")));
        }));
  g.set("namespace", make_function("namespace", [](Context& c, CallArgs& a) {
          auto ns = std::make_shared<Namespace>();
          for (const auto& p : a.positional) {
            if (p.is_dict()) {
              // Keys are converted to text, because attributes are looked up by name.
              for (const auto& [k, v] : p.as_dict().entries()) ns->attrs.set(Value(c.to_str(k)), v);
            } else {
              for (const auto& pair : c.iterate(p)) {
                auto kv = c.iterate(pair);
                if (kv.size() != 2) throw TemplateRuntimeError("dictionary update sequence element has wrong length");
                ns->attrs.set(Value(c.to_str(kv[0])), kv[1]);
              }
            }
          }
          for (const auto& [k, v] : a.named) ns->attrs.set(Value(k), v);
          R(c).keep_object(ns);
          return Value(ns);
        }));
  return g;
}

// Makes the function for a Python built-in when its name is asked for. An unknown name gives an
// undefined value that carries the name, so it is left to the use of that value whether an error
// follows.
Value python_builtin(std::string_view name) {
  using namespace detail;
  if (name == "range") return make_function("range", [](Context& c, CallArgs& a) { return range_of(c, a); });
  if (name == "len") {
    return make_function("len", [](Context& c, CallArgs& a) {
      if (a.positional.size() != 1 || !a.named.empty()) throw TypeError("len() takes exactly one argument");
      return Value(py_len(c, a.positional[0]));
    });
  }
  if (name == "enumerate") {
    return make_function("enumerate", [](Context& c, CallArgs& a) {
      ArgBinder b(a, {"iterable", "start"}, "enumerate");
      if (!b.get(0)) throw TypeError("enumerate() missing required argument 'iterable'");
      std::int64_t i = int_arg(b.get(1), 0, "start");
      std::vector<Value> out;
      // All pairs are built at once, not lazily. `start` shifts the numbers only: items x and y
      // with start 1 give (1, x) and (2, y).
      for (const auto& v : c.iterate(*b.get(0))) out.push_back(make_tuple2(Value(i++), v));
      return list_value(std::move(out));
    });
  }
  if (name == "zip") {
    return make_function("zip", [](Context& c, CallArgs& a) {
      if (!a.named.empty()) throw TypeError("zip() takes no keyword arguments");
      std::vector<std::vector<Value>> seqs;
      for (const auto& p : a.positional) seqs.push_back(c.iterate(p));
      std::vector<Value> out;
      if (seqs.empty()) return list_value({});
      std::size_t n = seqs[0].size();
      // The shortest input sets the length, so the surplus items of longer ones are ignored.
      for (const auto& s : seqs) n = std::min(n, s.size());
      for (std::size_t i = 0; i < n; ++i) {
        std::vector<Value> row;
        for (const auto& s : seqs) row.push_back(s[i]);
        out.push_back(Value::make_tuple(std::move(row)));
      }
      return list_value(std::move(out));
    });
  }
  if (name == "max" || name == "min") {
    bool want_max = name == "max";
    return make_function(std::string(name), [want_max](Context& c, CallArgs& a) {
      const Value* fallback = a.find_named("default");
      for (const auto& [k, v] : a.named) {
        if (k != "default") throw TypeError(std::string(want_max ? "max" : "min") + "() got an unexpected keyword argument '" + k + "'");
      }
      std::vector<Value> items;
      // A single argument is the sequence to search, several are the candidates themselves:
      // max([1, 3]) and max(1, 3) both give 3.
      if (a.positional.size() == 1) items = c.iterate(a.positional[0]);
      else if (a.positional.empty()) throw TypeError(std::string(want_max ? "max" : "min") + " expected at least 1 argument, got 0");
      else items = a.positional;
      if (items.empty()) {
        // The default matters only for an empty sequence; without it that is an error, in contrast
        // to the filters, which return an undefined value.
        if (fallback) return *fallback;
        throw TemplateRuntimeError(std::string(want_max ? "max" : "min") + "() arg is an empty sequence");
      }
      // Texts are compared with their case here, whereas the `min` and `max` filters ignore it by
      // default. The message is left empty because empty input has been dealt with above.
      return min_max(c, items, want_max, true, nullptr, "");
    });
  }
  if (name == "sum") {
    return make_function("sum", [](Context& c, CallArgs& a) {
      ArgBinder b(a, {"iterable", "start"}, "sum");
      if (!b.get(0)) throw TypeError("sum() takes at least 1 positional argument (0 given)");
      Value start = b.get_or(1, Value(0));
      if (start.is_string()) throw TypeError("sum() can't sum strings [use ''.join(seq) instead]");
      return do_sum(c, *b.get(0), nullptr, start);
    });
  }
  if (name == "abs") {
    return make_function("abs", [](Context& c, CallArgs& a) {
      if (a.positional.size() != 1 || !a.named.empty()) throw TypeError("abs() takes exactly one argument");
      // `f_abs` takes its number as the filtered value and refuses further arguments, so it gets
      // an empty set and not `a`.
      CallArgs none;
      return f_abs(c, a.positional[0], none);
    });
  }
  if (name == "round") {
    return make_function("round", [](Context& c, CallArgs& a) {
      ArgBinder b(a, {"number", "ndigits"}, "round");
      if (!b.get(0)) throw TypeError("round() missing required argument 'number'");
      const Value& x = *b.get(0);
      R(c).check_defined(x);
      if (!x.is_number()) throw TypeError("type " + x.type_name() + " doesn't define __round__ method");
      const Value* nd = b.get(1);
      if (nd == nullptr || nd->is_none()) {
        if (!x.is_float()) return Value(x.as_int());
        // Halves go to the even neighbour, so round(2.5) is 2. Without `ndigits` the result is an
        // integer, which makes the range test below necessary before the cast.
        double r = std::nearbyint(x.as_double());
        if (!std::isfinite(r) || std::fabs(r) > 9.2e18) throw TemplateRuntimeError("cannot convert float to integer");
        return Value(static_cast<std::int64_t>(r));
      }
      std::int64_t n = int_arg(nd, 0, "ndigits");
      if (!x.is_float()) {
        if (n >= 0) return Value(x.as_int());
        double p = std::pow(10.0, static_cast<double>(-n));
        // For an integer, negative digits round to tens, hundreds and so on: 1250 with -2 is
        // divided to 12.5, rounded to the even 12 and gives 1200.
        return Value(static_cast<std::int64_t>(std::nearbyint(static_cast<double>(x.as_int()) / p) * p));
      }
      return Value(py_round(x.as_double(), n));
    });
  }
  return Value::make_undefined_name(name);
}

// A `tojson` variant with options of its own. Other than `f_tojson` it does no HTML escaping,
// returns plain text, and by default keeps non-ASCII characters and the order of keys.
Filter chat_tojson_filter() {
  return [](Context& c, const Value& in, CallArgs& a) {
    using detail::indent_unit;
    using detail::bool_arg;
    using detail::int_arg;
    ArgBinder b(a, {"ensure_ascii", "indent", "separators", "sort_keys"}, "tojson");
    JsonDumpOptions o;
    o.ensure_ascii = bool_arg(c, b.get(0), false);
    o.sort_keys = bool_arg(c, b.get(3), false);
    if (b.get(1) && !b.get(1)->is_none()) {
      o.has_indent = true;
      if (b.get(1)->is_string()) o.indent = b.get(1)->as_string();
      else o.indent = indent_unit(c, int_arg(b.get(1), 0, "indent"));
    }
    o.max_size = c.limits().max_string_length;
    if (b.get(2) && !b.get(2)->is_none()) {
      // The pair is read in Python's order: item separator first, key separator second.
      auto seps = c.iterate(*b.get(2));
      if (seps.size() != 2) throw TemplateRuntimeError("separators must be a pair");
      o.explicit_separators = true;
      o.item_separator = c.to_str(seps[0]);
      o.key_separator = c.to_str(seps[1]);
    }
    std::string text = json_dumps(in, o);
    c.check_string_size(text.size());
    return Value(std::move(text));
  };
}

Value raise_exception_function() {
  return make_function("raise_exception", [](Context& c, CallArgs& a) -> Value {
    using detail::bool_arg;
    ArgBinder b(a, {"message"}, "raise_exception");
    // This function has no normal return: it ends the render with the template's own message,
    // which is empty if none was given.
    throw TemplateRuntimeError(b.get(0) ? c.to_str(*b.get(0)) : std::string());
  });
}

Value strftime_now_function() {
  return make_function("strftime_now", [](Context& c, CallArgs& a) -> Value {
    ArgBinder b(a, {"format"}, "strftime_now");
    if (!b.get(0)) throw TypeError("strftime_now() missing required argument 'format'");
    std::string format = c.to_str(*b.get(0));
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // The re-entrant form fills a local structure, where `localtime` would use one shared by all
    // threads. The time is that of the machine's time zone.
    localtime_r(&now, &tm);
    std::string out(256, '\0');
    while (true) {
      std::size_t n = std::strftime(out.data(), out.size(), format.c_str(), &tm);
      // strftime returns 0 both when the buffer is too small and when the result is really empty,
      // so the two cannot be told apart. The buffer is doubled from 256 bytes on and the attempts
      // end at 131072, when an empty text is returned. An empty format is known to give nothing
      // and returns at once.
      if (n > 0 || format.empty() || out.size() > 65536) {
        out.resize(n);
        return Value(out);
      }
      out.resize(out.size() * 2);
    }
  });
}

}  // namespace qorv_support::jinja
