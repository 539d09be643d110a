/*
 * Checks the lenient JSON reader, mostly by using the strict reader as its measure. Valid text
 * must give the same value from both, and a repaired text must equal what the strict reader makes
 * of its corrected form. Text whose meaning would have to be guessed must raise ParseError, in
 * some cases with an exact message and position. Limits on integer size and nesting depth are
 * tested as well.
 */
#include "qorv_support/json/repair.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace qorv_support::json {
namespace {

TEST(LoadsLenient, ReadsStandardJsonLikeTheStrictReader) {
  for (const char* text : {R"({"a": [1, 2.5, -3e2, "x\u00e9\ud83d\ude00"], "b": {"c": null}})",
                           R"([true, false, 123456789012345678901234567890])", R"("\"\\\/\b")",
                           R"({"k": 1, "k": 2})", "  7  "}) {
    EXPECT_EQ(loads_lenient(text), loads(text)) << text;
  }
}

TEST(LoadsLenient, RepairsCommonSlips) {
  struct Case {
    const char* text;
    const char* expected;  // as strict JSON
  };
  // Containers cut off at the end are closed, and a raw newline or tab inside a string is kept as
  // that character.
  const std::vector<Case> cases = {
      {"{'name': 'Ada', 'q': 'it\\'s'}", R"({"name": "Ada", "q": "it's"})"},
      {"{name: 1, _x-y: 2, $z: 3}", R"({"name": 1, "_x-y": 2, "$z": 3})"},
      {"[1, 2, 3,]", "[1, 2, 3]"},
      {"{\"a\": 1,}", R"({"a": 1})"},
      {"{\"a\": True, \"b\": False, \"c\": None}", R"({"a": true, "b": false, "c": null})"},
      {"{\"text\": \"line one\nline\ttwo\"}", R"({"text": "line one\nline\ttwo"})"},
      {"{// why\n\"a\": /* inline */ 1 // trailing\n}", R"({"a": 1})"},
      {"{\"a\": {\"b\": [1, 2", R"({"a": {"b": [1, 2]}})"},
      {"\xEF\xBB\xBF{\"a\": 1}", R"({"a": 1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(loads_lenient(c.text), loads(c.expected)) << c.text;
  // NaN never equals itself, so these values are tested one by one instead of against a strict
  // parse.
  const Json special = loads_lenient("[NaN, Infinity, -Infinity]");
  EXPECT_TRUE(std::isnan(special[0].get<double>()));
  EXPECT_EQ(special[1].get<double>(), INFINITY);
  EXPECT_EQ(special[2].get<double>(), -INFINITY);
}

// A missing closing bracket can be repaired, but an unclosed string or comment cannot, nor can a
// missing comma or colon.
TEST(LoadsLenient, RefusesWhatItCannotRepair) {
  for (const char* text :
       {R"({"a": 1} and {"b": 2})", R"({"a": 1} (see {note}))", "", "{,}", "[1 2]", "{\"a\" 1}",
        "{\"a\": \"open", "{\"a\": tru}", "{\"a\": 01}", "[1] [2]", "{\"a\": 1 /* open",
        "{\"a\": \"\\x41\"}", "{1: 2}", "{\"a\": -}", "{\"a\": \"\xff\"}"}) {
    EXPECT_THROW(loads_lenient(text), ParseError) << text;
  }
  try {
    loads_lenient(R"({"a": 1} {"b": 2})");
  } catch (const ParseError& e) {
    EXPECT_EQ(e.msg(), "Extra data");
    // The first object takes offsets 0 to 7 and the blank offset 8, so the extra data starts at 9.
    EXPECT_EQ(e.pos(), 9u);
  }
}

// The strict reader's integer rule holds here too, with its own message and position.
TEST(LoadsLenient, IntegersBeyondTheDoubleRange) {
  EXPECT_EQ(loads_lenient("{a: 1" + std::string(300, '0') + "}")["a"].get<double>(), 1e300);
  try {
    // The literal starts after "{a: ", at offset 4 and so column 5. The trailing comma alone would
    // be repaired, so the refusal comes from the number.
    loads_lenient("{a: 1" + std::string(400, '0') + ",}");
    ADD_FAILURE() << "no error";
  } catch (const ParseError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Integer too large to convert to float: line 1 column 5 (char 4)");
  }
}

TEST(LoadsLenient, BoundsNesting) {
  const std::string deep(5000, '[');
  EXPECT_THROW(loads_lenient(deep), ParseError);
  // 50 levels must still be read, so the bound lies somewhere between 50 and 5000.
  EXPECT_NO_THROW(loads_lenient(std::string(50, '[') + std::string(50, ']')));
}

}  // namespace
}  // namespace qorv_support::json
