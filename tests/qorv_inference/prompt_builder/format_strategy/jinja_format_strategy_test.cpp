/*
 * Checks how Jinja templates are rendered, scanned for keys and refused, depending on which
 * environment the strategy was built with. The tests go through a small render helper that formats
 * one template and returns its text, or through error_of, which turns a failure into a message to
 * compare. Construction picks or refuses the environment. Key extraction then parses the template,
 * while formatting also searches it for dangerous patterns. Later tests cover the pattern table,
 * very long templates and the wording and nested cause of errors.
 */
#include "qorv_inference/prompt_builder/format_strategy/jinja_format_strategy.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "qorv_core/exceptions.hpp"
#include "qorv_support/jinja/jinja.hpp"
#include "tests/testing/paths.hpp"
#include "tests/testing/error_of.hpp"

namespace {

using qorv_core::Json;
using qorv_inference::prompt_builder::format_strategy::JinjaFormatStrategy;
using qorv_inference::prompt_builder::format_strategy::KeySet;
using qorv_inference::schema::JinjaEnvType;
namespace detail = qorv_inference::prompt_builder::format_strategy::detail;

// Formatting returns a list of contents and the rendered template is its first entry. An empty
// list makes at(0) throw, and a first entry that is not text makes std::get throw, so either one
// fails the calling test.
std::string render(const JinjaFormatStrategy& s, const std::string& tmpl,
                   const Json& values = Json::object()) {
  return std::get<std::string>(s.format(tmpl, values).at(0));
}

using qorv_testing::error_of;

// Searching backwards from position 0 can match only at index 0, so this is a prefix test that
// does not scan the rest of the string.
bool starts_with(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

TEST(JinjaFormatStrategy, RestrictedEnvironmentTakesSingleBraces) {
  JinjaFormatStrategy s;
  EXPECT_EQ(render(s, "Hello {name}{# note #}{% if vip %}!{% endif %}",
                   Json{{"name", "Ann"}, {"vip", true}}),
            "Hello Ann!");
  // The template itself assigns a, so only b has to come from the caller and counts as a key.
  EXPECT_EQ(s.extract_keys("{% set a = 1 %}{a} {b}"), (KeySet{"b"}));
  EXPECT_TRUE(s.extract_keys(std::nullopt).empty());
  EXPECT_TRUE(s.extract_keys("").empty());
  // Filters and globals cut down to the fixed tables.
  for (const char* tmpl : {"{x|safe}", "{x|tojson}", "{x|attr('a')}"}) {
    // The message holds an object address that differs between runs, so only the text before it is
    // compared.
    EXPECT_TRUE(starts_with(error_of([&] {
                              render(s, tmpl, Json{{"x", "v"}});
                            }),
                            "JinjaFormatStrategy <SandboxedEnvironment object at "))
        << tmpl;
  }
  EXPECT_EQ(render(s, "{range(3)|list} {len(x)} {x|upper}", Json{{"x", "ab"}}), "[0, 1, 2] 2 AB");
  EXPECT_TRUE(s.jinja_env().globals().find("dict") == nullptr);
  EXPECT_EQ(s.jinja_env().globals().size(), 9u);
  // Double-brace templates are not valid here.
  EXPECT_TRUE(starts_with(error_of([&] { s.extract_keys("{{ name }}"); }),
                          "JinjaFormatStrategy: Failed to extract keys from Jinja template: "));
}

TEST(JinjaFormatStrategy, EnvironmentKinds) {
  JinjaFormatStrategy by_text(Json("jinja_default"));
  // In this environment single braces are plain text, and tojson is available and puts quotes
  // around the string value.
  EXPECT_EQ(render(by_text, "{a} {{ x|tojson }}", Json{{"x", "v"}}), "{a} \"v\"");
  JinjaFormatStrategy member(JinjaEnvType::JINJA_DEFAULT);
  EXPECT_TRUE(member.jinja_env().filters().contains("tojson"));
  JinjaFormatStrategy restricted_text(Json("restricted"));
  EXPECT_EQ(render(restricted_text, "{x}", Json{{"x", 1}}), "1");
  JinjaFormatStrategy empty_mapping(Json::object());
  // An empty mapping is not the same as the restricted kind: it keeps the usual double braces, so
  // {x} stays literal and {{ x }} becomes 1. It still lacks the safe filter.
  EXPECT_EQ(render(empty_mapping, "{x} {{ x }}", Json{{"x", 1}}), "{x} 1");
  EXPECT_FALSE(empty_mapping.jinja_env().filters().contains("safe"));
  JinjaFormatStrategy custom(Json{{"variable_start_string", "<<"}, {"variable_end_string", ">>"}});
  EXPECT_EQ(render(custom, "<<x>> {x}", Json{{"x", 1}}), "1 {x}");
  for (auto f : {"attr", "escape", "forceescape", "safe", "tojson", "xmlattr"}) {
    EXPECT_FALSE(custom.jinja_env().filters().contains(f)) << f;
  }
  // A caller's environment is used unchanged, with all its filters and globals.
  auto own = std::make_shared<qorv_support::jinja::Environment>();
  // The strategy must hold the very object passed in, hence the comparison of addresses rather
  // than contents. The safe filter, absent from environments built from a mapping, therefore works
  // here.
  JinjaFormatStrategy caller(own);
  EXPECT_EQ(&caller.jinja_env(), own.get());
  EXPECT_EQ(render(caller, "{{ x|safe }}", Json{{"x", "<b>"}}), "<b>");
  // Bringing your own environment does not switch off the dangerous pattern search, which refuses
  // the template because of __class__.
  EXPECT_EQ(error_of([&] { render(caller, "{{ x.__class__ }}"); }),
            "Template contains dangerous pattern: '__[a-zA-Z_]+__'");
  // Environments never share globals.
  JinjaFormatStrategy a, b;
  // The accessor gives a const reference, so the cast is needed to change the globals of a. The
  // addition must not show up in b, which was built the same way.
  const_cast<qorv_support::jinja::Environment&>(a.jinja_env())
      .globals()
      .set("extra", qorv_support::jinja::python_builtin("len"));
  EXPECT_FALSE(b.jinja_env().globals().contains("extra"));
}

TEST(JinjaFormatStrategy, RefusedEnvironments) {
  // Each row pairs a constructor argument with the full message expected. The row with three
  // parameters also fixes precedence: trim_blocks has the wrong type, but unknown names are
  // reported first, and in sorted order. In the last row the block start string equals the default
  // variable start string, so the environment itself refuses the pair.
  struct Case {
    qorv_inference::prompt_builder::format_strategy::JinjaEnvironmentArg env;
    std::string message;
  } cases[] = {
      {Json("other"), "Invalid Jinja environment: other"},
      {Json(5), "Invalid Jinja environment: 5"},
      {Json(nullptr), "Invalid Jinja environment: None"},
      {std::shared_ptr<qorv_support::jinja::Environment>(), "Invalid Jinja environment: None"},
      {Json{{"undefined", 1}, {"trim_blocks", 1}, {"cache_size", 2}},
       "Unsupported Jinja environment parameters: cache_size, undefined. Supported parameters: "
       "autoescape, block_end_string, block_start_string, comment_end_string, "
       "comment_start_string, "
       "enable_async, keep_trailing_newline, line_comment_prefix, line_statement_prefix, "
       "lstrip_blocks, newline_sequence, optimized, trim_blocks, variable_end_string, "
       "variable_start_string"},
      {Json{{"trim_blocks", 1}}, "Parameter 'trim_blocks' must be a boolean, got int."},
      {Json{{"line_statement_prefix", nullptr}},
       "Parameter 'line_statement_prefix' must be a string, got NoneType."},
      {Json{{"block_start_string", "{{"}},
       "Failed to create Jinja environment with params {'block_start_string': '{{'}: block, "
       "variable and comment start strings must be different."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { JinjaFormatStrategy s(c.env); }), c.message);
  }
  try {
    // The value is a string under a supported name, so it gets past both parameter checks and
    // fails only when the environment is created. The Jinja error must stay nested in the
    // ValueError. Without a nested cause, rethrow_if_nested would return quietly and the
    // expectation would fail.
    JinjaFormatStrategy s(Json{{"newline_sequence", "x"}});
    FAIL();
  } catch (const qorv_core::ValueError& e) {
    EXPECT_THROW(std::rethrow_if_nested(e), qorv_support::jinja::Error);
  }
}

// Rows from Python's re.search with IGNORECASE (tests/tools/gen_prompt_golden.py).
TEST(JinjaFormatStrategy, DangerousPatternsMatchPythonGoldenTable) {
  std::ifstream in(qorv_testing::fixtures_dir() + "/prompt_builder/dangerous_patterns.json");
  JinjaFormatStrategy s;
  for (const auto& row : Json::parse(in)) {
    const std::string text = row["text"];
    SCOPED_TRACE(text);
    // The result is an index into JINJA_DANGEROUS_PATTERNS, or empty when nothing matches. The
    // index pins down which pattern was reported, not just that one was.
    auto found = detail::find_dangerous_pattern(text);
    if (row["pattern"].is_null()) {
      EXPECT_FALSE(found.has_value());
    } else {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(qorv_inference::prompt_builder::format_strategy::JINJA_DANGEROUS_PATTERNS[*found],
                row["pattern"].get<std::string>());
    }
  }
  // Upper case still matches, and the message shows the pattern as Python's repr would, with the
  // backslash doubled.
  EXPECT_EQ(error_of([&] { render(s, "IMPORT os"); }),
            R"(Template contains dangerous pattern: 'import\\s+')");
  // Patterns are searched in the template only; values render unchanged.
  EXPECT_EQ(render(s, "{v}", Json{{"v", "import os; eval(x)"}}), "import os; eval(x)");
  // Extraction accepts a name that fits the pattern '__[a-zA-Z_]+__', so the dangerous pattern
  // search belongs to formatting alone.
  EXPECT_EQ(s.extract_keys("{__x__} {y}"), (KeySet{"__x__", "y"}));
}

TEST(JinjaFormatStrategy, LongTemplatesPassInLinearTime) {
  std::string tmpl = "from ";
  // The text opens like a from-import but never reaches the word import, and has long runs of
  // spaces to tempt a matcher into backtracking. No time limit is asserted, so a slow search would
  // show only as a long run. The size check follows from {v}, three characters, becoming one:
  // 900008 characters in, 900006 out.
  for (int i = 0; i < 300000; ++i) tmpl += "  x";
  tmpl += "{v}";
  EXPECT_EQ(render(JinjaFormatStrategy(), tmpl, Json{{"v", "!"}}).size(), tmpl.size() - 2);
}

// Changes only the reported name, which shows that messages built in the base class call
// class_name() virtually instead of using a fixed string.
class NamedStrategy : public JinjaFormatStrategy {
 public:
  std::string class_name() const override { return "NamedStrategy"; }
};

TEST(JinjaFormatStrategy, MessagesNameTheMostDerivedClassAndKeepTheCause) {
  NamedStrategy s;
  try {
    // The template parses, but x is the integer 1 and has no y to call, so the failure comes while
    // rendering.
    s._render_template("{x.y()}", Json{{"x", 1}});
    FAIL();
  } catch (const qorv_core::ValueError& e) {
    EXPECT_TRUE(starts_with(e.what(), "NamedStrategy <SandboxedEnvironment object at 0x"))
        << e.what();
    EXPECT_NE(std::string(e.what()).find(": Failed to format Jinja template: "), std::string::npos);
    EXPECT_THROW(std::rethrow_if_nested(e), qorv_support::jinja::Error);
  }
  // Extraction errors give the class name alone, without the environment description that
  // rendering errors carry.
  EXPECT_TRUE(starts_with(error_of([&] { s.extract_keys("{% if %}"); }),
                          "NamedStrategy: Failed to extract keys from Jinja template: "));
}

}  // namespace
