// deprecated: wraps a callable so that each call first logs a deprecation warning.
//
//   #include "qorv_core/json.hpp"
//   #include "qorv_core/task.hpp"
//   auto invoke = [](qorv_core::Json args) -> qorv_core::Task<qorv_core::Json> { co_return args; };
//   auto old_invoke = qorv_core::deprecated({.deprecated_in = "0.5.0", .removed_in = "0.7.0",
//                                            .details = "Use invoke() instead."})(
//       "old_invoke", invoke);
//   qorv_core::Json args = {{"q", 1}};
//   qorv_core::Json out = co_await old_invoke(args);  // warns, then runs
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace qorv_core {

struct DeprecatedOptions {
  std::string deprecated_in{};
  std::string removed_in{};
  // What to use instead.
  std::string details{};
};

// "NAME is deprecated since vX and will be removed in vY. DETAILS", on the logger
// "qorv_core.deprecated" at warning level, at every call.
void warn_deprecated(std::string_view name, const DeprecatedOptions& options) noexcept;

template <typename F>
class DeprecatedCallable {
 public:
  DeprecatedCallable(std::string name, DeprecatedOptions options, F f)
      : name_(std::move(name)), options_(std::move(options)), f_(std::move(f)) {}

  // A coroutine's wrapper warns when called, before the coroutine is awaited.
  template <typename... A>
  decltype(auto) operator()(A&&... args) const {
    warn_deprecated(name_, options_);
    return f_(std::forward<A>(args)...);
  }
  const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
  DeprecatedOptions options_;
  F f_;
};

// The decorator made from the three texts; apply it to a name and a callable.
struct Deprecated {
  DeprecatedOptions options;
  template <typename F>
  DeprecatedCallable<std::decay_t<F>> operator()(std::string name, F&& f) const {
    return {std::move(name), options, std::forward<F>(f)};
  }
};

inline Deprecated deprecated(DeprecatedOptions options) {
  return Deprecated{std::move(options)};
}

}  // namespace qorv_core
