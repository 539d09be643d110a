#include "qorv_inference/utils/retry_after.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "tests/testing/paths.hpp"

namespace qorv_inference::utils {
namespace {

using qorv_core::Json;
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

TEST(ParseRetryAfter, GoldenValuesAgainstPythonFloatAndStrptime) {
  std::ifstream in(qorv_testing::fixtures_dir() + "/retry_after/values.json");
  ASSERT_TRUE(in) << "missing fixture";
  const Json golden = Json::parse(in);
  const double now = golden["now"].get<double>();
  for (const auto& c : golden["cases"]) {
    const std::string value = c["value"].get<std::string>();
    std::optional<std::int64_t> want;
    if (c["expected"].is_number_integer() &&
        !(c["expected"].is_number_unsigned() &&
          c["expected"].get<std::uint64_t>() > static_cast<std::uint64_t>(kMax))) {
      want = c["expected"].get<std::int64_t>();
    } else if (c["expected"].is_number()) {
      want = kMax;  // beyond 64 bits: saturated
    }
    for (const char* name : {"Retry-After", "retry-after", "RETRY-AFTER"}) {
      EXPECT_EQ(parse_retry_after(HeaderPairs{{name, value}}, now), want) << name << ": " << value;
    }
  }
}

struct Case {
  const char* label;
  HeaderPairs headers;
  std::optional<std::int64_t> want;
};

TEST(ParseRetryAfter, HeaderPrecedenceAndValueKinds) {
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"unrelated", {{"x-request-id", "1"}}, std::nullopt},
      {"ms in capitals", {{"RETRY-AFTER-MS", "1500"}}, 2},
      {"sub-second ms rounds up", {{"retry-after-ms", "0.4"}}, 1},
      {"bad ms hides seconds", {{"retry-after-ms", "abc"}, {"retry-after", "5"}}, std::nullopt},
      {"null ms hides seconds", {{"retry-after-ms", nullptr}, {"retry-after", "5"}}, std::nullopt},
      {"ms wins", {{"retry-after", "30"}, {"retry-after-ms", "250"}}, 1},
      {"negative ms", {{"retry-after-ms", "-100"}}, 0},
      {"infinite ms", {{"retry-after-ms", "inf"}}, std::nullopt},
      {"ms too large for a double", {{"retry-after-ms", "1e999"}}, std::nullopt},
      {"numeric value", {{"retry-after", 7}}, 7},
      {"float value", {{"retry-after", 2.5}}, 3},
      {"null seconds", {{"retry-after", nullptr}}, std::nullopt},
      {"list value", {{"retry-after", Json::array({1})}}, std::nullopt},
      {"later case variant wins", {{"Retry-After", "5"}, {"retry-after", "9"}}, 9},
      {"huge seconds saturate", {{"retry-after", "1e300"}}, kMax},
      {"huge ms saturate", {{"retry-after-ms", 1e300}}, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_retry_after(c.headers, 0.0), c.want) << c.label;
  }
}

TEST(ParseRetryAfter, FutureDateCountsFromTheClock) {
  // 2100-01-01 is far enough ahead to be positive whatever the clock says.
  const auto s = parse_retry_after(std::vector<std::pair<std::string, std::string>>{
      {"Retry-After", "Fri, 01 Jan 2100 00:00:00 GMT"}});
  ASSERT_TRUE(s);
  EXPECT_GT(*s, 0);
  EXPECT_EQ(parse_retry_after(HeaderPairs{{"retry-after", "Fri, 01 Jan 2100 00:00:00 GMT"}},
                              4102444800.0 - 0.5),
            1);
}

}  // namespace
}  // namespace qorv_inference::utils
