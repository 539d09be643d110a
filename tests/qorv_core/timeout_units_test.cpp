#include "qorv_core/timeout_units.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace qorv_core {
namespace {

using std::chrono::milliseconds;

TEST(TimeoutIn, RoundsSecondsUpToWholeMilliseconds) {
  struct Case {
    double seconds;
    std::int64_t ms;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::int64_t century = std::chrono::duration_cast<milliseconds>(MAX_TIMEOUT).count();
  const std::vector<Case> cases = {
      // A fraction of a millisecond is never a time-out that fires at once.
      {0.0004, 1},
      {1e-9, 1},
      {0.001, 1},
      {0.0015, 2},
      {2.0004, 2001},
      // The product's own noise is no fraction: 1.1 * 1000 is 1100.0000000000002.
      {1.1, 1100},
      {0.29, 290},
      {30.0, 30000},
      {600.0, 600000},
      {1000.0005, 1000001},
      // Nothing to bound; callers refuse these first.
      {0.0, 0},
      {-1.0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      // Saturated, so that now plus it cannot overflow a clock.
      {1e300, century},
      {inf, century},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timeout_in<milliseconds>(c.seconds).count(), c.ms) << c.seconds;
  }
}

TEST(TimeoutIn, OtherUnitsAndGivenUnits) {
  using std::chrono::duration;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  EXPECT_EQ(timeout_in<nanoseconds>(0.0004).count(), 400000);
  EXPECT_EQ(timeout_in<nanoseconds>(1e-12).count(), 1);
  EXPECT_EQ(timeout_in<std::chrono::steady_clock::duration>(1.1), std::chrono::milliseconds(1100));
  EXPECT_EQ(timeout_in<seconds>(0.2).count(), 1);
  EXPECT_EQ(timeout_in<seconds>(60.0).count(), 60);
  // A value the caller holds in milliseconds (a client's http_options).
  EXPECT_EQ(timeout_in<milliseconds>(duration<double, std::milli>(0.4)).count(), 1);
  EXPECT_EQ(timeout_in<milliseconds>(duration<double, std::milli>(30000.0)).count(), 30000);
  EXPECT_EQ(timeout_in<milliseconds>(duration<double, std::milli>(999.2)).count(), 1000);
  // The cap in the finest unit still fits steady_clock's time points.
  const auto now = std::chrono::steady_clock::now();
  EXPECT_GT(now + timeout_in<std::chrono::steady_clock::duration>(1e300), now);
}

}  // namespace
}  // namespace qorv_core
