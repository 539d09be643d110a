// The invoker errors the operation namespaces raise: a stand-in with the interface of the
// error model's classes (message, class name, debug info, cause), kept here until the
// namespaces are switched over to qorv_inference/exceptions.
//
//   throw errors::OperationUnsupportedError({.message = "'X' does not support `file.list()`.",
//                                            .class_name = "X"});
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json.hpp"

namespace qorv_inference::lm_invoker::operations::errors {

struct InvokerErrorArgs {
  // Empty selects the class's default message.
  std::string message{};
  // None or empty: no "[Class] " prefix.
  std::optional<std::string> class_name{};
  qorv_core::DebugInfo debug_info = nullptr;
  // The caught failure this error stands for.
  std::exception_ptr error{};
};

class BaseInvokerError : public qorv_core::BaseError {
 public:
  std::string class_name() const override { return "BaseInvokerError"; }
  const std::string& invoker_class_name() const noexcept { return invoker_class_name_; }
  // The underlying failure, if any.
  const std::exception_ptr& error() const noexcept { return error_; }
  // "<Class>: <message>", then "Debug Info:" and one line per entry.
  std::string verbose() const;
  // The verbose text, as the default string mode gives it.
  std::string str() const override { return verbose(); }
  virtual std::exception_ptr to_exception_ptr() const = 0;
  [[noreturn]] virtual void raise() const = 0;

 protected:
  BaseInvokerError(std::string_view default_message, InvokerErrorArgs args);

 private:
  std::string invoker_class_name_;
  std::exception_ptr error_;
};

#define QORV_OPERATIONS_ERROR(Name, CODE, DEFAULT)                                            \
  class Name : public BaseInvokerError {                                                      \
   public:                                                                                    \
    static constexpr std::string_view DEFAULT_MESSAGE = DEFAULT;                              \
    explicit Name(InvokerErrorArgs args = {}) : BaseInvokerError(DEFAULT, std::move(args)) {} \
    std::string class_name() const override { return #Name; }                                 \
    std::string class_code() const override { return CODE; }                                  \
    std::exception_ptr to_exception_ptr() const override {                                    \
      return std::make_exception_ptr(*this);                                                  \
    }                                                                                         \
    [[noreturn]] void raise() const override { throw *this; }                                 \
  }

QORV_OPERATIONS_ERROR(InvokerRuntimeError, "QORV-INF-RUNTIME",
                      "An unexpected error occurred during model invocation. Please try again or "
                      "contact support if the problem persists.");
QORV_OPERATIONS_ERROR(FileOperationError, "QORV-INF-FILE-OPERATION",
                      "File operation failed. Check the file and operation status.");
QORV_OPERATIONS_ERROR(SkillOperationError, "QORV-INF-SKILL-OPERATION",
                      "Skill operation failed. Please check the skill and operation status and try "
                      "again.");
QORV_OPERATIONS_ERROR(OperationUnsupportedError, "QORV-INF-UNSUPPORTED-OPERATION",
                      "Operation is unsupported. Please use a supported operation or provider and "
                      "try again.");

#undef QORV_OPERATIONS_ERROR

// The invoker error `error` holds, or null.
const BaseInvokerError* as_invoker_error(const std::exception_ptr& error);

}  // namespace qorv_inference::lm_invoker::operations::errors
