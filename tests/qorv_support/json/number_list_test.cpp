// The number-list reader: the doubles a correctly rounding reader gives (nlohmann's strtod is
// the oracle), JSON's number grammar and nothing wider, and no change on a refusal.
#include "qorv_support/json/number_list.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace number_list_test {

using qorv_support::json::read_number_list;
using qorv_support::json::skip_value;

// The expected doubles for a JSON number list, one per element in order. The text must be valid
// JSON, since parse throws otherwise. An integer is held as an integer first and rounded only by
// get<double>.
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
    // Two values in three are scaled by a power of two from 2^-300 to 2^299, so exponents vary
    // widely. For i = 1 the factor is 2^-299.
    const double value = i % 3 == 0 ? small(random) : std::ldexp(small(random), (i % 600) - 300);
    // Shortest, 17 digits and long decimal forms of the same neighbourhood.
    const char* format = i % 4 == 0 ? "%.17g" : i % 4 == 1 ? "%.9g" : i % 4 == 2 ? "%.25e" : "%.3f";
    // 512 bytes are ample: the longest form is "%.3f" of a value below 2^299, about 91 digits
    // before the point.
    std::snprintf(buffer, sizeof buffer, format, value);
    // Nothing goes before the first number. Each seventh separator has blanks and a newline around
    // the comma, which the reader must skip.
    if (i) text += i % 7 == 0 ? " ,\n " : ",";
    text += buffer;
  }
  // Edge cases: an integer too long for a double's 53 bits, the smallest subnormal, a value just
  // under the smallest normal, and -1e-400, which underflows to zero and is accepted, while 1e400
  // is refused below.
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

// Long significands at every power of ten near 1, where the product with a truncated power
// of five decides the rounding, and exact halfway points between two doubles, where it cannot.
TEST(NumberList, LongSignificandsAndHalfwayPointsRoundAsTheOracle) {
  std::mt19937_64 random(19);
  std::string text = "[";
  // A size above 1 means a number already follows the opening bracket, so a comma is due.
  auto add = [&text](const std::string& number) {
    if (text.size() > 1) text += ",";
    text += number;
  };
  for (int i = 0; i < 20000; ++i) {
    // Powers run from -45 to 45.
    const int power = static_cast<int>(random() % 91) - 45;
    const std::size_t digits = 16 + random() % 4;
    // The first digit is 1 to 9, because JSON forbids a leading zero.
    std::string significand = std::to_string(1 + random() % 9);
    while (significand.size() < digits) significand += static_cast<char>('0' + random() % 10);
    switch (i % 3) {
      case 0:
        add(significand + "e" + std::to_string(power));
        break;
      case 1:
        add("-0.000" + significand + "e" + std::to_string(power));
        break;
      default:
        // A negative power brings its own minus sign, so only the others get "E+": 1234567 with
        // power 5 becomes "123.4567E+5".
        add(significand.substr(0, 3) + "." + significand.substr(3) + (power < 0 ? "E" : "E+") +
            std::to_string(power));
    }
  }
  // (2m + 1) * 2^e: halfway between two doubles, and the integers either side of it.
  for (int i = 0; i < 200; ++i) {
    // Bit 52 is set above 52 random bits, so m uses exactly the 53 bits a double's significand
    // holds.
    const std::uint64_t m = (std::uint64_t{1} << 52) | (random() >> 12);
    const unsigned shift = static_cast<unsigned>(i % 10);
    // 2m + 1 needs 54 bits, one too many, so it lies midway between the doubles 2m and 2m + 2. The
    // shift is at most 9, which keeps the result within 63 bits.
    const std::uint64_t halfway = ((m << 1) | 1) << shift;
    for (const std::uint64_t n : {halfway - 1, halfway, halfway + 1}) add(std::to_string(n));
    // The same halfway point as a decimal fraction: (2m + 1) * 5 / 10.
    const std::string tenfold = std::to_string(((m << 1) | 1) * 5);
    // An odd number times 5 ends in 5, so the text is m followed by ".5". With m = 7: 15 * 5 = 75
    // gives "7.5".
    add(tenfold.substr(0, tenfold.size() - 1) + "." + tenfold.substr(tenfold.size() - 1));
  }
  text += "]";
  std::vector<double> read;
  std::size_t at = 0;
  ASSERT_TRUE(read_number_list(text, at, read));
  const std::vector<double> expected = oracle(text);
  ASSERT_EQ(read.size(), expected.size());
  for (std::size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i], expected[i]) << i;
}

TEST(NumberList, RefusesWhatIsNotAJsonListOfNumbers) {
  const char* refused[] = {
      "[1,]",  "[,1]",   "[01]",   "[1.]",    "[.5]",      "[+1]",   "[1e]",    "[1e+]",
      "[-]",   "[NaN]",  "[inf]",  "[1 2]",   "[1,\"2\"]", "[null]", "[[1]]",   "[1",
      "[1,2",  "1",      "[0x1]",  "[1e400]", "[-2e308]",  "[true]", "{}",      "",
      "[-01]", "[00.5]", "[1.e5]", "[-.5]",   "[1.5.3]",   "[-inf]", "[1e5.3]", "[ 1, 2.]",
      "[1E]",  "[-1e-]", "[0.12345678901234567e]", "[12345678901234567890123.]", "[1e5e1]",
  };
  for (const char* text : refused) {
    // The 9.0 already in the list shows that a refused text leaves the output alone, even when
    // valid numbers precede the error.
    std::vector<double> out = {9.0};
    std::size_t at = 0;
    EXPECT_FALSE(read_number_list(text, at, out)) << text;
    EXPECT_EQ(at, 0U) << text;
    EXPECT_EQ(out, std::vector<double>{9.0}) << text;
  }
  std::vector<double> out;
  // Reading starts at an offset inside a longer text, here on the blank after "x:", so leading
  // blanks must be skipped.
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
    // Offset just past the value. Blanks before the value count, blanks after it do not: "  123 ,"
    // ends at 5.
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
  // A bracket or string that never closes has no end, so the answer is npos.
  EXPECT_EQ(skip_value(R"({"a":[1)", 0), std::string::npos);
  EXPECT_EQ(skip_value(R"("open)", 0), std::string::npos);
}

}  // namespace number_list_test
