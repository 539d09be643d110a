/*
 * Holds the string strategy to the behaviour of Python's str.format and to a regular expression
 * for finding keys. Recorded rows give exact texts and errors, while seeded random templates look
 * for disagreements and for exceptions of the wrong type. The remaining tests fix the order of
 * contents, the precedence of values over defaults, the nested cause of a failure and the text
 * form of values that are not strings.
 */
#include "qorv_inference/prompt_builder/format_strategy/string_format_strategy.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "tests/testing/paths.hpp"

namespace {

using qorv_core::Json;
using qorv_inference::prompt_builder::format_strategy::KeySet;
using qorv_inference::prompt_builder::format_strategy::StringFormatStrategy;
namespace detail = qorv_inference::prompt_builder::format_strategy::detail;
using qorv_inference::schema::MessageContent;

Json load(const std::string& name) {
  std::ifstream in(qorv_testing::fixtures_dir() + "/prompt_builder/" + name);
  return Json::parse(in);
}

// Every row was produced by Python's re.findall and str.format (tests/tools/gen_prompt_golden.py).
TEST(StringFormatStrategy, MatchesPythonGoldenTable) {
  // A row holds a template, its defaults, the expected keys and the values, plus either text for a
  // successful render or error for the exact message of a failed one.
  for (const auto& row : load("string_format.json")) {
    const std::string tmpl = row["template"];
    SCOPED_TRACE(tmpl);
    StringFormatStrategy strategy(row["defaults"]);
    KeySet expected_keys;
    for (const auto& k : row["keys"]) expected_keys.insert(k.get<std::string>());
    EXPECT_EQ(strategy.extract_keys(tmpl), expected_keys);
    if (row.contains("text")) {
      auto contents = strategy.format(tmpl, row["values"]);
      ASSERT_EQ(contents.size(), 1u);
      EXPECT_EQ(std::get<std::string>(contents[0]), row["text"].get<std::string>());
    } else {
      try {
        strategy.format(tmpl, row["values"]);
        // ADD_FAILURE records the problem and lets the loop go on to the remaining rows, where
        // FAIL would leave the test at the first one.
        ADD_FAILURE() << "rendered";
      } catch (const qorv_core::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), row["error"].get<std::string>());
      }
    }
  }
}

// The scanner must find what the regular expression finds; random brace soup is where the
// look-arounds and the lazy group disagree with a naive reading.
TEST(StringFormatStrategy, ScannerAgreesWithTheRegex) {
  // The fixed seed gives the same texts on each run. Plain remainders are used because the
  // standard fixes the output of mt19937 but not that of its distributions, which may differ
  // between libraries.
  std::mt19937 rng(7);
  // Braces fill 6 of the 11 places, so slightly over half of the characters drawn are braces.
  // Lengths run from 0 to 13, which includes the empty text.
  const std::string alphabet = "{}{}{}ab \n.";
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    int len = static_cast<int>(rng() % 14);
    for (int i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    EXPECT_EQ(detail::find_placeholder_keys(text),
              qorv_inference::constants::KEY_EXTRACTOR_REGEX.findall(text))
        << text;
  }
}

TEST(StringFormatStrategy, LongTemplatesStayLinear) {
  std::string text;
  // No brace is closed, so there is no key. A scanner that looked ahead to the end from each of
  // the 200000 openings would take about 4 x 10^10 steps, which is what this input would expose.
  // One closing brace at the end then yields exactly one key.
  for (int i = 0; i < 200000; ++i) text += "{a";
  EXPECT_TRUE(StringFormatStrategy().extract_keys(text).empty());
  text += "}";
  EXPECT_EQ(StringFormatStrategy().extract_keys(text).size(), 1u);
}

TEST(StringFormatStrategy, FormatKeepsExtraContentsInOrderAndInputsUnchanged) {
  auto image = std::make_shared<const qorv_inference::schema::attachment::Attachment>(
      qorv_inference::schema::attachment::Attachment::from_bytes("\x89PNG\r\n\x1a\n", "a.png"));
  const Json defaults = {{"name", "D"}};
  StringFormatStrategy strategy(defaults);
  const Json values = {{"name", "Ann"}};
  const std::vector<MessageContent> extra = {image, std::string("tail")};
  auto contents = strategy.format("Hi {name}", values, extra);
  ASSERT_EQ(contents.size(), 3u);
  EXPECT_EQ(std::get<std::string>(contents[0]), "Hi Ann");
  // The attachment is passed on as the same shared object, so the pointers are compared and not
  // the bytes.
  EXPECT_EQ(std::get<qorv_inference::schema::AttachmentPtr>(contents[1]).get(), image.get());
  EXPECT_EQ(std::get<std::string>(contents[2]), "tail");
  EXPECT_EQ(strategy.key_defaults(), defaults);
  // An empty template still produces one empty text entry, so a caller can rely on the first
  // content being there.
  EXPECT_EQ(strategy.format("").size(), 1u);
  EXPECT_EQ(std::get<std::string>(strategy.format("")[0]), "");
}

TEST(StringFormatStrategy, FailureCarriesItsCauseAndAbsentTemplatesFail) {
  StringFormatStrategy strategy;
  EXPECT_TRUE(strategy.extract_keys(std::nullopt).empty());
  try {
    // There is neither a value nor a default for b, so the lookup raises a KeyError, which is
    // wrapped in a ValueError that repeats the quoted key.
    strategy._render_template("{a} {b}", Json{{"a", "1"}});
    FAIL();
  } catch (const qorv_core::ValueError& e) {
    EXPECT_STREQ(e.what(), "Failed to format string template: 'b'");
    try {
      // This returns normally when nothing is nested, so reaching the next line means the cause
      // was lost.
      std::rethrow_if_nested(e);
      FAIL() << "no cause";
    } catch (const qorv_core::KeyError& cause) {
      EXPECT_STREQ(cause.what(), "'b'");
    }
  }
  // An absent template has no keys when scanned but is an error when rendered, unlike an empty
  // one, which renders as empty text.
  EXPECT_THROW(strategy._render_template(std::nullopt, Json::object()), qorv_core::ValueError);
}

TEST(StringFormatStrategy, NonTextValuesRenderAsTheirTextForm) {
  StringFormatStrategy strategy;
  auto contents =
      strategy.format("{n} {b} {z} {f}", Json{{"n", 3}, {"b", true}, {"z", nullptr}, {"f", 0.5}});
  // Values follow Python's spelling, so true becomes True and null becomes None.
  EXPECT_EQ(std::get<std::string>(contents[0]), "3 True None 0.5");
}

}  // namespace

namespace {

// Any template either renders or fails with the one invalid-value error; nothing else
// escapes and nothing crashes.
TEST(StringFormatStrategy, ArbitraryTemplatesFailOnlyWithTheInvalidValueError) {
  std::mt19937 rng(11);
  // The two bytes of one UTF-8 character are drawn separately, so a text can contain half a
  // character. Brackets, colons and alignment signs lead into index, conversion and format
  // specification handling.
  const std::string alphabet = "{}{}[]!:.0ab>^<*rsa\xC3\xA9\n";
  StringFormatStrategy strategy(Json{{"a", "v"}, {"b", "w"}});
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    int len = static_cast<int>(rng() % 16);
    for (int i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    Json values = Json::object();
    // Giving each extracted key a value lets plain placeholders get past the lookup, so more of
    // the odd syntax after the name is exercised.
    for (const auto& key : strategy.extract_keys(text)) values[key] = "x";
    try {
      // The result is ignored because rendering and a ValueError are equally acceptable. An
      // exception of another type leaves the loop and fails the test.
      strategy.format(text, values);
    } catch (const qorv_core::ValueError&) {
    }
  }
}

}  // namespace
