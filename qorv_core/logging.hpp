// Named loggers over spdlog, with printf-style arguments (%r quotes like Python's repr).
//
//   auto log = qorv_core::LoggerManager().get_logger("OpenAILMInvoker");
//   std::string key = "temprature";
//   log.warning("Unknown key %r ignored", key);
//   qorv_core::LogCapture capture;  // tests: records every message from here on
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/json.hpp"

namespace qorv_core {

enum class LogLevel { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };
std::string_view to_string(LogLevel level);

// One argument of a printf-style log call. The value lives in raw storage and every member that
// builds, copies or reads it is out of line: a unit that logs builds neither the value variant
// nor Json's machinery.
class LogArg {
 public:
  LogArg(std::string_view v);
  LogArg(const std::string& v);
  LogArg(const char* v);
  LogArg(bool v);
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  LogArg(T v) : LogArg(Integer{static_cast<std::int64_t>(v)}) {}
  LogArg(double v);
  LogArg(const Json& v);
  LogArg(const LogArg& other);
  LogArg(LogArg&& other) noexcept;
  LogArg& operator=(const LogArg& other);
  LogArg& operator=(LogArg&& other) noexcept;
  ~LogArg();

  std::string str() const;   // %s
  std::string repr() const;  // %r
  // std::variant<std::string, bool, std::int64_t, double, Json>, defined in logging.cpp.
  struct Value;
  const Value& value() const noexcept;

 private:
  struct Integer {
    std::int64_t value;
  };
  explicit LogArg(Integer v);
  Value& value_ref() noexcept;

  // The variant's size and alignment with libstdc++ (checked where it is defined).
  alignas(8) unsigned char storage_[40];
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
    if (is_recorded(LogLevel::DEBUG)) emit_args(LogLevel::DEBUG, format, false, args...);
  }
  template <typename... A>
  void info(std::string_view format, const A&... args) const noexcept {
    if (is_recorded(LogLevel::INFO)) emit_args(LogLevel::INFO, format, false, args...);
  }
  template <typename... A>
  void warning(std::string_view format, const A&... args) const noexcept {
    if (is_recorded(LogLevel::WARNING)) emit_args(LogLevel::WARNING, format, false, args...);
  }
  template <typename... A>
  void error(std::string_view format, const A&... args) const noexcept {
    if (is_recorded(LogLevel::ERROR)) emit_args(LogLevel::ERROR, format, false, args...);
  }
  // Error level with the error being handled (if any) appended, like logging.exception.
  template <typename... A>
  void exception(std::string_view format, const A&... args) const noexcept {
    if (is_recorded(LogLevel::ERROR)) emit_args(LogLevel::ERROR, format, true, args...);
  }
  // Warning with the error being handled appended.
  template <typename... A>
  void warning_exc(std::string_view format, const A&... args) const noexcept {
    if (is_recorded(LogLevel::WARNING)) emit_args(LogLevel::WARNING, format, true, args...);
  }

 private:
  friend class LoggerManager;
  explicit Logger(std::shared_ptr<detail::LoggerState> state) : state_(std::move(state)) {}
  // The arguments go as an array: a std::vector<LogArg> would be built in every unit that logs.
  template <typename... A>
  void emit_args(LogLevel level, std::string_view format, bool with_current_error,
                 const A&... args) const noexcept {
    if constexpr (sizeof...(A) == 0) {
      emit(level, format, nullptr, 0, with_current_error);
    } else {
      const LogArg converted[] = {LogArg(args)...};
      emit(level, format, converted, sizeof...(A), with_current_error);
    }
  }
  void emit(LogLevel level, std::string_view format, const LogArg* args, std::size_t count,
            bool with_current_error) const noexcept;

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
