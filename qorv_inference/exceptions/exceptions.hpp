// The coded invoker errors every model-call failure reaches the caller as.
//
//   try { co_await invoker->invoke(messages); }
//   catch (const qorv_inference::exceptions::ProviderRateLimitError& e) {
//     if (auto r = e.recovery(); r && r->retry_after_seconds) wait(*r->retry_after_seconds);
//   }
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qorv_core/dependent_type.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/string_enum.hpp"

namespace qorv_inference::exceptions {

QORV_STRING_ENUM(ErrorStrMode, VERBOSE, "verbose", MESSAGE, "message");

extern const std::set<std::string, std::less<>> BASE_INVOKER_CLASS_NAMES;
inline constexpr std::size_t MAX_POSITIONAL_ARGS = 2;
inline constexpr std::string_view UNKNOWN_ERROR_CODE = "QORV-INF-UNKNOWN";

// Keyword arguments of every invoker error.
struct InvokerErrorArgs {
  // Empty selects the class's default message.
  std::string message{};
  // The raising class's name; none means "not given" (no call chain exists to infer it
  // from, so it becomes empty), an empty text means "no prefix".
  std::optional<std::string> class_name{};
  // Extra developer diagnostics (a mapping, or null).
  qorv_core::DebugInfo debug_info = qorv_core::null_json();
  // The underlying raw error.
  std::exception_ptr error{};
};

// Legacy positional arguments: class name first, message second.
using PositionalArgs = std::vector<std::optional<std::string>>;

class BaseInvokerError : public qorv_core::BaseError {
 public:
  static constexpr std::string_view DEFAULT_MESSAGE = "An error occurred during model invocation.";

  std::string class_name() const override { return "BaseInvokerError"; }
  std::string class_code() const override { return std::string(UNKNOWN_ERROR_CODE); }
  virtual std::string default_message() const { return std::string(DEFAULT_MESSAGE); }
  // Whether the retry loop tries again when no recovery says: not for a refused request
  // (arguments, context length, key or permission, billing, model not found, unsupported
  // operation), which the same request meets again; yes for the others.
  bool retried_by_default() const override { return true; }

  // The name of the invoker class that raised the error (possibly empty).
  const std::string& invoker_class_name() const noexcept { return invoker_class_name_; }
  // The underlying raw error this one stands for, if any.
  const std::exception_ptr& error() const noexcept { return error_; }

  // The string form: the debug dump in verbose mode, else the message.
  std::string str() const override;
  std::string repr() const;
  // The debug dump: "<Class>: <message>", then "Debug Info:" and one line per entry.
  std::string verbose() const;

  // A copy of this error, of its own concrete class, for rethrowing.
  virtual std::exception_ptr to_exception_ptr() const = 0;
  [[noreturn]] virtual void raise() const = 0;

  // Process-wide string mode (an ErrorStrMode text; "verbose" by default).
  static void set_str_mode(std::string mode);
  static void set_str_mode(ErrorStrMode mode) { set_str_mode(to_string(mode)); }
  static std::string str_mode();
  // Whether the one-time notice on verbose string forms has been logged.
  static bool verbose_warned();

  // (message, class name) from legacy positional arguments; TypeError past two.
  static std::pair<std::string, std::optional<std::string>> _handle_positional_args(
      const PositionalArgs& args, std::string message, std::optional<std::string> class_name);
  static std::string _indent_continuation_lines(std::string_view value);

 protected:
  BaseInvokerError(std::string_view default_message, InvokerErrorArgs args);
  BaseInvokerError(std::string_view default_message, const PositionalArgs& positional,
                   InvokerErrorArgs args);

 private:
  void _warn_if_verbose() const;

  std::string invoker_class_name_;
  std::exception_ptr error_;
};

// Arguments of the error factories the strategy tables hold.
struct ErrorFactoryArgs {
  std::optional<std::string> class_name{};
  std::exception_ptr error{};
  qorv_core::DebugInfo debug_info = qorv_core::null_json();
};

#define QORV_INVOKER_ERROR(Name, CODE, DEFAULT)                                           \
  class Name : public BaseInvokerError {                                                  \
   public:                                                                                \
    static constexpr std::string_view CODE_TEXT = CODE;                                   \
    static constexpr std::string_view DEFAULT_MESSAGE = DEFAULT;                          \
    explicit Name();                                                                      \
    explicit Name(InvokerErrorArgs args);                                                 \
    Name(const PositionalArgs& positional);                                               \
    Name(const PositionalArgs& positional, InvokerErrorArgs args);                        \
    std::string class_name() const override { return #Name; }                             \
    std::string class_code() const override { return std::string(CODE_TEXT); }            \
    std::string default_message() const override { return std::string(DEFAULT_MESSAGE); } \
    std::optional<qorv_core::RecoveryInfo> class_recovery() const override;               \
    bool retried_by_default() const override;                                             \
    std::exception_ptr to_exception_ptr() const override;                                 \
    [[noreturn]] void raise() const override;                                             \
                                                                                          \
   protected:                                                                             \
    Name(std::string_view default_message, InvokerErrorArgs args);                        \
  }

QORV_INVOKER_ERROR(ProviderInvalidArgsError, "QORV-INF-INVALID-ARGS",
                   "Invalid model parameters format or structure. Check your request and try "
                   "again.");
QORV_INVOKER_ERROR(ContextOverflowError, "QORV-INF-CONTEXT-OVERFLOW",
                   "The input size is too large. Please reduce the input size and try again.");
QORV_INVOKER_ERROR(ProviderAuthError, "QORV-INF-AUTH",
                   "Authorization failed due to issue with API Key. Check your API key and try "
                   "again.");
QORV_INVOKER_ERROR(ProviderRateLimitError, "QORV-INF-RATE-LIMIT",
                   "The request was rate limited. Please try again later.");
QORV_INVOKER_ERROR(ProviderBillingError, "QORV-INF-BILLING",
                   "The provider account cannot be billed. Prepaid credits are exhausted or a "
                   "spend limit has been reached. Update the account billing details and try "
                   "again.");
QORV_INVOKER_ERROR(ProviderInternalError, "QORV-INF-PROVIDER-INTERNAL",
                   "Internal server error from the model provider. Please try again later.");
QORV_INVOKER_ERROR(ProviderOverloadedError, "QORV-INF-OVERLOADED",
                   "The model provider engine is currently overloaded. Please try again later.");
QORV_INVOKER_ERROR(ModelNotFoundError, "QORV-INF-MODEL-NOT-FOUND",
                   "Model not found. Please check your model configuration and try again.");
QORV_INVOKER_ERROR(APIConnectionError, "QORV-INF-API-CONNECTION",
                   "Unable to connect to the provider due to network issues or service "
                   "downtime. Please try again later.");
QORV_INVOKER_ERROR(APITimeoutError, "QORV-INF-API-TIMEOUT",
                   "The request to the model provider timed out. Try again or adjust the "
                   "timeout setting.");
QORV_INVOKER_ERROR(ProviderConflictError, "QORV-INF-CONFLICT",
                   "The request could not be completed due to a conflict with the current state "
                   "of the resource.");
QORV_INVOKER_ERROR(InvokerRuntimeError, "QORV-INF-RUNTIME",
                   "An unexpected error occurred during model invocation. Please try again or "
                   "contact support if the problem persists.");
QORV_INVOKER_ERROR(MissingOutputItemError, "QORV-INF-MISSING-OUTPUT-ITEM",
                   "Language model output is missing required output item types.");
QORV_INVOKER_ERROR(FileOperationError, "QORV-INF-FILE-OPERATION",
                   "File operation failed. Check the file and operation status.");
QORV_INVOKER_ERROR(SkillOperationError, "QORV-INF-SKILL-OPERATION",
                   "Skill operation failed. Please check the skill and operation status and try "
                   "again.");
QORV_INVOKER_ERROR(OperationUnsupportedError, "QORV-INF-UNSUPPORTED-OPERATION",
                   "Operation is unsupported. Please use a supported operation or provider and "
                   "try again.");

// Class-level factories: an error of `E` with a fixed message. The arguments are read through
// a type dependent on E: resolved here, their moves built Json's in every including unit.
template <typename E = ProviderAuthError>
E no_organization(ErrorFactoryArgs args = {}) {
  auto&& a = static_cast<qorv_core::dependent_t<E, ErrorFactoryArgs>&&>(args);
  return E(InvokerErrorArgs{"Ensure the API key belongs to a valid organization.",
                            std::move(a.class_name), std::move(a.debug_info), std::move(a.error)});
}
template <typename E = ProviderRateLimitError>
E insufficient_quota(ErrorFactoryArgs args = {}) {
  auto&& a = static_cast<qorv_core::dependent_t<E, ErrorFactoryArgs>&&>(args);
  return E(
      InvokerErrorArgs{"The account has insufficient quota. Check your plan and billing "
                       "details.",
                       std::move(a.class_name), std::move(a.debug_info), std::move(a.error)});
}

// The invoker error `error` holds, or null.
const BaseInvokerError* as_invoker_error(const std::exception_ptr& error);

}  // namespace qorv_inference::exceptions
