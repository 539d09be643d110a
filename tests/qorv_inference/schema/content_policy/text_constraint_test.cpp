/*
 * Checks how a text is held to a size range counted in code points, and the memoising loader used
 * with constraints. Options are validated on construction, from a struct or from a JSON mapping;
 * enforce then measures the text and returns it unchanged, transforms it or raises. A transformed
 * text is measured again, so a result that is still out of range is an error. Log records are read
 * through a capture that has to exist before the call under test.
 */
#include "qorv_inference/schema/content_policy/text_constraint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qorv_core/logging.hpp"
#include "qorv_inference/schema/content_policy/constraint.hpp"
#include "tests/testing/error_of.hpp"

namespace qorv_inference::schema::content_policy {
namespace text_constraint_test {

using qorv_core::Json;
using qorv_core::LogCapture;
using qorv_core::LogLevel;

constexpr const char* LOGGER = "qorv_inference.schema.content_policy.constraint";

using qorv_testing::error_of;

// The loader has to remember that it ran, not whether its value looks empty, and may only remember
// a run that finished.
TEST(LazyLoad, MemoisesResultsAndRetriesFailures) {
  int calls = 0;
  _LazyLoad<std::string> empty([&] {
    ++calls;
    return std::string();
  });
  EXPECT_EQ(empty.get(), "");
  EXPECT_EQ(empty.get(), "");
  EXPECT_EQ(calls, 1);  // an empty result is memoised too

  int attempts = 0;
  _LazyLoad<int> flaky([&] {
    // The first get() throws and stores nothing, the second runs the loader again and stores 7,
    // and the third reads the stored 7, so the loader runs twice.
    if (++attempts == 1) throw std::runtime_error("first");
    return 7;
  });
  EXPECT_THROW(flaky.get(), std::runtime_error);
  EXPECT_EQ(flaky.get(), 7);
  EXPECT_EQ(flaky.get(), 7);
  EXPECT_EQ(attempts, 2);
}

TEST(TextConstraint, ConstructionRules) {
  EXPECT_EQ(error_of([] { TextConstraint c(TextConstraint::Options{}); }),
            "At least one of `max_size` or `min_size` must be set.");
  EXPECT_EQ(error_of([] { TextConstraint c({.max_size = 5, .min_size = 10}); }),
            "min_size (10) cannot be greater than max_size (5).");
  // Equal bounds are a valid range that admits one exact size.
  EXPECT_NO_THROW(TextConstraint({.max_size = 5, .min_size = 5}));
  // A bound has to be at least 1. Only the field name is looked for, so the rest of the message
  // may change freely.
  for (std::int64_t bad : {0, -3}) {
    const std::string max_error = error_of([&] { TextConstraint c({.max_size = bad}); });
    EXPECT_NE(max_error.find("max_size"), std::string::npos) << max_error;
    const std::string min_error = error_of([&] { TextConstraint c({.min_size = bad}); });
    EXPECT_NE(min_error.find("min_size"), std::string::npos) << min_error;
  }
}

TEST(TextConstraint, FromMappingAndBack) {
  // The mapping form goes through the same enforcement: cutting on the left drops the first three
  // of eight characters and keeps the last five.
  TextConstraint left(Json{{"max_size", 5}, {"truncate_side", "LEFT"}});
  EXPECT_EQ(left.enforce("abcdefgh"), "defgh");
  EXPECT_EQ(
      left.to_json().dump(),
      R"({"max_size":5,"min_size":null,"on_violation":"transform","unit":"chars","truncate_side":"LEFT"})");
  // An explicit null is accepted and leaves the side unset, which differs from an unknown side
  // name; the cut then keeps the start of the text.
  TextConstraint none(Json{{"max_size", 5}, {"truncate_side", nullptr}});
  EXPECT_FALSE(none.truncate_side.has_value());

  // Enum names are matched by exact case, and numbers are not coerced: a numeric string, a
  // fraction and a boolean are each refused as a size.
  for (const Json& bad :
       {Json{{"max_size", 5}, {"truncate_side", "left"}}, Json{{"max_size", 5}, {"unit", "words"}},
        Json{{"max_size", 5}, {"on_violation", "RAISE"}}, Json{{"max_size", "5"}},
        Json{{"max_size", 5.5}}, Json{{"max_size", true}}}) {
    EXPECT_THROW(TextConstraint c(bad), qorv_core::ValueError) << bad.dump();
  }

  // The mapping form leaves the callable out; rebuilt, the built-in cut applies again.
  TextConstraint custom(
      {.max_size = 3, .transform_func = [](const std::string&) { return std::string("x"); }});
  EXPECT_FALSE(custom.to_json().contains("transform_func"));
  // The custom callable would have returned "x"; the rebuilt constraint has only max_size 3 to go
  // by and keeps "abc".
  EXPECT_EQ(TextConstraint(custom.to_json()).enforce("abcdef"), "abc");
}

TEST(TextConstraint, CutsByCodePoints) {
  struct Case {
    std::optional<TruncateSide> side;
    std::string input;
    std::int64_t max;
    std::string expected;
  };
  // Sizes are code points, not bytes: the accented case keeps 4 code points in 5 bytes, and the
  // emoji case is already 2 code points long although it takes 8 bytes. Cutting by bytes would
  // split a sequence and leave invalid UTF-8.
  const std::vector<Case> cases = {
      {TruncateSide::RIGHT, "abcdefgh", 5, "abcde"},
      {TruncateSide::LEFT, "abcdefgh", 5, "defgh"},
      {std::nullopt, "abcdefgh", 5, "abcde"},
      {TruncateSide::RIGHT, "h\xC3\xA9llo w\xC3\xB6rld", 4, "h\xC3\xA9ll"},
      {TruncateSide::LEFT, "ab\xF0\x9F\x98\x80\xF0\x9F\x98\x81", 2,
       "\xF0\x9F\x98\x80\xF0\x9F\x98\x81"},
      {TruncateSide::RIGHT, "e\xCC\x81\xCC\x81x", 2, "e\xCC\x81"},  // a combining mark counts
  };
  for (const auto& c : cases) {
    TextConstraint constraint({.max_size = c.max, .truncate_side = c.side});
    EXPECT_EQ(constraint.enforce(c.input), c.expected) << c.input;
  }
}

TEST(TextConstraint, BoundsAndLogging) {
  LogCapture capture;
  TextConstraint max10({.max_size = 10});
  // The upper bound is inclusive, so ten characters pass, and a text within bounds leaves no log
  // record.
  EXPECT_EQ(max10.enforce("0123456789"), "0123456789");
  EXPECT_EQ(max10.enforce(""), "");
  EXPECT_TRUE(capture.records(LOGGER).empty());

  TextConstraint max100({.max_size = 100});
  EXPECT_EQ(max100.enforce(std::string(150, 'a')), std::string(100, 'a'));
  EXPECT_EQ(capture.texts(LOGGER, LogLevel::INFO),
            std::vector<std::string>{"Content size 150 violates TextConstraint constraint "
                                     "(max_size=100, min_size=None, unit=chars); transforming."});
  // Dropping the transform record lets the next check show that raising logs nothing itself.
  capture.clear();

  TextConstraint raise({.max_size = 100, .on_violation = OnViolation::RAISE});
  EXPECT_EQ(error_of([&] { raise.enforce(std::string(150, 'a')); }),
            "Content violates TextConstraint constraint: max_size=100 (chars), actual size=150.");
  EXPECT_TRUE(capture.records(LOGGER).empty());

  // A shrinking transform cannot cure a text that is too short, whatever on_violation says.
  TextConstraint min5({.min_size = 5});
  // The default action is to transform, so this error comes from the second measurement; with
  // RAISE the first measurement reports it in different words.
  EXPECT_EQ(error_of([&] { min5.enforce("abc"); }),
            "Size is now 3 (chars), still outside [min_size=5, max_size=None].");
  TextConstraint min5_raise({.min_size = 5, .on_violation = OnViolation::RAISE});
  EXPECT_EQ(error_of([&] { min5_raise.enforce("abc"); }),
            "Content violates TextConstraint constraint: min_size=5 (chars), actual size=3.");
  TextConstraint min1({.min_size = 1, .on_violation = OnViolation::RAISE});
  EXPECT_THROW(min1.enforce(""), qorv_core::ValueError);
}

TEST(TextConstraint, TransformFuncReplacesTheCut) {
  LogCapture capture;
  std::vector<std::string> seen;
  // The built-in left cut would give "defgh", so getting "ab.." shows that the callable takes
  // precedence over truncate_side.
  TextConstraint custom({.max_size = 5,
                         .transform_func =
                             [&](const std::string& item) {
                               seen.push_back(item);
                               return item.substr(0, 2) + "..";
                             },
                         .truncate_side = TruncateSide::LEFT});
  EXPECT_EQ(custom.enforce("abcdefgh"), "ab..");
  EXPECT_EQ(seen, std::vector<std::string>{"abcdefgh"});
  EXPECT_EQ(capture.texts(LOGGER, LogLevel::INFO).size(), 1u);

  // The callable's output is not cut further: 120 characters against a limit of 100 is an error,
  // not a second transformation.
  TextConstraint too_long({.max_size = 100, .transform_func = [](const std::string&) {
                             return std::string(120, 'z');
                           }});
  EXPECT_EQ(error_of([&] { too_long.enforce(std::string(150, 'a')); }),
            "Size is now 120 (chars), still outside [min_size=None, max_size=100].");

  // The callable shares the vector filled above, so its size staying at 1 proves that RAISE fails
  // before any transformation.
  TextConstraint not_called({.max_size = 5,
                             .on_violation = OnViolation::RAISE,
                             .transform_func = [&](const std::string& item) {
                               seen.push_back("called");
                               return item;
                             }});
  EXPECT_THROW(not_called.enforce("abcdefgh"), qorv_core::ValueError);
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace text_constraint_test
}  // namespace qorv_inference::schema::content_policy
