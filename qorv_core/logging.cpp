/*
 * Formats printf-style log messages and sends them to a stderr console and to live captures. A
 * call's arguments become LogArg values, emit() renders them into one text, and log() hands that
 * text to the captures first and then to the console if the level reaches the threshold. Loggers,
 * captures and the threshold meet in one process-wide registry. Where both mutexes are held, the
 * registry's is taken before a capture's own, and new code must keep that order.
 */
#include "qorv_core/logging.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <span>
#include <variant>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"

namespace qorv_core {

// A struct rather than an alias, so that the header can declare it without naming the variant.
// Visiting casts back to the variant base.
struct LogArg::Value : std::variant<std::string, bool, std::int64_t, double, Json> {
  using variant::variant;
};

namespace detail {
struct LoggerState {
  std::string name;
};
}  // namespace detail

namespace {

// `mutex` guards `loggers` and `captures`; the two atomics are read without it on each log call.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<detail::LoggerState>, std::less<>> loggers;
  std::vector<LogCapture*> captures;
  std::atomic<std::size_t> capture_count{0};  // captures.size(), read without the mutex
  std::atomic<int> console_level{static_cast<int>(LogLevel::WARNING)};
  std::shared_ptr<spdlog::logger> console;
};

Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry();  // never destroyed: loggers may run during static teardown
    reg->console = std::make_shared<spdlog::logger>(
        "qorv", std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    // The pattern holds only time and text because log() writes the level and logger name into the
    // message itself.
    reg->console->set_pattern("%Y-%m-%d %H:%M:%S %v");
    // spdlog's own default level would drop DEBUG messages, so it is opened fully and
    // console_level stays the one threshold.
    reg->console->set_level(spdlog::level::trace);
    return reg;
  }();
  return *r;
}

spdlog::level::level_enum to_spd(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG:
      return spdlog::level::debug;
    case LogLevel::INFO:
      return spdlog::level::info;
    case LogLevel::WARNING:
      return spdlog::level::warn;
    case LogLevel::ERROR:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

// Rebuilds a single conversion and lets snprintf do it, after bringing the argument to the C type
// that the conversion reads. Spec "05" with 'd' and 42 becomes "%05lld" and gives "00042". Text
// and Json arguments raise TypeError.
std::string format_number(const std::string& spec, char conv, const LogArg& arg) {
  std::string fmt = "%" + spec;
  char buf[128];
  const LogArg::Value::variant& v = arg.value();
  if (conv == 'd' || conv == 'i' || conv == 'x' || conv == 'X' || conv == 'o') {
    long long n = 0;
    if (auto* i = std::get_if<std::int64_t>(&v)) {
      n = *i;
    } else if (auto* b = std::get_if<bool>(&v)) {
      n = *b;
    } else if (auto* d = std::get_if<double>(&v)) {
      // The cast drops the fraction, so 3.9 under %d prints 3.
      n = static_cast<long long>(*d);
    } else {
      throw TypeError("%" + std::string(1, conv) + " format: a real number is required, not str");
    }
    // `n` is a long long, so the conversion needs the ll length modifier; without it snprintf
    // would read the wrong type.
    fmt += "ll";
    fmt += conv;
    std::snprintf(buf, sizeof buf, fmt.c_str(), n);
  } else {
    double d = 0;
    if (auto* i = std::get_if<std::int64_t>(&v)) {
      d = static_cast<double>(*i);
    } else if (auto* b = std::get_if<bool>(&v)) {
      d = *b;
    } else if (auto* f = std::get_if<double>(&v)) {
      d = *f;
    } else {
      throw TypeError("must be real number, not str");
    }
    fmt += conv;
    std::snprintf(buf, sizeof buf, fmt.c_str(), d);
  }
  return buf;
}

}  // namespace

std::string_view to_string(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG:
      return "DEBUG";
    case LogLevel::INFO:
      return "INFO";
    case LogLevel::WARNING:
      return "WARNING";
    case LogLevel::ERROR:
      return "ERROR";
  }
  return "INFO";
}

// Each constructor builds the Value in place in the raw storage, naming the alternative outright
// so that no conversion between text, bool and numbers can pick another one.
LogArg::LogArg(std::string_view v) {
  new (storage_) Value(std::in_place_type<std::string>, v);
}
LogArg::LogArg(const std::string& v) {
  new (storage_) Value(std::in_place_type<std::string>, v);
}
// A null pointer is logged as empty text, since building a std::string from null is undefined.
LogArg::LogArg(const char* v) {
  new (storage_) Value(std::in_place_type<std::string>, v ? v : "");
}
LogArg::LogArg(bool v) {
  new (storage_) Value(std::in_place_type<bool>, v);
}
LogArg::LogArg(Integer v) {
  new (storage_) Value(std::in_place_type<std::int64_t>, v.value);
}
LogArg::LogArg(double v) {
  new (storage_) Value(std::in_place_type<double>, v);
}
LogArg::LogArg(const Json& v) {
  new (storage_) Value(std::in_place_type<Json>, v);
}
LogArg::LogArg(const LogArg& other) {
  new (storage_) Value(other.value());
}
// The source keeps a live, moved-from Value, so its destructor still has something to destroy.
LogArg::LogArg(LogArg&& other) noexcept {
  new (storage_) Value(std::move(other.value_ref()));
}
LogArg& LogArg::operator=(const LogArg& other) {
  value_ref() = other.value();
  return *this;
}
LogArg& LogArg::operator=(LogArg&& other) noexcept {
  value_ref() = std::move(other.value_ref());
  return *this;
}
// The storage is plain bytes to the compiler, so the Value must be destroyed by hand or its string
// or Json would leak.
LogArg::~LogArg() {
  value_ref().~Value();
}

const LogArg::Value& LogArg::value() const noexcept {
  // Checked here because Value is complete in this unit and the private storage is in reach. A
  // larger alternative means raising the array size in the header.
  static_assert(sizeof(Value) <= sizeof(storage_) && alignof(Value) <= alignof(LogArg),
                "LogArg's storage no longer fits its value");
  return *std::launder(reinterpret_cast<const Value*>(storage_));
}
LogArg::Value& LogArg::value_ref() noexcept {
  return *std::launder(reinterpret_cast<Value*>(storage_));
}

// Only text and Json differ between %s and %r here; bool and numbers go through py_repr in both.
std::string LogArg::str() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, Json>) {
          return py_str(v);
        } else {
          return py_repr(v);
        }
      },
      static_cast<const Value::variant&>(value()));
}

std::string LogArg::repr() const {
  return std::visit([](const auto& v) -> std::string { return py_repr(v); },
                    static_cast<const Value::variant&>(value()));
}

namespace {

// Walks the format once, copying plain characters and using up one argument per conversion other
// than %%. Too few or too many arguments raise TypeError, and an unknown or cut-off conversion
// raises ValueError.
std::string format_args(std::string_view format, std::span<const LogArg> args) {
  // Without this return, a plain message such as "done 100%" would fail as an incomplete format.
  if (args.empty()) return std::string(format);
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    size_t j = i + 1;
    std::string spec;
    // Flags, width and precision are gathered as one run, unchecked for order; `j` ends on the
    // conversion character.
    while (j < format.size() && std::string_view("-+ #0123456789.").find(format[j]) != std::string_view::npos) {
      spec += format[j++];
    }
    if (j >= format.size()) throw ValueError("incomplete format");
    const char conv = format[j];
    if (conv == '%') {
      out += '%';
      i = j;
      continue;
    }
    if (next >= args.size()) throw TypeError("not enough arguments for format string");
    const LogArg& arg = args[next++];
    switch (conv) {
      case 's':
      case 'r': {
        std::string text = conv == 's' ? arg.str() : arg.repr();
        // Width and precision as Python applies them to text.
        if (auto dot = spec.find('.'); dot != std::string::npos) {
          // Precision cuts the text before the width pads it: "%5.2s" with "abc" gives "ab", then
          // three spaces in front.
          text = text.substr(0, std::stoul(spec.substr(dot + 1)));
          spec.resize(dot);
        }
        // A leading '-' pads on the right: "%-5s" with "ab" has width 5 and gives "ab" followed by
        // three spaces.
        const bool left = !spec.empty() && spec[0] == '-';
        const std::string digits = left ? spec.substr(1) : spec;
        const size_t width = digits.empty() ? 0 : std::stoul(digits);
        if (text.size() < width) {
          text = left ? text + std::string(width - text.size(), ' ')
                      : std::string(width - text.size(), ' ') + text;
        }
        out += text;
        break;
      }
      case 'd':
      case 'i':
      case 'x':
      case 'X':
      case 'o':
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        out += format_number(spec, conv, arg);
        break;
      default:
        throw ValueError(std::string("unsupported format character '") + conv + "'");
    }
    // Leaves `i` on the conversion character, which the loop's increment then steps past.
    i = j;
  }
  if (next < args.size()) throw TypeError("not all arguments converted during string formatting");
  return out;
}

}  // namespace

// Format errors reach the caller here, whereas emit() turns them into part of the message.
std::string percent_format(std::string_view format, const std::vector<LogArg>& args) {
  return format_args(format, args);
}

const std::string& Logger::name() const noexcept { return state_->name; }

// Looks at the console threshold alone; is_recorded() also counts live captures.
bool Logger::is_enabled_for(LogLevel level) const noexcept {
  return static_cast<int>(level) >= registry().console_level.load();
}

bool Logger::is_recorded(LogLevel level) const noexcept {
  auto& reg = registry();
  return reg.capture_count.load() > 0 || static_cast<int>(level) >= reg.console_level.load();
}

void Logger::log(LogLevel level, std::string_view text) const noexcept {
  try {
    auto& reg = registry();
    // The count lets a process without captures log without taking the registry mutex.
    if (reg.capture_count.load() > 0) {
      // Held across the pushes so that no capture can unregister and be destroyed while the loop
      // still uses its pointer.
      std::lock_guard lock(reg.mutex);
      for (auto* capture : reg.captures) capture->push({state_->name, level, std::string(text)});
    }
    // Tested again because a capture alone may have let the call through: with the threshold at
    // WARNING (30), an INFO (20) message is captured but not printed.
    if (static_cast<int>(level) >= reg.console_level.load()) {
      reg.console->log(to_spd(level), "{} {}: {}", to_string(level), state_->name, text);
    }
  } catch (...) {
    // Logging never raises.
  }
}

void Logger::emit(LogLevel level, std::string_view format, const LogArg* args, std::size_t count,
                  bool with_current_error) const noexcept {
  std::string text;
  try {
    // A null `args` with count 0 makes an empty span, so the format is used literally.
    text = format_args(format, std::span<const LogArg>(args, count));
  } catch (const std::exception& e) {
    // A bad format is reported in the record rather than lost.
    text = std::string(format) + " [log format error: " + e.what() + "]";
  }
  if (with_current_error) {
    // Null when no exception is being handled; the message then goes out without an addition.
    if (auto current = std::current_exception()) {
      try {
        // Appended piecewise: GCC 12 warns falsely (-Wrestrict) on the chained operator+.
        text += '\n';
        text += error_class_name(current);
        text += ": ";
        text += error_message(current);
      } catch (...) {
      }
    }
  }
  log(level, text);
}

// Finds or creates the shared state under the lock, so loggers asked for by the same name share
// one state, even across threads.
Logger LoggerManager::get_logger(std::string_view name) const {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.loggers.find(name);
  if (it == reg.loggers.end()) {
    auto state = std::make_shared<detail::LoggerState>();
    state->name = std::string(name);
    it = reg.loggers.emplace(std::string(name), std::move(state)).first;
  }
  return Logger(it->second);
}

void LoggerManager::set_level(LogLevel level) {
  registry().console_level.store(static_cast<int>(level));
}

struct LogCapture::Impl {
  mutable std::mutex mutex;
  std::vector<LogRecord> records;
};

// impl_ is built before the pointer is registered, because another thread may push as soon as the
// lock is released.
LogCapture::LogCapture() : impl_(std::make_unique<Impl>()) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.captures.push_back(this);
  reg.capture_count.store(reg.captures.size());
}

// Unregisters in the body, before impl_ is destroyed. Taking the registry mutex also waits for a
// log() that is still pushing to this capture.
LogCapture::~LogCapture() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.captures.erase(std::remove(reg.captures.begin(), reg.captures.end(), this),
                     reg.captures.end());
  reg.capture_count.store(reg.captures.size());
}

void LogCapture::push(LogRecord record) {
  std::lock_guard lock(impl_->mutex);
  impl_->records.push_back(std::move(record));
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on logging.
std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::vector<LogRecord> LogCapture::records(std::string_view logger) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<LogRecord> out;
  for (const auto& r : impl_->records) {
    if (r.logger == logger) out.push_back(r);
  }
  return out;
}

// Matches the level exactly, not as a threshold: asking for WARNING leaves out ERROR records.
std::vector<std::string> LogCapture::texts(std::string_view logger, LogLevel level) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& r : impl_->records) {
    if (r.logger == logger && r.level == level) out.push_back(r.text);
  }
  return out;
}

// An empty needle matches as soon as there is one record; with no records the answer is false.
bool LogCapture::contains(std::string_view needle) const {
  std::lock_guard lock(impl_->mutex);
  return std::any_of(impl_->records.begin(), impl_->records.end(),
                     [&](const LogRecord& r) { return r.text.find(needle) != std::string::npos; });
}

void LogCapture::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->records.clear();
}

}  // namespace qorv_core
