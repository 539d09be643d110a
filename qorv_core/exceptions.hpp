// Error kinds of the SDK: Python-like built-in errors and BaseError, the root of coded errors.
//
//   try {
//     throw qorv_core::BaseError("The provider refused the request.");
//   } catch (const qorv_core::BaseError& e) {
//     std::string text = e.code() + ": " + e.what();
//   }
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_core/json.hpp"

namespace qorv_core {

// Root of every error the SDK raises itself. `what()` is the message.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  // The name Python would print for this error ("ValueError", "RateLimitError").
  virtual std::string class_name() const { return "Exception"; }
  // The plain string form; for every kind here it is the message.
  virtual std::string str() const { return message_; }

 protected:
  void set_message(std::string message) { message_ = std::move(message); }

 private:
  std::string message_;
};

#define QORV_DECLARE_ERROR(Name, Base)                                 \
  class Name : public Base {                                           \
   public:                                                             \
    using Base::Base;                                                  \
    std::string class_name() const override { return #Name; }          \
  }

QORV_DECLARE_ERROR(ValueError, Exception);
QORV_DECLARE_ERROR(TypeError, Exception);
QORV_DECLARE_ERROR(KeyError, Exception);
QORV_DECLARE_ERROR(IndexError, Exception);
QORV_DECLARE_ERROR(ZeroDivisionError, Exception);
QORV_DECLARE_ERROR(RuntimeError, Exception);
QORV_DECLARE_ERROR(NotImplementedError, RuntimeError);
QORV_DECLARE_ERROR(TimeoutError, Exception);
// The I/O error kind (failed file, network and access operations).
QORV_DECLARE_ERROR(OSError, Exception);
QORV_DECLARE_ERROR(FileNotFoundError, OSError);
// Outside cancellation of a coroutine; never a model error, never retried.
QORV_DECLARE_ERROR(CancelledError, Exception);
// The missing-dependency error: a feature (provider extra) was not compiled in.
QORV_DECLARE_ERROR(ImportError, Exception);

// Debug information of a coded error: a string-keyed mapping.
using DebugInfo = Json;

// How a caller may recover from an error: a mapping with "retryable" and
// "retry_after_seconds" (whole seconds), either of which may be absent.
struct RecoveryInfo {
  std::optional<bool> retryable;
  std::optional<std::int64_t> retry_after_seconds;

  bool operator==(const RecoveryInfo&) const = default;
  Json to_json() const;
  static RecoveryInfo from_json(const Json& j);
};

// Base of the coded errors. `code` and `recovery` have class-level defaults that a
// subclass sets by overriding `class_code()` / `class_recovery()`; either may be
// replaced on one instance.
class BaseError : public Exception {
 public:
  // Two constructors, not a default argument: building the default object in every unit
  // that includes this would instantiate the JSON value's constructors there.
  explicit BaseError(std::string message);
  explicit BaseError(std::string message, DebugInfo debug_info);

  std::string class_name() const override { return "BaseError"; }
  const DebugInfo& debug_info() const noexcept { return debug_info_; }
  DebugInfo& debug_info() noexcept { return debug_info_; }

  std::string code() const;
  void set_code(std::string code) { code_ = std::move(code); }
  std::optional<RecoveryInfo> recovery() const;
  void set_recovery(std::optional<RecoveryInfo> recovery) {
    recovery_ = std::move(recovery);
    recovery_set_ = true;
    retry_after_exact_.reset();
  }
  // The provider's wait hint to the millisecond, beside the whole seconds of the recovery's
  // "retry_after_seconds" (which stays as it is); set_recovery clears it.
  std::optional<double> retry_after_exact() const noexcept { return retry_after_exact_; }
  void set_retry_after_exact(std::optional<double> seconds) { retry_after_exact_ = seconds; }

  virtual std::string class_code() const { return ""; }
  virtual std::optional<RecoveryInfo> class_recovery() const { return std::nullopt; }
  // Whether the retry loop tries again when `recovery` does not say "retryable": yes for an
  // error of unknown kind; the SDK's error kinds say for themselves.
  virtual bool retried_by_default() const { return true; }

 private:
  DebugInfo debug_info_;
  std::optional<std::string> code_;
  std::optional<RecoveryInfo> recovery_;
  bool recovery_set_ = false;
  std::optional<double> retry_after_exact_;
};

// The class name of whatever `error` holds: our own kinds by class_name(), standard
// exceptions by their C++ kind, anything else as "Exception".
std::string error_class_name(const std::exception_ptr& error);
// The message of whatever `error` holds ("" for a non-std exception).
std::string error_message(const std::exception_ptr& error);

}  // namespace qorv_core
