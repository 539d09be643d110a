#include "qorv_support/json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/testing/py_text_golden.hpp"
#include "qorv_support/json/writer.hpp"

namespace qorv_support::json {
namespace {

// Equality that also holds for NaN and tells -0.0 from 0.0 and 1 from 1.0.
bool same(const Json& a, const Json& b) {
  // Signed and unsigned integers are one kind, as in Python.
  if (a.is_number_integer() && b.is_number_integer()) return a == b;
  if (a.type() != b.type()) return false;
  if (a.is_number_float()) {
    const double x = a.get<double>(), y = b.get<double>();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (a.is_array() || a.is_object()) {
    if (a.size() != b.size()) return false;
    auto i = a.begin();
    auto j = b.begin();
    for (; i != a.end(); ++i, ++j) {
      if (a.is_object() && i.key() != j.key()) return false;
      if (!same(i.value(), j.value())) return false;
    }
    return true;
  }
  return a == b;
}

TEST(Loads, MatchesPythonTable) {
  for (const auto& c : golden::load("loads.json")) {
    const auto text = c["text"].get<std::string>();
    SCOPED_TRACE(c.dump());
    if (c.contains("error")) {
      try {
        loads(text);
        ADD_FAILURE() << "no error";
      } catch (const ParseError& e) {
        EXPECT_EQ(std::string(e.what()), c["error"].get<std::string>());
        EXPECT_EQ(e.msg(), c["msg"].get<std::string>());
        EXPECT_EQ(e.pos(), c["pos"].get<std::size_t>());
        EXPECT_EQ(e.lineno(), c["lineno"].get<std::size_t>());
        EXPECT_EQ(e.colno(), c["colno"].get<std::size_t>());
      }
    } else {
      const Json got = loads(text);
      EXPECT_TRUE(same(got, golden::decode(c["value"]))) << got.dump();
    }
  }
}

TEST(Loads, OutsidePythonsRange) {
  // A lone surrogate has no UTF-8 form: it is replaced, the rest of the text is kept.
  EXPECT_EQ(loads(R"("\ud83dA")"),
            "\xEF\xBF\xBD"
            "A");
  EXPECT_EQ(loads(R"("\ude00")"), "\xEF\xBF\xBD");
  // Integers past 64 bits become the nearest double.
  EXPECT_TRUE(loads("123456789012345678901234567890").is_number_float());
  EXPECT_EQ(loads("-9223372036854775809").get<double>(), -9223372036854775808.0);
}

// Integers past 64 bits read as the nearest double while there is one; beyond the double
// range the literal is refused where it starts, never read as Infinity (which dumps would
// then write as a word no JSON reader accepts).
TEST(Loads, IntegersBeyondSixtyFourBits) {
  const std::string dbl_max =
      "17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955"
      "86327668781715404589535143824642343213268894641827684675467035375169860499105765512820762"
      "45490090389328944075868508455133942304583236903222948165808559332123348274797826204144723"
      "168738177180919299881250404026184124858368";
  struct Finite {
    std::string text;
    double value;
  };
  const Finite finite[] = {
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775808.0},
      {"1" + std::string(308, '0'), 1e308},
      {"-1" + std::string(308, '0'), -1e308},
      {dbl_max, std::numeric_limits<double>::max()},
      // Still rounds down to the largest double, as Python's float(int) does.
      {dbl_max.substr(0, 20) + "9" + dbl_max.substr(21), std::numeric_limits<double>::max()},
  };
  for (const auto& c : finite) {
    SCOPED_TRACE(c.text);
    const Json v = loads(c.text);
    ASSERT_TRUE(v.is_number_float());
    EXPECT_EQ(v.get<double>(), c.value);
  }
  EXPECT_EQ(loads("18446744073709551615").get<std::uint64_t>(), 18446744073709551615u);

  struct Refused {
    std::string text;
    std::string error;
  };
  const Refused refused[] = {
      {"1" + std::string(309, '0'),
       "Integer too large to convert to float: line 1 column 1 (char 0)"},
      {"[1, -1" + std::string(400, '0') + "]",
       "Integer too large to convert to float: line 1 column 5 (char 4)"},
      {"{\"\u00e9\":\n  " + std::string(4000, '9') + "}",
       "Integer too large to convert to float: line 2 column 3 (char 8)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text.substr(0, 20));
    try {
      loads(c.text);
      ADD_FAILURE() << "no error";
    } catch (const ParseError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
      EXPECT_EQ(e.msg(), kIntegerTooLarge);
    }
  }
  // A float literal keeps Python's float() reading: overflow is Infinity.
  EXPECT_TRUE(std::isinf(loads("1e400").get<double>()));
}

TEST(Loads, RejectsWhatPythonWouldNot) {
  struct Case {
    std::string text;
    LoadsOptions options;
    std::string error;
  };
  const Case cases[] = {
      {"NaN", {.allow_nan = false}, "Expecting value: line 1 column 1 (char 0)"},
      {"[-Infinity]", {.allow_nan = false}, "Expecting value: line 1 column 2 (char 1)"},
      {"[[[1]]]", {.max_depth = 2}, "Maximum nesting depth of 2 exceeded: line 1 column 3 (char 2)"},
      {"[\"\xc3\xa9\", \"\xff\"]", {}, "Invalid UTF-8 byte 0xff: line 1 column 8 (char 7)"},
      {"\"\xed\xa0\x80\"", {}, "Invalid UTF-8 byte 0xed: line 1 column 2 (char 1)"},
  };
  for (const auto& c : cases) {
    try {
      loads(c.text, c.options);
      ADD_FAILURE() << c.text;
    } catch (const ParseError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // Deep input fails cleanly instead of exhausting the stack.
  EXPECT_THROW(loads(std::string(100000, '[')), ParseError);
  EXPECT_NO_THROW(loads(std::string(1000, '[') + std::string(1000, ']')));
}

// Containers are built from per-thread scratch: a parse that fails deep inside objects and
// arrays must leave nothing there for the next one, and a large one must not be kept.
TEST(Loads, FailedParseLeavesNothingForTheNext) {
  const char* broken[] = {R"({"a": [1, {"b": [2, 3, {"c": tru]}]})", R"([{"k": 1, "k": [1, 2)",
                          R"({"x": {"y": {"z": 1,)"};
  for (const char* text : broken) {
    EXPECT_THROW(loads(text), ParseError) << text;
    EXPECT_EQ(loads(R"({"a": [1, 2], "b": {"c": 3}, "a": [4]})").dump(),
              R"({"a":[4],"b":{"c":3}})");
    EXPECT_EQ(loads("[[], {}, [5]]").dump(), "[[],{},[5]]");
  }
  std::string big = "[";
  for (int i = 0; i < 5000; ++i) big += std::to_string(i) + ",";
  big += "{\"last\": true}]";
  const Json parsed = loads(big);
  ASSERT_EQ(parsed.size(), 5001u);
  EXPECT_EQ(parsed[4999], 4999);
  EXPECT_EQ(parsed[5000].dump(), R"({"last":true})");
}

// Strings are scanned a machine word at a time: what ends a run (the closing quote, an
// escape, a control character) must be found wherever it falls in the word, also after
// bytes with the high bit set, and a bad UTF-8 byte must be reported where it is.
TEST(Loads, StringsAndUtf8AtEveryPlaceInAWord) {
  auto refused = [](const std::string& text, const char* msg, std::size_t pos) {
    try {
      loads(text);
      ADD_FAILURE() << "no error";
    } catch (const ParseError& e) {
      EXPECT_EQ(e.msg(), msg);
      EXPECT_EQ(e.pos(), pos);
    }
  };
  const std::string e_acute = "\xc3\xa9";
  for (std::size_t lead = 0; lead < 20; ++lead) {
    SCOPED_TRACE(lead);
    const std::string a(lead, 'a');
    EXPECT_EQ(loads("\"" + a + "\"").get<std::string>(), a);
    EXPECT_EQ(loads("\"" + a + "\\n" + a + "\"").get<std::string>(), a + "\n" + a);
    EXPECT_EQ(loads("\"" + a + "\\u00e9x\"").get<std::string>(), a + e_acute + "x");
    // High bytes right before the quote, in every lane.
    std::string high;
    for (std::size_t k = 0; k < lead; ++k) high += e_acute;
    EXPECT_EQ(loads("\"" + high + "\"").get<std::string>(), high);
    EXPECT_EQ(loads("[\"" + high + "\", \"" + a + "\"]").dump(),
              "[\"" + high + "\",\"" + a + "\"]");
    // 0x1f is a control character, 0x20 and 0x7f are not.
    EXPECT_EQ(loads("\"" + a + " \x7f\"").get<std::string>(), a + " \x7f");
    refused("\"" + a + "\x1f" + a + "\"", "Invalid control character at", lead + 1);
    refused("\"" + a + "\xff" + a + "\"", "Invalid UTF-8 byte 0xff", lead + 1);
    refused("\"" + a, "Unterminated string starting at", 0);
  }
}

TEST(Loads, RoundTripsTheWriter) {
  for (const auto& c : golden::load("dumps.json")) {
    if (!c.contains("expected")) continue;
    // An indent text that is not whitespace makes text no reader accepts.
    if (c["options"].value("indent", Json()) == "--") continue;
    if (c["options"].value("sort_keys", false)) continue;  // order differs by design
    const Json value = golden::decode(c["value"]);
    EXPECT_TRUE(same(loads(c["expected"].get<std::string>()), value)) << c.dump();
    EXPECT_TRUE(same(loads(dumps_compact(value)), value)) << c.dump();
  }
}

}  // namespace
}  // namespace qorv_support::json
