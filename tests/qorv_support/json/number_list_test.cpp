// The number-list reader: the doubles a correctly rounding reader gives (nlohmann's strtod is
// the oracle), JSON's number grammar and nothing wider, and no change on a refusal.
#include "qorv_support/json/number_list.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace number_list_test {

using qorv_support::json::read_number_list;
using qorv_support::json::skip_value;

std::vector<double> oracle(const std::string& text) {
  std::vector<double> out;
  for (const auto& x : nlohmann::json::parse(text)) out.push_back(x.get<double>());
  return out;
}

TEST(NumberList, EqualsACorrectlyRoundingReaderToTheLastBit) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> small(-1.0, 1.0);
  std::string text = "[";
  char buffer[512];
  for (int i = 0; i < 5000; ++i) {
    const double value = i % 3 == 0 ? small(random) : std::ldexp(small(random), (i % 600) - 300);
    // Shortest, 17 digits and long decimal forms of the same neighbourhood.
    const char* format = i % 4 == 0 ? "%.17g" : i % 4 == 1 ? "%.9g" : i % 4 == 2 ? "%.25e" : "%.3f";
    std::snprintf(buffer, sizeof buffer, format, value);
    if (i) text += i % 7 == 0 ? " ,\n " : ",";
    text += buffer;
  }
  text +=
      ",0,-0,1,12345678901234567891,1e308,5e-324,2.2250738585072011e-308,0.1e1,7E+2,-3e-2,-1e-400,"
      "4e-320]";
  std::vector<double> read;
  std::size_t at = 0;
  ASSERT_TRUE(read_number_list(text, at, read));
  EXPECT_EQ(at, text.size());
  const std::vector<double> expected = oracle(text);
  ASSERT_EQ(read.size(), expected.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i], expected[i]) << i;  // bit for bit, -0 == 0 aside
  }
}

TEST(NumberList, RefusesWhatIsNotAJsonListOfNumbers) {
  const char* refused[] = {
      "[1,]",  "[,1]",   "[01]",   "[1.]",    "[.5]",      "[+1]",   "[1e]",    "[1e+]",
      "[-]",   "[NaN]",  "[inf]",  "[1 2]",   "[1,\"2\"]", "[null]", "[[1]]",   "[1",
      "[1,2",  "1",      "[0x1]",  "[1e400]", "[-2e308]",  "[true]", "{}",      "",
      "[-01]", "[00.5]", "[1.e5]", "[-.5]",   "[1.5.3]",   "[-inf]", "[1e5.3]", "[ 1, 2.]",
  };
  for (const char* text : refused) {
    std::vector<double> out = {9.0};
    std::size_t at = 0;
    EXPECT_FALSE(read_number_list(text, at, out)) << text;
    EXPECT_EQ(at, 0U) << text;
    EXPECT_EQ(out, std::vector<double>{9.0}) << text;
  }
  std::vector<double> out;
  std::size_t at = 2;
  const std::string spaced = "x: [ ]  , [ -1.5e3 ]";
  ASSERT_TRUE(read_number_list(spaced, at, out));
  EXPECT_TRUE(out.empty());
  at = spaced.find(',') + 1;
  ASSERT_TRUE(read_number_list(spaced, at, out));
  EXPECT_EQ(out, std::vector<double>{-1500.0});
  EXPECT_EQ(at, spaced.size());
}

TEST(NumberList, SkipValueFindsTheEndByBracketsAndStrings) {
  struct Case {
    std::string text;
    std::size_t end;
  };
  const Case cases[] = {
      {R"({"a":[1,{"b":"]}"}]} ,x)", 20},
      {R"("a\"b",)", 6},
      {"  123 ,", 5},
      {"true}", 4},
      {"[[[]]]]", 6},
  };
  for (const Case& c : cases) EXPECT_EQ(skip_value(c.text, 0), c.end) << c.text;
  EXPECT_EQ(skip_value(R"({"a":[1)", 0), std::string::npos);
  EXPECT_EQ(skip_value(R"("open)", 0), std::string::npos);
}

}  // namespace number_list_test
