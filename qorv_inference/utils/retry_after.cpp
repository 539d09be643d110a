/*
 * Turns retry hint headers into a wait in seconds. The public functions share hint_seconds, which
 * picks the header, reads its value as a number in Python's float() syntax or as an HTTP date, and
 * gives a signed, unrounded figure; the callers then clamp it at zero and, for the whole-second
 * form, round up. Unreadable values come back as none, not as an exception. Number parsing is kept
 * independent of the process locale.
 */
#include "qorv_inference/utils/retry_after.hpp"

#include <locale.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "qorv_core/py_regex.hpp"

namespace qorv_inference::utils {
namespace {

using qorv_core::Json;

constexpr std::string_view kPyWhitespace = " \t\n\r\x0b\x0c\x1c\x1d\x1e\x1f";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Digits with single underscores between them, as Python's float() allows; appends the
// digits to `out` and advances `i`. False when no digit was read or an underscore is misplaced.
bool read_digits(std::string_view s, std::size_t& i, std::string& out) {
  std::size_t start = i;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out += s[i++];
    } else if (s[i] == '_' && i > start && is_digit(s[i - 1]) && i + 1 < s.size() &&
               is_digit(s[i + 1])) {
      // Skips an underscore only between two digits: "1_000" appends "1000", while "1__0" stops
      // after the 1 and leaves the rest for the caller to refuse.
      ++i;
    } else {
      break;
    }
  }
  return i > start;
}

// Uses a C locale made once and kept for the life of the process, because under a locale with a
// decimal comma strtod would stop at the point.
double strtod_c(const std::string& text) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Ceiling as a whole number of seconds, floored at 0 and saturated at the top of the range.
std::int64_t ceil_seconds(double value) {
  const double c = std::ceil(value);
  // Negative values also end here: -0.4 rounds up to -0, which gives 0.
  if (c <= 0) return 0;
  // The bound is 2^63 as a double. Casting that or more to int64 is undefined, so the test must
  // precede the cast.
  if (c >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(c);
}

// float(value) for a header value: a number, a boolean or a text that reads as a number.
std::optional<double> value_as_float(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return detail::py_float(value.get_ref<const std::string&>());
  return std::nullopt;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February has 28 days in 1900 and 29 in 2000.
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March so that the leap day falls last. 1970-01-01 becomes year 1969, era 4,
  // year of era 369, day of year 306 and day of era 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<int> ascii_int(const std::optional<std::string>& group) {
  if (!group) return std::nullopt;
  // The expression in parse_http_date allows four digits at most, so v cannot overflow.
  int v = 0;
  bool any = false;
  for (char c : *group) {
    if (c == ' ') continue;  // the space-padded day form
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
    any = true;
  }
  if (!any) return std::nullopt;
  return v;
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

namespace detail {

std::optional<double> py_float(std::string_view text) {
  const auto first = text.find_first_not_of(kPyWhitespace);
  if (first == std::string_view::npos) return std::nullopt;
  const auto last = text.find_last_not_of(kPyWhitespace);
  std::string_view s = text.substr(first, last - first + 1);
  std::string clean;
  std::size_t i = 0;
  // s holds at least one character here, since blank text has already returned.
  if (s[i] == '+' || s[i] == '-') clean += s[i++];
  const std::string rest = ascii_lower(s.substr(i));
  if (rest == "inf" || rest == "infinity") {
    return clean == "-" ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
  }
  if (rest == "nan") return std::numeric_limits<double>::quiet_NaN();
  bool int_part = read_digits(s, i, clean);
  bool frac_part = false;
  if (i < s.size() && s[i] == '.') {
    clean += s[i++];
    frac_part = read_digits(s, i, clean);
  }
  // One side of the point is enough: "5." and ".5" read, "." and "e5" do not.
  if (!int_part && !frac_part) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean += s[i++];
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    if (!read_digits(s, i, clean)) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // A text such as "1e999" gives infinity, which hint_seconds refuses.
  return strtod_c(clean);
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  // The expression POSIX strptime builds from HTTP_DATE_FORMAT: white space in the format
  // matches any run of white space, names and the zone match in any case.
  static const qorv_core::PyRegex kDate(
      R"((?i)(?P<a>mon|tue|wed|thu|fri|sat|sun),\s+(?P<d>3[01]|[12]\d|0[1-9]|[1-9]| [1-9]))"
      R"(\s+(?P<b>jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)\s+(?P<Y>\d\d\d\d))"
      R"(\s+(?P<H>2[0-3]|[0-1]\d|\d):(?P<M>[0-5]\d|\d):(?P<S>6[0-1]|[0-5]\d|\d)\s+GMT)");
  std::optional<qorv_core::RegexGroups> m;
  try {
    m = kDate.match(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The length test demands that the match cover the whole text, so trailing characters are
  // refused.
  if (!m || !(*m)[0] || (*m)[0]->size() != text.size()) return std::nullopt;
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string month_name = ascii_lower(*(*m)[3]);
  int month = 0;
  for (int k = 0; k < 12; ++k) {
    if (kMonths[k] == month_name) month = k + 1;
  }
  const auto day = ascii_int((*m)[2]);
  const auto year = ascii_int((*m)[4]);
  const auto hour = ascii_int((*m)[5]);
  const auto minute = ascii_int((*m)[6]);
  const auto second = ascii_int((*m)[7]);
  if (!day || !year || !hour || !minute || !second || month == 0) return std::nullopt;
  // The expression lets through 31 Feb, year 0000 and seconds 60 and 61; they are refused here.
  // The weekday name is not compared with the date.
  if (*year < 1 || *day < 1 || *day > days_in_month(*year, month) || *second > 59) {
    return std::nullopt;
  }
  return days_from_civil(*year, static_cast<unsigned>(month), static_cast<unsigned>(*day)) * 86400 +
         *hour * 3600 + *minute * 60 + *second;
}

}  // namespace detail

namespace {

// The hint in seconds as the header gives it, before rounding; may be negative.
std::optional<double> hint_seconds(const HeaderPairs& headers,
                                   std::optional<double> now_unix_seconds) {
  const Json* ms = nullptr;
  const Json* seconds = nullptr;
  for (const auto& [name, value] : headers) {
    const std::string key = ascii_lower(name);
    // Names compare without regard to case, and the last of several equal headers wins.
    if (key == "retry-after-ms") ms = &value;
    if (key == "retry-after") seconds = &value;
  }
  // Once present, retry-after-ms decides alone: an unusable value gives none even when retry-after
  // is readable.
  if (ms != nullptr) {
    const auto v = value_as_float(*ms);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return *v / static_cast<double>(MILLISECONDS_PER_SECOND);
  }
  if (seconds == nullptr || seconds->is_null()) return std::nullopt;
  if (const auto v = value_as_float(*seconds)) {
    // Numbers are tried before dates, so "nan" and "inf" count as read and end in none.
    if (!std::isfinite(*v)) return std::nullopt;
    return *v;
  }
  if (!seconds->is_string()) return std::nullopt;
  const auto when = detail::parse_http_date(seconds->get_ref<const std::string&>());
  if (!when) return std::nullopt;
  const double now = now_unix_seconds ? *now_unix_seconds : now_seconds();
  return static_cast<double>(*when) - now;
}

}  // namespace

std::optional<std::int64_t> parse_retry_after(const HeaderPairs& headers,
                                              std::optional<double> now_unix_seconds) {
  const auto hint = hint_seconds(headers, now_unix_seconds);
  if (!hint) return std::nullopt;
  // Rounding up keeps the wait from ending early: a date at 1000 with now at 997.5 gives 2.5, so
  // 3.
  return ceil_seconds(*hint);
}

std::optional<double> parse_retry_after_exact(const HeaderPairs& headers,
                                              std::optional<double> now_unix_seconds) {
  const auto hint = hint_seconds(headers, now_unix_seconds);
  if (!hint) return std::nullopt;
  return std::max(*hint, 0.0);
}

std::optional<std::int64_t> parse_retry_after(
    const std::vector<std::pair<std::string, std::string>>& headers,
    std::optional<double> now_unix_seconds) {
  HeaderPairs pairs;
  pairs.reserve(headers.size());
  for (const auto& [name, value] : headers) pairs.emplace_back(name, Json(value));
  return parse_retry_after(pairs, now_unix_seconds);
}

}  // namespace qorv_inference::utils
