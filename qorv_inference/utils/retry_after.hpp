// Seconds to wait before a retry, from a failed call's "retry-after-ms" or "retry-after"
// response header (a number, or an HTTP date in GMT).
//
//   std::vector<std::pair<std::string, std::string>> headers = {{"Retry-After", "120"}};
//   std::optional<std::int64_t> wait = qorv_inference::utils::parse_retry_after(headers);  // 120
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_core/json.hpp"

namespace qorv_inference::utils {

inline constexpr std::int64_t MILLISECONDS_PER_SECOND = 1000;
inline constexpr std::string_view HTTP_DATE_FORMAT = "%a, %d %b %Y %H:%M:%S GMT";

// Response headers in wire order; a value is normally text, but may be a number or null.
using HeaderPairs = std::vector<std::pair<std::string, qorv_core::Json>>;

// Whole seconds to wait, never negative; none when no hint header is present or its value
// cannot be used. Values beyond the 64-bit range saturate. `now_unix_seconds` stands in for
// the current UTC time (tests); by default the system clock is read.
std::optional<std::int64_t> parse_retry_after(
    const HeaderPairs& headers, std::optional<double> now_unix_seconds = std::nullopt);
// Text-valued headers.
std::optional<std::int64_t> parse_retry_after(
    const std::vector<std::pair<std::string, std::string>>& headers,
    std::optional<double> now_unix_seconds = std::nullopt);

// The same hint unrounded, in seconds, never negative: "retry-after-ms: 1500" gives 1.5 where
// parse_retry_after gives 2. The retry loop waits this long; the error record keeps the
// whole seconds.
std::optional<double> parse_retry_after_exact(
    const HeaderPairs& headers, std::optional<double> now_unix_seconds = std::nullopt);

namespace detail {
// Python's float() of a text: surrounding white space, sign, digits with single
// underscores between them, fraction, exponent, "inf"/"nan"; none when it does not read.
std::optional<double> py_float(std::string_view text);
// `HTTP_DATE_FORMAT` as POSIX strptime reads it, as seconds since the epoch (UTC).
std::optional<std::int64_t> parse_http_date(std::string_view text);
}  // namespace detail

}  // namespace qorv_inference::utils
