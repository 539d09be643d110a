// A time-out as callers give it (seconds, a double) in the whole unit a transport or a wire
// field takes.
//
//   std::optional<std::chrono::milliseconds> bound =
//       qorv_core::timeout_in<std::chrono::milliseconds>(30.0);  // 30000 ms
//   std::string header = std::to_string(
//       qorv_core::timeout_in<std::chrono::milliseconds>(0.0004).count());  // "1"
//
// Rounded up: a positive time-out never becomes zero (a bound that fires at once) nor
// shorter than asked, so 0.0004 s is 1 ms and 2.0004 s is 2001 ms. The noise of the product
// itself does not count as a fraction (1.1 s is 1100 ms, not 1101). Zero, a negative time-out
// and NaN give zero (callers refuse them first); a time-out past MAX_TIMEOUT, infinity too,
// gives MAX_TIMEOUT, so adding it to a clock's now cannot overflow.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ratio>
#include <type_traits>

namespace qorv_core {

// A century: longer than any wait a caller means, short enough for steady_clock's nanoseconds.
inline constexpr std::chrono::hours MAX_TIMEOUT{24 * 365 * 100};

template <class To, class Period>
To timeout_in(std::chrono::duration<double, Period> given) {
  using Rep = typename To::rep;
  static_assert(std::is_integral_v<Rep>, "a time-out goes to a whole unit");
  static_assert(std::ratio_less_equal_v<typename To::period, std::ratio<3600>>,
                "a unit no coarser than an hour");
  if (!(given.count() > 0)) return To::zero();
  if (given >= std::chrono::duration<double, Period>(MAX_TIMEOUT)) {
    return std::chrono::duration_cast<To>(MAX_TIMEOUT);
  }
  using Scale = std::ratio_divide<Period, typename To::period>;
  const double ticks =
      given.count() * static_cast<double>(Scale::num) / static_cast<double>(Scale::den);
  const double nearest = std::nearbyint(ticks);
  const bool whole = std::abs(ticks - nearest) <= 1e-12 * std::max(1.0, nearest);
  return To(std::max<Rep>(1, static_cast<Rep>(whole ? nearest : std::ceil(ticks))));
}

template <class To>
To timeout_in(double seconds) {
  return timeout_in<To>(std::chrono::duration<double>(seconds));
}

}  // namespace qorv_core
