/*
 * Checks the two ways a Json value becomes text: the Python-style dumps family, compared with
 * stored tables of expected output, and dump_wire, compared with nlohmann's own dump(). The wire
 * tests use a fixed table of edge cases and then random trees built by the helpers below from a
 * fixed seed, so a failure can be repeated. Prewritten parts and views of them must come out as
 * the text they stand for. Both writers must refuse invalid UTF-8, and dumps must also name the
 * byte and the path.
 */
#include "qorv_support/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "qorv_support/json/utf8.hpp"
#include "tests/testing/py_text_golden.hpp"

namespace qorv_support::json {
namespace {

// Builds writer options from a table row. A key that is absent leaves the option's default in
// place, so a row states only what it changes.
DumpsOptions options_from(const Json& o) {
  DumpsOptions opt;
  if (o.contains("ensure_ascii")) opt.ensure_ascii = o["ensure_ascii"].get<bool>();
  if (o.contains("allow_nan")) opt.allow_nan = o["allow_nan"].get<bool>();
  if (o.contains("sort_keys")) opt.sort_keys = o["sort_keys"].get<bool>();
  if (o.contains("indent")) {
    // The indent may be the literal text for one level or a number, and the option accepts either.
    if (o["indent"].is_string()) {
      opt.indent = o["indent"].get<std::string>();
    } else {
      opt.indent = o["indent"].get<int>();
    }
  }
  if (o.contains("separators")) {
    opt.separators =
        std::pair{o["separators"][0].get<std::string>(), o["separators"][1].get<std::string>()};
  }
  return opt;
}

TEST(Dumps, MatchesPythonTable) {
  const Json cases = golden::load("dumps.json");
  // An empty table would let the loop pass without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const Json value = golden::decode(c["value"]);
    const DumpsOptions opt = options_from(c["options"]);
    SCOPED_TRACE(c.dump());
    if (c.contains("error")) {
      try {
        dumps(value, opt);
        ADD_FAILURE() << "no error";
      } catch (const EncodeError& e) {
        EXPECT_EQ(std::string(e.what()), c["error"].get<std::string>());
      }
    } else {
      EXPECT_EQ(dumps(value, opt), c["expected"].get<std::string>());
    }
  }
}

TEST(FloatRepr, MatchesPythonTable) {
  for (const auto& c : golden::load("repr_float.json")) {
    const double v = golden::decode(c["value"]).get<double>();
    EXPECT_EQ(float_repr(v), c["repr"].get<std::string>()) << c.dump();
  }
}

TEST(Dumps, CompactFormKeepsOrderRawUtf8AndNonFiniteWords) {
  Json v = Json::object();
  // "z" goes in before "a" so that the expected text shows insertion order, not sorted order.
  v["z"] = std::numeric_limits<double>::quiet_NaN();
  v["a"] = Json::array({1.0, -std::numeric_limits<double>::infinity(), "é😀\n", nullptr});
  EXPECT_EQ(dumps_compact(v), "{\"z\":NaN,\"a\":[1.0,-Infinity,\"é😀\\n\",null]}");
}

TEST(Dumps, InvalidUtf8NamesByteAndPath) {
  struct Case {
    Json value;
    std::string message;
  };
  Json nested = Json::object();
  // Two good bytes come before the bad one, so the reported offset is 2, counted from the start of
  // that string and not of the output.
  nested["messages"] = Json::array({Json::object({{"content", std::string("ok\xff")}})});
  Json bad_key = Json::object();
  // A lead byte with nothing after it, in a key. The path shows a question mark in place of the
  // bad byte.
  bad_key["a"] = Json::object({{std::string("k\xc3"), 1}});
  const Case cases[] = {
      {Json(std::string("\xff")), "Invalid UTF-8 at byte 0 of the string at the top level"},
      {nested, "Invalid UTF-8 at byte 2 of the string at /messages/0/content"},
      {bad_key, "Invalid UTF-8 at byte 1 of the string at /a/k? (a key)"},
      // Overlong form of '/', an encoded surrogate, and a sequence cut short.
      {Json::array({std::string("\xc0\xaf")}), "Invalid UTF-8 at byte 0 of the string at /0"},
      {Json::array({std::string("x\xed\xa0\x80")}), "Invalid UTF-8 at byte 1 of the string at /0"},
      {Json::array({1, std::string("ab\xf0\x9f\x98")}),
       "Invalid UTF-8 at byte 2 of the string at /1"},
  };
  for (const auto& c : cases) {
    // Escaping to ASCII and writing raw UTF-8 must both find the error and report it in the same
    // words.
    for (bool ascii : {true, false}) {
      try {
        dumps(c.value, {.ensure_ascii = ascii});
        ADD_FAILURE() << c.message;
      } catch (const EncodeError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
}

TEST(Dumps, BytesAreNotJson) {
  EXPECT_THROW(dumps(Json::binary({1, 2})), EncodeError);
}

// Request bodies went out as nlohmann's dump() wrote them before dump_wire: it is the oracle.
std::string wire(const Json& v) {
  // dump_wire appends, so each call starts from an empty buffer.
  std::string out;
  dump_wire(v, out);
  return out;
}

// Any double, from its bits: subnormals, extremes and non-finite values come up.
double random_double(std::mt19937_64& rng) {
  const std::uint64_t bits = rng();
  double d;
  // Copying the bytes reinterprets the 64 bits as a double without breaking the aliasing rules.
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Valid UTF-8 only: controls, quotes, backslashes, DEL and code points of every length.
std::string random_text(std::mt19937_64& rng) {
  std::string s;
  // Zero to 11 characters, so empty strings, and through random_value empty keys, come up too.
  const auto length = rng() % 12;
  for (std::uint64_t k = 0; k < length; ++k) {
    switch (rng() % 4) {
      case 0:
        s += static_cast<char>(rng() % 0x80);
        break;
      case 1:
        // Picks a quote, a backslash, DEL or 0x1f. The index stops at 3, short of the literal's
        // terminating zero.
        s += "\"\\\x7f\x1f"[rng() % 4];
        break;
      default: {
        // Covers 0x80 to 0x10ffff, the code points that take two to four bytes.
        unsigned long cp = 0x80 + rng() % (0x110000 - 0x80);
        // Surrogates have no valid UTF-8 form and would make both writers throw, so they are
        // replaced by a code point just past their range.
        if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xe000;
        detail::append_utf8(s, cp);
      }
    }
  }
  return s;
}

// A random tree. Beyond depth 3 only the six scalar cases can be drawn, and containers hold at
// most three items, so the recursion ends and the values stay small.
Json random_value(std::mt19937_64& rng, int depth) {
  switch (rng() % (depth > 3 ? 6 : 8)) {
    case 0:
      return nullptr;
    case 1:
      return rng() % 2 == 0;
    case 2:
      // The cast turns the upper half of the random range into negative integers, while the next
      // case keeps it as large unsigned ones.
      return static_cast<std::int64_t>(rng());
    case 3:
      return static_cast<std::uint64_t>(rng());
    case 4:
      return random_double(rng);
    case 5:
      return random_text(rng);
    case 6: {
      Json a = Json::array();
      for (auto n = rng() % 4; n > 0; --n) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      Json o = Json::object();
      // A repeated key overwrites the earlier member, so the object may end up with fewer than n
      // members.
      for (auto n = rng() % 4; n > 0; --n) o[random_text(rng)] = random_value(rng, depth + 1);
      return o;
    }
  }
}

TEST(DumpWire, WritesWhatNlohmannDumpWrites) {
  const double inf = std::numeric_limits<double>::infinity();
  // Rows where the writers could easily differ: integer limits, both zeros, doubles near the
  // switch to exponent form, non-finite values, which dump() writes as null, and binary values
  // with and without a subtype.
  const Json table[] = {
      nullptr, true, false, 0, -1, std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(), 0.0, -0.0, 1.0, 0.1, 1e16, 1e-5, 2.5e-7,
      123456789012345680.0, 5e-324, std::numeric_limits<double>::max(), std::nan(""), inf, -inf,
      "", "plain", "q\"b\\s", std::string("\x00\x01\x1f\x7f", 4), "\b\f\n\r\t",
      "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", Json::array(), Json::object(),
      Json{{"b", 1}, {"a", {1, 2.5, "x"}}, {"", Json::object()}}, Json::binary({1, 2, 255}),
      Json::binary({}, 7)};
  for (const Json& v : table) EXPECT_EQ(wire(v), v.dump()) << v.dump();

  std::mt19937_64 rng(29);
  for (int n = 0; n < 3000; ++n) {
    const Json v = random_value(rng, 0);
    // ASSERT stops at the first mismatch, which keeps one fault from printing thousands of trees.
    ASSERT_EQ(wire(v), v.dump());
  }
  // Appends: a body written after what the buffer already holds.
  std::string out = "x";
  dump_wire(Json{{"k", "v"}}, out);
  EXPECT_EQ(out, R"(x{"k":"v"})");
}

// A prewritten part goes out as its text, wherever it sits; a copy carries it along; the
// Python-form writer refuses it as the bytes it is held as.
TEST(DumpWire, WritesAPrewrittenPartAsItsText) {
  const Json tools = Json::array({Json{{"name", "a\u00e9"}, {"n", 1.5}}, Json::object()});
  std::string text;
  dump_wire(tools, text);
  const Json part = prewritten(text);
  EXPECT_TRUE(is_prewritten(part));
  EXPECT_FALSE(is_prewritten(Json::binary({1, 2})));
  EXPECT_FALSE(is_prewritten(Json(text)));
  // The inner braces build an array of two parts, so the text is tested both as a member's value
  // and as array elements.
  const Json body = {{"model", "m"}, {"tools", part}, {"nested", {part, part}}};
  const Json copy = body;
  // The same body with the real value in each place where the other holds its text. Dumping it
  // gives the expected bytes.
  const Json same = {{"model", "m"}, {"tools", tools}, {"nested", {tools, tools}}};
  EXPECT_EQ(wire(copy), same.dump());
  // Empty text writes nothing at all, not even null.
  EXPECT_EQ(wire(prewritten("")), "");
  EXPECT_THROW(dumps(body), EncodeError);
}

// A view writes what its prewritten part writes, and so does a copy of the view or a view of
// it; what a body with views needs is the length of the texts they point to.
TEST(DumpWire, AViewOfAPrewrittenPartWritesItsText) {
  const Json tools = Json::array({Json{{"name", "a\u00e9"}}, Json::object()});
  std::string text;
  dump_wire(tools, text);
  const Json part = prewritten(text);
  // The view points to the text held by part, so part has to stay alive as long as the view is
  // written from.
  const Json view = prewritten_view(part);
  EXPECT_TRUE(is_prewritten(view));
  EXPECT_EQ(prewritten_size(view), text.size());
  EXPECT_EQ(prewritten_size(part), text.size());
  EXPECT_EQ(prewritten_size(Json(text)), 0u);
  EXPECT_LT(view.get_binary().size(), text.size());  // the text itself is not in it
  // Mixes a view, a view of a view and the part itself. All three must write the same text.
  const Json body = {{"tools", view}, {"nested", {prewritten_view(view), part}}};
  const Json copy = body;
  EXPECT_EQ(wire(copy), Json({{"tools", tools}, {"nested", {tools, tools}}}).dump());
  // The temporary part lives until the end of the full expression, so its text still exists while
  // wire reads it.
  EXPECT_EQ(wire(prewritten_view(prewritten(""))), "");
  // Only a prewritten part has a view; bytes of the view's length are no view.
  EXPECT_THROW(prewritten_view(Json(text)), std::invalid_argument);
  EXPECT_THROW(prewritten_view(Json::binary({1, 2})), std::invalid_argument);
  EXPECT_FALSE(is_prewritten(Json::binary(Json::binary_t::container_type(16), 7)));
  EXPECT_THROW(dumps(body), EncodeError);
}

// What is written of one value stands for another only when they are identical, which is
// stricter than `==` wherever the two would be written differently.
TEST(DumpWire, IdenticalValuesAreWrittenAlike) {
  const double nan = std::nan("");
  struct Case {
    Json a, b;
    bool identical;
  };
  // The relation works one way: identical values are written alike, but values written alike need
  // not be identical. 1 and 1u both give "1" yet count as different. 0.0 and -0.0 are equal under
  // == but are written differently, while NaN is unequal to itself under == and still identical
  // here.
  const Case cases[] = {
      {Json{{"a", {1, "x", nullptr, true}}}, Json{{"a", {1, "x", nullptr, true}}}, true},
      {1, 1.0, false},
      {1, 1u, false},
      {0.0, -0.0, false},
      {nan, nan, true},
      {Json{{"a", 1}, {"b", 2}}, Json{{"b", 2}, {"a", 1}}, false},
      {Json{{"a", "x"}}, Json{{"a", "y"}}, false},
      {Json{{"a", "x"}}, Json{{"b", "x"}}, false},
      {Json::array({1, 2}), Json::array({1, 2, 3}), false},
      {Json::object(), Json::array(), false},
      {Json::binary({1, 2}, 3), Json::binary({1, 2}, 4), false},
      {prewritten("[1]"), prewritten("[1]"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.dump() + " / " + c.b.dump());
    EXPECT_EQ(identical(c.a, c.b), c.identical);
    // The answer must not depend on the order of the arguments.
    EXPECT_EQ(identical(c.b, c.a), c.identical);
    if (c.identical) {
      EXPECT_EQ(wire(c.a), wire(c.b));
    }
  }
}

TEST(DumpWire, RefusesTextThatIsNotUtf8AsNlohmannDoes) {
  // In order: a byte UTF-8 never uses, a lead byte with nothing after it, an encoded surrogate, an
  // overlong zero, a code point above 0x10ffff, and a three-byte sequence cut short.
  const std::string bad[] = {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\x80", "\xf4\x90\x80\x80",
                             "ok\xe2\x82"};
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Json(text).dump(), Json::type_error);
    EXPECT_THROW(wire(Json(text)), EncodeError);
    // Here the bad text is a key inside a nested object, so keys must be checked as well as
    // values.
    EXPECT_THROW(wire(Json{{"outer", {{text, 1}}}}), EncodeError);
  }
}

}  // namespace
}  // namespace qorv_support::json
