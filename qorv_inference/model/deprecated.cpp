/*
 * A read of a deprecated constant builds a temporary descriptor, binds it to its qualified name
 * and goes through get, which logs a warning if needed and returns the model name. Since the
 * descriptor does not outlive the read, the record of past warnings sits in a process-wide set of
 * names guarded by one mutex.
 */
#include "qorv_inference/model/deprecated.hpp"

#include <array>
#include <mutex>
#include <set>

#include "qorv_core/logging.hpp"

namespace qorv_inference::model {
namespace {

// A function-local static is built on the first call, so a constant read during another unit's
// static initialisation still finds it ready.
std::mutex& warned_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string, std::less<>>& warned_names() {
  static std::set<std::string, std::less<>> names;
  return names;
}

// The day is padded to two digits: 2025-03-05 gives "March 05, 2025". A month outside 1 to 12
// gives an empty name rather than an index past the table.
std::string format_date(std::chrono::year_month_day date) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  const unsigned month = static_cast<unsigned>(date.month());
  const unsigned day = static_cast<unsigned>(date.day());
  std::string out(month >= 1 && month <= 12 ? kMonths[month - 1] : "");
  out += ' ';
  if (day < 10) out += '0';
  out += std::to_string(day);
  out += ", ";
  out += std::to_string(static_cast<int>(date.year()));
  return out;
}

}  // namespace

void Deprecated::reset_warnings() {
  std::lock_guard lock(warned_mutex());
  warned_names().clear();
}

Deprecated Deprecated::retired(std::string value, std::chrono::year_month_day retired_on) {
  return Deprecated(std::move(value), "Retired " + format_date(retired_on) + ".");
}

Deprecated Deprecated::superseded(std::string value, std::string replacement) {
  return Deprecated(std::move(value), "Superseded by " + replacement + ".");
}

Deprecated Deprecated::preview(std::string value, std::string replacement) {
  return superseded(std::move(value), std::move(replacement));
}

// The module is not part of the key, so classes of the same name in two modules would share their
// warnings.
void Deprecated::bind(std::string_view owner, std::string_view attribute) {
  name_ = std::string(owner) + "." + std::string(attribute);
}

const std::string& Deprecated::get(std::string_view owner_module) const {
  {
    std::lock_guard lock(warned_mutex());
    if (warned_names().contains(name_)) return value_;
  }
  // The set is not held while logging: two first reads at once may both warn.
  qorv_core::LoggerManager()
      .get_logger(owner_module)
      .warning("Model constant '" + name_ + "' (" + value_ + ") is deprecated. " + reason_);
  // Recording an empty name would silence all other unbound descriptors.
  if (!name_.empty()) {
    std::lock_guard lock(warned_mutex());
    warned_names().insert(name_);
  }
  return value_;
}

Deprecated DeprecatedModelName::descriptor() const {
  // A retired row has a day; a superseded one has none.
  Deprecated d =
      retired_on_.month != 0
          ? Deprecated::retired(std::string(value_), std::chrono::year{retired_on_.year} /
                                                         std::chrono::month{retired_on_.month} /
                                                         std::chrono::day{retired_on_.day})
          : Deprecated::superseded(std::string(value_), std::string(replacement_));
  d.bind(owner_, attribute_);
  return d;
}

// get returns a reference into the temporary descriptor; returning by value copies the text before
// the temporary is destroyed.
std::string DeprecatedModelName::value() const {
  return descriptor().get(module_);
}

}  // namespace qorv_inference::model
