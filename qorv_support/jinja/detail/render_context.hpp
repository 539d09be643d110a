// What the builtins, the operators and the formatting need of a render beyond the public
// Context, and what each gives the renderer. The renderer implements RenderContext; the files
// of the builtins and of the formatting see this header, never the renderer's.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "qorv_support/jinja/jinja.hpp"

namespace qorv_support::jinja::detail {

// Work units of one call (a macro, a function, a filter, a test, a method): about what
// visiting that many items costs.
inline constexpr std::size_t kCallWork = 32;

enum class BinOp { add, sub, mul, div, floordiv, mod, pow, concat };

class RenderContext : public Context {
 public:
  // Charges `items` visited elements (or bytes) to the render's work budget.
  virtual void charge(std::size_t items) = 0;
  [[noreturn]] virtual void undefined_error(const Value& undefined) const = 0;
  void check_defined(const Value& value) const {
    if (value.is_undefined()) undefined_error(value);
  }
  // True when `name` is a method of the value's type.
  virtual bool has_method(const Value& self, std::string_view name) const = 0;
  // True when the environment has a filter, or a test, of that name.
  virtual bool has_filter(std::string_view name) const = 0;
  virtual bool has_test(std::string_view name) const = 0;
  // An object that may hold cycles, released when the render ends (see Renderer).
  virtual void keep_object(const std::shared_ptr<Object>& o) = 0;
};

// Python operators (render.cpp).
Value py_binary(RenderContext& r, BinOp op, const Value& a, const Value& b);
bool py_less(const Value& a, const Value& b);
bool py_contains(RenderContext& r, const Value& container, const Value& item);
std::string html_escape(std::string_view text);
// "%s" % args and str.format, as Python formats them (format.cpp).
std::string percent_format(RenderContext& r, std::string_view format, const Value& args);
std::string brace_format(RenderContext& r, std::string_view format, const CallArgs& args);
// The methods of strings, lists and mappings (builtins.cpp).
Value call_builtin_method(RenderContext& r, const Value& self, std::string_view name,
                          CallArgs& args);

}  // namespace qorv_support::jinja::detail
