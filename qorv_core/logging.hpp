// Named loggers over spdlog, with printf-style arguments (%r quotes like Python's repr).
//
//   auto log = qorv_core::LoggerManager().get_logger("OpenAILMInvoker");
//   std::string key = "temprature";
//   log.warning("Unknown key %r ignored", key);
//   qorv_core::LogCapture capture;  // tests: records every message from here on
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qorv_core/json.hpp"

namespace qorv_core {

enum class LogLevel { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };
std::string_view to_string(LogLevel level);

// One argument of a printf-style log call.
class LogArg {
 public:
  // Out of line, so a unit that logs does not instantiate the variant's converting constructors.
  LogArg(std::string_view v);
  LogArg(const std::string& v);
  LogArg(const char* v);
  LogArg(bool v);
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  LogArg(T v) : LogArg(Integer{static_cast<std::int64_t>(v)}) {}
  LogArg(double v);
  LogArg(const Json& v);

  std::string str() const;   // %s
  std::string repr() const;  // %r
  const auto& value() const { return value_; }

 private:
  struct Integer {
    std::int64_t value;
  };
  explicit LogArg(Integer v);

  std::variant<std::string, bool, std::int64_t, double, Json> value_;
};

// Applies Python %-formatting of `format` with `args` (%s %r %d %i %f %x %%, with width
// and precision). With no arguments the text is used as it is, as Python's logging does.
std::string percent_format(std::string_view format, const std::vector<LogArg>& args);

namespace detail {
struct LoggerState;
}

// A named logger. Cheap to copy; no call ever throws.
class Logger {
 public:
  const std::string& name() const noexcept;
  bool is_enabled_for(LogLevel level) const noexcept;
  // Whether a message at `level` goes anywhere: the console or a live LogCapture. A call
  // that would not is dropped before its arguments are converted.
  bool is_recorded(LogLevel level) const noexcept;

  void log(LogLevel level, std::string_view text) const noexcept;

  template <typename... A>
  void debug(std::string_view format, const A&... args) const noexcept {
    if (is_recorded(LogLevel::DEBUG)) emit(LogLevel::DEBUG, format, {LogArg(args)...});
  }
  template <typename... A>
  void info(std::string_view format, const A&... args) const noexcept {
    if (is_recorded(LogLevel::INFO)) emit(LogLevel::INFO, format, {LogArg(args)...});
  }
  template <typename... A>
  void warning(std::string_view format, const A&... args) const noexcept {
    if (is_recorded(LogLevel::WARNING)) emit(LogLevel::WARNING, format, {LogArg(args)...});
  }
  template <typename... A>
  void error(std::string_view format, const A&... args) const noexcept {
    if (is_recorded(LogLevel::ERROR)) emit(LogLevel::ERROR, format, {LogArg(args)...});
  }
  // Error level with the error being handled (if any) appended, like logging.exception.
  template <typename... A>
  void exception(std::string_view format, const A&... args) const noexcept {
    if (is_recorded(LogLevel::ERROR)) emit(LogLevel::ERROR, format, {LogArg(args)...}, true);
  }
  // Warning with the error being handled appended.
  template <typename... A>
  void warning_exc(std::string_view format, const A&... args) const noexcept {
    if (is_recorded(LogLevel::WARNING)) emit(LogLevel::WARNING, format, {LogArg(args)...}, true);
  }

 private:
  friend class LoggerManager;
  explicit Logger(std::shared_ptr<detail::LoggerState> state) : state_(std::move(state)) {}
  void emit(LogLevel level, std::string_view format, std::vector<LogArg> args,
            bool with_current_error = false) const noexcept;

  std::shared_ptr<detail::LoggerState> state_;
};

// Source of named loggers; every instance sees the same process-wide registry.
class LoggerManager {
 public:
  LoggerManager() = default;
  Logger get_logger(std::string_view name) const;
  // Threshold of the console output (WARNING by default). Captures see every level.
  static void set_level(LogLevel level);
};

// One captured log record.
struct LogRecord {
  std::string logger;
  LogLevel level;
  std::string text;
};

// Records every message logged while it lives (for tests). Thread-safe.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Records of one logger, optionally of one level only.
  std::vector<LogRecord> records(std::string_view logger) const;
  std::vector<std::string> texts(std::string_view logger, LogLevel level) const;
  bool contains(std::string_view needle) const;
  void clear();

  void push(LogRecord record);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorv_core
