/*
 * Checks the step that finds a JSON object inside an LM's text answer and turns that text item
 * into a structured one. When no single object can be read, the item stays as it was, and a
 * warning is logged if parsing was attempted. Item types other than text, and streamed events,
 * pass through untouched.
 */
#include "qorv_inference/output_transformer/json_output_transformer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qorv_core/logging.hpp"
#include "qorv_inference/schema/events.hpp"
#include "tests/qorv_inference/output_transformer/transformer_testing.hpp"

namespace qorv_inference::output_transformer {
namespace {

using namespace transformer_test;
using qorv_core::Json;

constexpr const char* WARNING =
    "Failed to parse JSON string from LM output. Fallback to original output.";

TEST(JSONOutputTransformer, ExtractsOneObjectOrLeavesTheText) {
  struct Case {
    std::string text;
    std::optional<Json> parsed;  // none: the text item comes back unchanged
    bool warns;
  };
  // Surrounding prose and code fences are ignored, and a brace inside a string, as in "d": "}",
  // does not end the object. Single quotes, bare keys and trailing commas are tolerated. Two
  // objects in one text are refused instead of picking one. In "}{" the closing brace comes first,
  // so there is nothing to parse and no warning, whereas "{not json}" is tried and warns.
  const std::vector<Case> cases = {
      {R"(Here is the output: {"key": "value"})", Json{{"key", "value"}}, false},
      {R"(```json
{"a": {"b": [1, {"c": null}]}, "d": "}"}
``` done)",
       Json::parse(R"({"a": {"b": [1, {"c": null}]}, "d": "}"})"), false},
      {"{'name': 'Ada', tags: ['x',],}", Json{{"name", "Ada"}, {"tags", {"x"}}}, false},
      {R"({"a": 1} and {"b": 2})", std::nullopt, true},
      {R"({"a": 1} (see {note}))", std::nullopt, true},
      {"}{", std::nullopt, false},
      {"no braces at all", std::nullopt, false},
      {"", std::nullopt, false},
      {"{not json}", std::nullopt, true},
  };
  for (const auto& c : cases) {
    qorv_core::LogCapture capture;
    JSONOutputTransformer t;
    LMOutput output;
    output.outputs.push_back(text_item(c.text));
    t.transform(output);
    // Fatal on mismatch because the next line indexes the item. The result replaces the text in
    // place, so the count stays at one.
    ASSERT_EQ(output.outputs.size(), 1u);
    const auto& item = output.outputs[0];
    if (c.parsed) {
      EXPECT_EQ(item.type, "structured") << c.text;
      EXPECT_EQ(std::get<Json>(item.output), *c.parsed) << c.text;
    } else {
      // Fallback must return the text exactly, prose included, so that a failed parse loses
      // nothing.
      EXPECT_EQ(item.type, "text") << c.text;
      EXPECT_EQ(std::get<std::string>(item.output), c.text);
    }
    const auto warnings = capture.texts("JSONOutputTransformer", qorv_core::LogLevel::WARNING);
    EXPECT_EQ(warnings.size(), c.warns ? 1u : 0u) << c.text;
    // The size check above is not fatal, so this guard avoids indexing an empty list.
    if (c.warns && !warnings.empty()) {
      EXPECT_EQ(warnings[0], WARNING);
    }
  }
}

TEST(JSONOutputTransformer, OtherItemsAndEventsPassUnchanged) {
  JSONOutputTransformer t;
  LMOutput output;
  // Two of these items hold JSON-looking strings on purpose: the decision rests on the item type,
  // not on what its content resembles.
  output.add_tool_call(schema::ToolCall{.id = "1", .name = "f"});
  output.add_structured(Json{{"x", "{}"}});
  output.add_thinking(schema::Thinking{.thinking = R"({"a": 1})"});
  const LMOutput before = output;
  t.transform(output);
  EXPECT_EQ(output, before);
  // A chunk may carry just part of an object, so even a complete-looking one is passed on as is;
  // parsing belongs to the finished output.
  const auto event = schema::ResponseEvent::content("id", R"({"a": 1})");
  const auto out = t.transform_event(event);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].value, event.value);
}

}  // namespace
}  // namespace qorv_inference::output_transformer
