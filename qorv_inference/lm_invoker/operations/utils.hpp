// What every operation namespace shares: the supported-method report, the refusal of an
// operation a provider lacks, and the error wrapping of the file and skill families.
//
//   ns.supported_methods().contains("upload");
//   co_await ns.upload(file);   // OperationUnsupportedError when the provider has no files
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include "qorv_core/async_sync.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/lm_invoker/operations/invoker_contract.hpp"

namespace qorv_inference::lm_invoker::operations {

using MethodSet = std::set<std::string, std::less<>>;

inline constexpr std::string_view _OPERATION_WRAPPED = "_operation_error_wrapped";

class SupportedMethodsMixin {
 public:
  virtual ~SupportedMethodsMixin() = default;
  // The nearest class's own declaration; a class declares a complete set, never extends one.
  virtual const MethodSet& _supported_methods() const;
  // What the object reports; a namespace may override it (for example to report nothing
  // when its invoker's configuration rules the provider's operations out).
  virtual const MethodSet& supported_methods() const { return _supported_methods(); }
  // The name of the most derived namespace class.
  virtual std::string class_name() const = 0;
};

// OperationUnsupportedError for `operation` ("file.list()" or "skill.version"), named after
// the invoker's class.
[[noreturn]] void refuse_operation(const OperationsInvoker& invoker, std::string_view operation);

// The string form of a caught failure, as the wrapped message shows it.
std::string error_text(const std::exception_ptr& error);
// Outside cancellation: the SDK's one test.
using qorv_core::is_cancellation;

// Runs `operation`; a failure other than an `ErrorClass` (or a cancellation) becomes an
// `ErrorClass` "Failed to execute `<label>()`: <error>" named after the namespace, with the
// failure as its cause.
template <typename ErrorClass, typename R>
qorv_core::Task<R> _wrap_operation(const SupportedMethodsMixin& self, std::string label,
                                   const std::function<qorv_core::Task<R>()>& operation) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await operation();
      co_return;
    } else {
      co_return co_await operation();
    }
  } catch (const ErrorClass&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (is_cancellation(failure)) std::rethrow_exception(failure);
  throw ErrorClass(qorv_inference::exceptions::InvokerErrorArgs{
      .message = "Failed to execute `" + label + "()`: " + error_text(failure),
      .class_name = self.class_name(),
      .error = failure});
}

namespace detail {
// True when the most derived definition of a hook is not the family base's own.
template <typename Base, typename C, typename R, typename... A>
constexpr bool defined_below(R (C::*)(A...)) {
  return !std::is_same_v<C, Base>;
}
template <typename Base, typename C, typename R, typename... A>
constexpr bool defined_below(R (C::*)(A...) const) {
  return !std::is_same_v<C, Base>;
}
}  // namespace detail

}  // namespace qorv_inference::lm_invoker::operations
