#include "qorv_support/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/testing/py_text_golden.hpp"

namespace qorv_support::json {
namespace {

DumpsOptions options_from(const Json& o) {
  DumpsOptions opt;
  if (o.contains("ensure_ascii")) opt.ensure_ascii = o["ensure_ascii"].get<bool>();
  if (o.contains("allow_nan")) opt.allow_nan = o["allow_nan"].get<bool>();
  if (o.contains("sort_keys")) opt.sort_keys = o["sort_keys"].get<bool>();
  if (o.contains("indent")) {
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
  nested["messages"] = Json::array({Json::object({{"content", std::string("ok\xff")}})});
  Json bad_key = Json::object();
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

}  // namespace
}  // namespace qorv_support::json
