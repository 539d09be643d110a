/*
 * Builds the invoker errors, renders them as text and decides whether each class is retried by
 * default. Every constructor ends in the BaseInvokerError one, which settles the message, the
 * invoker's name and the debug info before it stores the raw cause. str() and repr() read a
 * process-wide mode kept behind a mutex and share a flag that limits the notice about verbose
 * output to one log line. The macros near the end generate the concrete classes' members in three
 * retry families, one of which looks into the stored cause.
 */
#include "qorv_inference/exceptions/exceptions.hpp"

#include <atomic>
#include <mutex>

#include "qorv_clients/provider_error.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/exceptions/raw_error.hpp"

namespace qorv_inference::exceptions {

const std::set<std::string, std::less<>> BASE_INVOKER_CLASS_NAMES = {
    "BaseLMInvoker", "BaseEMInvoker", "BaseDMInvoker"};

namespace {

using qorv_core::Json;

const qorv_core::Logger& logger() {
  static const auto log =
      qorv_core::LoggerManager().get_logger("qorv_inference.exceptions.exceptions");
  return log;
}

struct StrModeState {
  std::mutex mutex;
  std::string mode = "verbose";
};
StrModeState& str_mode_state() {
  static StrModeState state;
  return state;
}
std::atomic<bool> g_verbose_warned{false};

// Starts from the caller's entries and adds the cause's. Anything but an object, null included, is
// replaced by an empty object, so the result can be indexed by key.
qorv_core::DebugInfo build_debug_info(const std::exception_ptr& error, const Json& given,
                                      const std::string& class_name) {
  Json info = given.is_object() ? given : Json::object();
  auto it = info.find("class_name");
  const bool has_name = it != info.end() && !it->is_null() &&
                        !(it->is_string() && it->get_ref<const std::string&>().empty());
  if (!has_name) info["class_name"] = class_name;
  if (!error) return info;
  const RawError raw = inspect_error(error);
  const auto dot = raw.type_name.rfind('.');
  // Keeps what follows the last dot: "anthropic.RateLimitError" becomes "RateLimitError", and a
  // name without a dot stays whole. This entry and original_message replace any the caller gave
  // under the same keys.
  info["error_type"] = dot == std::string::npos ? raw.type_name : raw.type_name.substr(dot + 1);
  info["original_message"] = raw.message;
  // C++ exceptions carry no traceback, so "traceback" is never added.
  return info;
}

std::string render_value(const Json& value) {
  return value.is_string() ? value.get<std::string>() : qorv_core::py_str(value);
}

}  // namespace

std::pair<std::string, std::optional<std::string>> BaseInvokerError::_handle_positional_args(
    const PositionalArgs& args, std::string message, std::optional<std::string> class_name) {
  if (args.empty()) return {std::move(message), std::move(class_name)};
  logger().warning(
      "Passing class_name as first positional argument will be removed in v0.7. Use keyword "
      "arguments instead.");
  if (args.size() > MAX_POSITIONAL_ARGS) {
    throw qorv_core::TypeError("BaseInvokerError() takes at most " +
                               std::to_string(MAX_POSITIONAL_ARGS) + " positional arguments but " +
                               std::to_string(args.size()) + " were given.");
  }
  // The positional name replaces the keyword one even when it is null, and the constructor then
  // turns null into an empty name. A null second argument, by contrast, leaves the keyword message
  // in place.
  class_name = args[0];
  if (args.size() == 2 && args[1]) message = *args[1];
  return {std::move(message), std::move(class_name)};
}

BaseInvokerError::BaseInvokerError(std::string_view default_message, InvokerErrorArgs args)
    : BaseInvokerError(default_message, PositionalArgs{}, std::move(args)) {}

BaseInvokerError::BaseInvokerError(std::string_view default_message,
                                   const PositionalArgs& positional, InvokerErrorArgs args)
    : qorv_core::BaseError("") {
  auto [message, class_name] =
      _handle_positional_args(positional, std::move(args.message), std::move(args.class_name));
  // No chain of active calls exists to infer a name from: a name not given is empty.
  std::string name = class_name.value_or("");
  // The default has to be chosen before the prefix goes on, since a prefixed message is no longer
  // empty. With the name "Chat" and no message, ModelNotFoundError starts "[Chat] Model not
  // found."
  if (message.empty()) message = std::string(default_message);
  if (!name.empty()) message = "[" + name + "] " + message;
  invoker_class_name_ = name;
  set_message(std::move(message));
  // Must run before the next line moves args.error away, because it inspects that cause.
  debug_info() = build_debug_info(args.error, args.debug_info, invoker_class_name_);
  error_ = std::move(args.error);
}

// Takes any text unchecked: "verbose" selects the dump, and every other value behaves as message
// mode.
void BaseInvokerError::set_str_mode(std::string mode) {
  auto& s = str_mode_state();
  std::lock_guard lock(s.mutex);
  s.mode = std::move(mode);
}

std::string BaseInvokerError::str_mode() {
  auto& s = str_mode_state();
  std::lock_guard lock(s.mutex);
  return s.mode;
}

bool BaseInvokerError::verbose_warned() {
  return g_verbose_warned.load();
}

void BaseInvokerError::_warn_if_verbose() const {
  if (str_mode() != "verbose") return;
  // exchange returns the old value, so of several threads arriving together only the one that saw
  // false logs. The mode test comes first so that message mode does not use up the notice.
  if (g_verbose_warned.exchange(true)) return;
  logger().warning(
      "`str()` and `repr()` of invoker errors currently return the verbose debug dump and will "
      "return only the clean message in v0.7. Use `.verbose()` to get the debug dump "
      "explicitly.");
}

std::string BaseInvokerError::str() const {
  _warn_if_verbose();
  return str_mode() == "verbose" ? verbose() : message();
}

std::string BaseInvokerError::repr() const {
  _warn_if_verbose();
  if (str_mode() == "verbose") return verbose();
  return class_name() + "(" + qorv_core::py_repr(message()) + ")";
}

// verbose() starts each entry two spaces in, so the later lines of a value get four and stay
// visibly under their key.
std::string BaseInvokerError::_indent_continuation_lines(std::string_view value) {
  std::string out;
  for (char c : value) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

std::string BaseInvokerError::verbose() const {
  std::string out = class_name() + ": " + message();
  const Json& info = debug_info();
  if (!info.is_object() || info.empty()) return out;
  out += "\nDebug Info:\n";
  bool first = true;
  for (const auto& [key, value] : info.items()) {
    if (!first) out += "\n";
    first = false;
    out += "  " + key + ": " + _indent_continuation_lines(render_value(value));
  }
  return out;
}

namespace {

// What no retry changes, whatever class the tables gave it: a request the provider refused as
// too large (413), an answer over the client's size limit, and a 2xx answer that is not the
// API's shape (the same request gets the same answer). Time-outs and conflicts (408, 409) stay retried.
bool raw_cause_is_final(const std::exception_ptr& cause) {
  if (!cause) return false;
  try {
    std::rethrow_exception(cause);
  } catch (const qorv_clients::ProviderError& e) {
    // An answer over the size limit the client applies is as large again on a retry.
    if (e.type_name() == qorv_clients::transport_type_name(
                             qorv_support::http::ErrorKind::RESPONSE_TOO_LARGE)) {
      return true;
    }
    // Without a status there is no refusal to read from the cause, so it does not count as final.
    if (!e.status_code) return false;
    const int status = *e.status_code;
    // Statuses 413 and 200 give true; 408, 409, 429 and 500 give false. A cause that is not a
    // ProviderError falls through to the end and gives false too.
    return status == 413 || (status >= 200 && status < 300);
  } catch (...) {
  }
  return false;
}

}  // namespace

// The copies for rethrowing are defined here, not in the class: each copies the error and
// instantiates make_exception_ptr in every unit that includes the header.
// So are the constructors: inline, each moved the arguments' Json in every including unit.
#define QORV_ERROR_COPIES(Name)                                                             \
  Name::Name() : BaseInvokerError(DEFAULT_MESSAGE, InvokerErrorArgs{}) {}                   \
  Name::Name(InvokerErrorArgs args) : BaseInvokerError(DEFAULT_MESSAGE, std::move(args)) {} \
  Name::Name(const PositionalArgs& positional)                                              \
      : BaseInvokerError(DEFAULT_MESSAGE, positional, InvokerErrorArgs{}) {}                \
  Name::Name(const PositionalArgs& positional, InvokerErrorArgs args)                       \
      : BaseInvokerError(DEFAULT_MESSAGE, positional, std::move(args)) {}                   \
  Name::Name(std::string_view default_message, InvokerErrorArgs args)                       \
      : BaseInvokerError(default_message, std::move(args)) {}                               \
  std::exception_ptr Name::to_exception_ptr() const {                                       \
    return std::make_exception_ptr(*this);                                                  \
  }                                                                                         \
  void Name::raise() const {                                                                \
    throw *this;                                                                            \
  }
// For failures that may pass: there is no recovery advice, and the default is worked out from the
// stored cause at each call. With a ProviderError of status 500, or with no cause, the error is
// retried; with status 413 it is not.
#define QORV_NO_RECOVERY(Name)                                          \
  QORV_ERROR_COPIES(Name)                                               \
  std::optional<qorv_core::RecoveryInfo> Name::class_recovery() const { \
    return std::nullopt;                                                \
  }                                                                     \
  bool Name::retried_by_default() const {                               \
    return !raw_cause_is_final(error());                                \
  }
// A refused request: the same request is refused again, so it is never retried.
#define QORV_REFUSED(Name)                                              \
  QORV_ERROR_COPIES(Name)                                               \
  std::optional<qorv_core::RecoveryInfo> Name::class_recovery() const { \
    return std::nullopt;                                                \
  }                                                                     \
  bool Name::retried_by_default() const { return false; }
// Advises a retry but names no wait, which a class cannot know.
// BaseExtractionStrategy::_apply_retry_after fills it in when the answer's headers give one.
#define QORV_RETRYABLE(Name)                                                                \
  QORV_ERROR_COPIES(Name)                                                                   \
  std::optional<qorv_core::RecoveryInfo> Name::class_recovery() const {                     \
    return qorv_core::RecoveryInfo{.retryable = true, .retry_after_seconds = std::nullopt}; \
  }                                                                                         \
  bool Name::retried_by_default() const { return true; }

// Each class declared with QORV_INVOKER_ERROR needs exactly one line here, which defines its
// members and picks its retry family. A class left out fails to link once it is used.
QORV_REFUSED(ProviderInvalidArgsError)
QORV_REFUSED(ContextOverflowError)
QORV_REFUSED(ProviderAuthError)
QORV_RETRYABLE(ProviderRateLimitError)
QORV_REFUSED(ProviderBillingError)
QORV_NO_RECOVERY(ProviderInternalError)
QORV_RETRYABLE(ProviderOverloadedError)
QORV_REFUSED(ModelNotFoundError)
QORV_NO_RECOVERY(APIConnectionError)
QORV_NO_RECOVERY(APITimeoutError)
QORV_NO_RECOVERY(ProviderConflictError)
QORV_NO_RECOVERY(InvokerRuntimeError)
QORV_NO_RECOVERY(MissingOutputItemError)
QORV_NO_RECOVERY(FileOperationError)
QORV_NO_RECOVERY(SkillOperationError)
QORV_REFUSED(OperationUnsupportedError)

const BaseInvokerError* as_invoker_error(const std::exception_ptr& error) {
  // Answered first because std::rethrow_exception requires a non-null pointer.
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const BaseInvokerError& e) {
    // Points at the held exception and owns nothing, so it is usable only while an exception_ptr
    // keeps that object alive.
    return &e;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace qorv_inference::exceptions
