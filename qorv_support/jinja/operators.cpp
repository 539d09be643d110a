// Python's binary operators, ordering and membership on template values.
#include <cmath>
#include <limits>

#include "qorv_support/jinja/detail/render_context.hpp"

namespace qorv_support::jinja::detail {

// Evaluates the template's binary operators, the less-than ordering and the membership test with
// Python's results, on 64-bit integers, doubles, texts and lists. py_binary picks a branch by
// operator, then tries integers, other numbers and sequences in that order, and ends in a
// TypeError when no pairing fits. Integer overflow raises a SecurityError. Operations that build
// or scan texts and lists charge the render's work bound through the RenderContext, while the
// escaping here serves the joining of markup with plain text.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// Being noreturn, it can end a case in py_binary without a break and without falling into the next
// operator.
[[noreturn]] void unsupported(const char* op, const Value& a, const Value& b) {
  throw TypeError(std::string("unsupported operand type(s) for ") + op + ": '" + a.type_name() + "' and '" +
                  b.type_name() + "'");
}

// The overflow builtins store a wrapped result and report it by their return value; this turns
// that flag into an error, so a wrapped number never reaches the template.
std::int64_t checked(bool overflow, std::int64_t v) {
  if (overflow) throw SecurityError("integer result exceeds the supported range");
  return v;
}

Value repeat(RenderContext& r, const Value& seq, std::int64_t times) {
  // A zero or negative count gives an empty sequence of the same kind, as in Python. It also makes
  // the cast to an unsigned count below valid.
  if (times <= 0) return seq.is_string() ? Value(std::string()) : (seq.is_tuple() ? Value::make_tuple({}) : Value::make_list());
  auto n = static_cast<std::size_t>(times);
  if (seq.is_string()) {
    const std::string& s = seq.as_string();
    // Dividing the limit instead of multiplying the sizes keeps the test itself from overflowing,
    // and the product below is then known to fit. With a limit of 16777216 and a 3-byte text,
    // 5592405 repeats pass and 5592406 fail.
    if (!s.empty() && n > r.limits().max_string_length / s.size()) throw SecurityError("text exceeds the size limit");
    r.charge(s.size() * n);
    // Doubling: a few large copies instead of n small appends.
    std::string out;
    const std::size_t total = s.size() * n;
    if (total == 0) return Value(std::move(out));
    if (s.size() == 1) return Value(std::string(total, s[0]));
    out.reserve(total);
    out += s;
    while (out.size() * 2 <= total) out.append(out.data(), out.size());
    // Fills what doubling left over, which is always shorter than the text so far. For "abc" times
    // 5 the text grows 3, 6, 12 bytes, stops because 24 exceeds 15, and takes its last 3 bytes
    // from its own start.
    out.append(out.data(), total - out.size());
    return Value(std::move(out));
  }
  const auto& items = seq.items();
  if (!items.empty() && n > r.limits().max_list_length / items.size()) throw SecurityError("list exceeds the size limit");
  r.charge(items.size() * n);
  std::vector<Value> out;
  out.reserve(items.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), items.begin(), items.end());
  return seq.is_tuple() ? Value::make_tuple(std::move(out)) : Value::make_list(std::move(out));
}

// C++ division truncates toward zero while Python rounds down, so an inexact quotient of operands
// with different signs is lowered by one: -7 // 2 truncates to -3 and becomes -4. The caller must
// rule out a zero divisor.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // The one quotient that does not fit: negating the minimum gives 2^63, and the division would be
  // undefined behaviour.
  if (a == std::numeric_limits<std::int64_t>::min() && b == -1) throw SecurityError("integer result exceeds the supported range");
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The result takes the sign of the divisor, as in Python: -7 % 3 has remainder -1 and becomes 2,
// and 7 % -3 turns 1 into -2. The divisor must not be zero.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  // Any integer leaves 0 here, and returning early avoids the minimum value % -1, which is
  // undefined in C++.
  if (b == -1) return 0;
  std::int64_t m = a % b;
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

// Same sign rule as floor_mod: fmod(-7.5, 2) is -1.5, which becomes 0.5.
double float_mod(double a, double b) {
  double m = std::fmod(a, b);
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

}  // namespace

Value py_binary(RenderContext& r, BinOp op, const Value& a, const Value& b) {
  if (op == BinOp::concat) {
    // A plain text even under autoescape: the output escapes it as a whole.
    std::string out;
    // Undefined operands go through the context, which applies the environment's undefined
    // behaviour to them.
    if (a.is_undefined() || b.is_undefined()) {
      out = r.to_str(a);
      out += r.to_str(b);
    } else {
      py_str_append(out, a);
      py_str_append(out, b);
    }
    r.check_string_size(out.size());
    r.charge(out.size());
    return Value(std::move(out));
  }
  // Concat has already returned, so these checks apply to the other operators only.
  r.check_defined(a);
  r.check_defined(b);
  // Booleans count as integers. Each case must test ints before nums, since integers satisfy both
  // and doubles lose exactness above 2^53.
  const bool ints = (a.is_int() || a.is_bool()) && (b.is_int() || b.is_bool());
  const bool nums = a.is_number() && b.is_number();
  std::int64_t iv = 0;
  switch (op) {
    case BinOp::add:
      if (ints) {
        bool overflow = __builtin_add_overflow(a.as_int(), b.as_int(), &iv);
        return Value(checked(overflow, iv));
      }
      if (nums) return Value(a.as_double() + b.as_double());
      if (a.is_string() && b.is_string()) {
        r.check_string_size(a.as_string().size() + b.as_string().size());
        r.charge(a.as_string().size() + b.as_string().size());
        // One safe side makes the result markup: safe "<b>" plus plain "a&b" gives "<b>a&amp;b".
        if (a.is_safe() || b.is_safe()) {
          // Markup plus text escapes the plain side.
          std::string left = a.is_safe() ? a.as_string() : html_escape(a.as_string());
          return Value::make_markup(left + (b.is_safe() ? b.as_string() : html_escape(b.as_string())));
        }
        return Value(a.as_string() + b.as_string());
      }
      // A list and a tuple do not join; such a pair falls to the errors below.
      if (a.is_list() && b.is_list() && a.is_tuple() == b.is_tuple()) {
        r.check_list_size(a.items().size() + b.items().size());
        r.charge(a.items().size() + b.items().size());
        std::vector<Value> out = a.items();
        out.insert(out.end(), b.items().begin(), b.items().end());
        return a.is_tuple() ? Value::make_tuple(std::move(out)) : Value::make_list(std::move(out));
      }
      if (a.is_string()) throw TypeError("can only concatenate str (not \"" + b.type_name() + "\") to str");
      if (a.is_list() && !a.is_tuple()) throw TypeError("can only concatenate list (not \"" + b.type_name() + "\") to list");
      unsupported("+", a, b);
    case BinOp::sub:
      if (ints) {
        bool overflow = __builtin_sub_overflow(a.as_int(), b.as_int(), &iv);
        return Value(checked(overflow, iv));
      }
      if (nums) return Value(a.as_double() - b.as_double());
      unsupported("-", a, b);
    case BinOp::mul:
      if (ints) {
        bool overflow = __builtin_mul_overflow(a.as_int(), b.as_int(), &iv);
        return Value(checked(overflow, iv));
      }
      if (nums) return Value(a.as_double() * b.as_double());
      // The count may stand on either side, so 3 * "ab" and "ab" * 3 give the same text.
      if ((a.is_string() || a.is_list()) && (b.is_int() || b.is_bool())) return repeat(r, a, b.as_int());
      if ((b.is_string() || b.is_list()) && (a.is_int() || a.is_bool())) return repeat(r, b, a.as_int());
      if (a.is_string() || b.is_string() || a.is_list() || b.is_list()) {
        const Value& other = (a.is_string() || a.is_list()) ? b : a;
        throw TypeError("can't multiply sequence by non-int of type '" + other.type_name() + "'");
      }
      unsupported("*", a, b);
    case BinOp::div:
      // Division yields a float even for two integers, so 6 / 3 is 2.0.
      if (nums) {
        if (b.as_double() == 0.0) throw TemplateRuntimeError("division by zero");
        return Value(a.as_double() / b.as_double());
      }
      unsupported("/", a, b);
    case BinOp::floordiv:
      if (ints) {
        if (b.as_int() == 0) throw TemplateRuntimeError("integer division or modulo by zero");
        return Value(floor_div(a.as_int(), b.as_int()));
      }
      if (nums) {
        if (b.as_double() == 0.0) throw TemplateRuntimeError("float floor division by zero");
        return Value(std::floor(a.as_double() / b.as_double()));
      }
      unsupported("//", a, b);
    case BinOp::mod:
      if (ints) {
        if (b.as_int() == 0) throw TemplateRuntimeError("integer division or modulo by zero");
        return Value(floor_mod(a.as_int(), b.as_int()));
      }
      if (nums) {
        if (b.as_double() == 0.0) throw TemplateRuntimeError("float modulo");
        return Value(float_mod(a.as_double(), b.as_double()));
      }
      // With a text on the left, % is formatting rather than a remainder.
      if (a.is_string()) return Value(percent_format(r, a.as_string(), b));
      unsupported("%", a, b);
    case BinOp::pow:
      // Squaring takes one step per bit of the exponent. For 3 ** 5 the result becomes 3, the base
      // goes to 9 and then 81, and the last bit gives 3 * 81 = 243.
      if (ints && b.as_int() >= 0) {
        std::int64_t base = a.as_int();
        std::int64_t e = b.as_int();
        std::int64_t result = 1;
        while (e > 0) {
          if (e & 1) {
            bool overflow = __builtin_mul_overflow(result, base, &result);
            checked(overflow, result);
          }
          e >>= 1;
          // Skips the square that no later bit would use. Without this test 2 ** 32 would fail on
          // squaring 2^32, although its result fits.
          if (e > 0) {
            bool overflow = __builtin_mul_overflow(base, base, &base);
            checked(overflow, base);
          }
        }
        return Value(result);
      }
      // Negative integer exponents land here too, so 2 ** -1 is 0.5.
      if (nums) {
        if (a.as_double() == 0.0 && b.as_double() < 0) throw TemplateRuntimeError("0.0 cannot be raised to a negative power");
        return Value(std::pow(a.as_double(), b.as_double()));
      }
      unsupported("** or pow()", a, b);
    case BinOp::concat: break;
  }
  return Value();
}

bool py_less(const Value& a, const Value& b) {
  NestingGuard guard;
  if (a.is_number() && b.is_number()) {
    // Two integers are compared as integers, because large neighbouring values can become equal as
    // doubles.
    if (a.is_float() || b.is_float()) return a.as_double() < b.as_double();
    return a.as_int() < b.as_int();
  }
  if (a.is_string() && b.is_string()) return a.as_string() < b.as_string();
  if (a.is_list() && b.is_list() && a.is_tuple() == b.is_tuple()) {
    const auto& x = a.items();
    const auto& y = b.items();
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
      // The first unequal pair decides, so elements that have no ordering raise an error only when
      // they are that pair. If no pair differs, the shorter sequence is less: [1] < [1, 2].
      if (!py_equal(x[i], y[i])) return py_less(x[i], y[i]);
    }
    return x.size() < y.size();
  }
  if (a.is_undefined() || b.is_undefined()) {
    const Value& u = a.is_undefined() ? a : b;
    throw UndefinedError(u.undefined_info() ? u.undefined_info()->message() : "value is undefined");
  }
  throw TypeError("'<' not supported between instances of '" + a.type_name() + "' and '" + b.type_name() + "'");
}

bool py_contains(RenderContext& r, const Value& container, const Value& item) {
  switch (container.type()) {
    case Value::Type::string:
      if (!item.is_string()) {
        r.check_defined(item);
        throw TypeError("'in <string>' requires string as left operand, not " + item.type_name());
      }
      // The whole text is charged up front, wherever the match lies. An empty item is found in any
      // text.
      r.charge(container.as_string().size());
      return container.as_string().find(item.as_string()) != std::string::npos;
    case Value::Type::list:
      r.charge(container.items().size());
      for (const auto& v : container.items()) {
        if (py_equal(v, item)) return true;
      }
      return false;
    // Membership in a mapping looks at its keys, not its values.
    case Value::Type::dict: return container.as_dict().find(item) != nullptr;
    // Iterating applies the environment's undefined behaviour, which may raise an error; otherwise
    // an undefined container holds nothing.
    case Value::Type::undefined: r.iterate(container); return false;
    default: throw TypeError("argument of type '" + container.type_name() + "' is not iterable");
  }
}

}  // namespace qorv_support::jinja::detail
