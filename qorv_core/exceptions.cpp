/*
 * Moves retry advice between its struct and JSON, settles which code and recovery a coded error
 * reports, and turns an exception_ptr into a class name or message. Values set on one error take
 * precedence over its virtual class defaults, which are asked anew at each call rather than copied
 * at construction.
 */
#include "qorv_core/exceptions.hpp"

#include <new>
#include <stdexcept>

namespace qorv_core {

Json RecoveryInfo::to_json() const {
  Json j = Json::object();
  if (retryable) j["retryable"] = *retryable;
  if (retry_after_seconds) j["retry_after_seconds"] = *retry_after_seconds;
  return j;
}

RecoveryInfo RecoveryInfo::from_json(const Json& j) {
  if (!j.is_object()) throw TypeError("RecoveryInfo must be a mapping");
  RecoveryInfo r;
  // Null reads the same as a missing key, and unknown keys are ignored.
  if (auto it = j.find("retryable"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) throw TypeError("RecoveryInfo 'retryable' must be a boolean");
    r.retryable = it->get<bool>();
  }
  if (auto it = j.find("retry_after_seconds"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) {
      throw TypeError("RecoveryInfo 'retry_after_seconds' must be a whole number of seconds");
    }
    r.retry_after_seconds = it->get<std::int64_t>();
  }
  return r;
}

BaseError::BaseError(std::string message)
    : Exception(std::move(message)), debug_info_(DebugInfo::object()) {}

BaseError::BaseError(std::string message, DebugInfo debug_info)
    : Exception(std::move(message)),
      debug_info_(debug_info.is_null() ? DebugInfo::object() : std::move(debug_info)) {}

std::string BaseError::code() const { return code_ ? *code_ : class_code(); }

// The flag is separate from the value so that set_recovery(std::nullopt) hides a class default
// instead of falling back to it.
std::optional<RecoveryInfo> BaseError::recovery() const {
  return recovery_set_ ? recovery_ : class_recovery();
}

std::string error_class_name(const std::exception_ptr& error) {
  if (!error) return "NoneType";
  try {
    // Handlers run from specific to general: std::exception placed first would catch the SDK's own
    // kinds too and lose their names.
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    return e.class_name();
  } catch (const std::bad_alloc&) {
    return "MemoryError";
  } catch (const std::invalid_argument&) {
    return "ValueError";
  } catch (const std::out_of_range&) {
    return "IndexError";
  } catch (const std::exception&) {
    return "Exception";
  } catch (...) {
    return "Exception";
  }
}

std::string error_message(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "";
  }
}

}  // namespace qorv_core
