#include "qorv_core/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace json_text_test {

using qorv_core::Json;

// `depth` arrays (or objects keyed "a") around a 1.
std::string nested(std::size_t depth, bool objects = false) {
  std::string out;
  out.reserve(depth * 6 + 1);
  for (std::size_t k = 0; k < depth; ++k) out += objects ? "{\"a\":" : "[";
  out += "1";
  for (std::size_t k = 0; k < depth; ++k) out += objects ? "}" : "]";
  return out;
}

TEST(JsonNestingBound, TheBoundItselfReadsAndEveryRecursiveUseOfItIsSafe) {
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    const std::string text = nested(qorv_core::JSON_MAX_DEPTH, objects);
    const Json value = qorv_core::json_loads(text);
    // What a reader lets through is copied, compared and written back by recursive code.
    const Json copy = value;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy, value);
    EXPECT_EQ(qorv_support::json::dumps_compact(copy), text);
    const std::string indented = qorv_core::json_dumps(copy, {.indent = 1});
    EXPECT_EQ(qorv_core::json_loads(indented), value);
    EXPECT_EQ(copy.dump(), text);
    EXPECT_FALSE(qorv_core::json_parse_or_discarded(text).is_discarded());
  }
}

TEST(JsonNestingBound, DeeperTextIsRefusedNamingTheBound) {
  struct Case {
    std::size_t depth;
    bool objects;
  };
  // One past the bound, and a reply of a million levels that once overflowed the stack.
  for (const Case& c : {Case{qorv_core::JSON_MAX_DEPTH + 1, false}, Case{1001, true},
                        Case{1'000'000, false}, Case{200'000, true}}) {
    SCOPED_TRACE(c.depth);
    const std::string text = nested(c.depth, c.objects);
    try {
      qorv_core::json_loads(text);
      ADD_FAILURE() << "read a text nested " << c.depth << " levels deep";
    } catch (const qorv_core::JSONDecodeError& e) {
      EXPECT_EQ(e.msg(), "Maximum nesting depth of 1000 exceeded");
      EXPECT_EQ(e.pos(), c.objects ? 1000u * 5u : 1000u);
    }
    std::string why;
    EXPECT_TRUE(qorv_core::json_parse_or_discarded(text, &why).is_discarded());
    EXPECT_TRUE(why.starts_with("Maximum nesting depth of 1000 exceeded: line 1 column "));
  }
}

TEST(JsonNestingBound, NotJsonIsDiscardedWithPythonsReason) {
  std::string why;
  EXPECT_TRUE(qorv_core::json_parse_or_discarded("{\"a\": ", &why).is_discarded());
  EXPECT_EQ(why, "Expecting value: line 1 column 7 (char 6)");
  EXPECT_TRUE(qorv_core::json_parse_or_discarded("").is_discarded());
  EXPECT_EQ(qorv_core::json_parse_or_discarded(R"({"a": [1, 2.5]})"),
            Json::parse(R"({"a": [1, 2.5]})"));
}

}  // namespace json_text_test
