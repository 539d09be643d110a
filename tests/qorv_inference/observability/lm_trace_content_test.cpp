/*
 * Checks which parts of LM traffic may be copied into traces and where that choice comes from. A
 * configuration can be set for the whole process or attached to a capture context, and a scoped
 * one wins over the process-wide one. The tests also cover building it from JSON and freezing it
 * in a trace context. The process-wide value is shared by all tests in the binary, so those that
 * change it put the default back at the end.
 */
#include "qorv_inference/observability/lm_trace_content.hpp"

#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"

namespace qorv_inference::observability {
namespace {

using qorv_core::Json;

// JSON names of the boolean switches. The tests below rely on the input_ and output_ prefixes, so
// a new flag belongs in this list under a matching name.
const char* const FLAGS[] = {
    "system_instructions",      "tool_definitions",  "input_text",         "input_tool_calls",
    "input_tool_results",       "input_attachments", "output_text",        "output_structured",
    "output_thinking",          "output_tool_calls", "output_attachments", "output_citations",
    "output_code_exec_results", "output_mcp_calls"};

TEST(LMTraceContentConfig, UnconfiguredCapturesNothing) {
  // Reads the process-wide value without setting it first, so it depends on other tests having
  // restored the default.
  auto config = get_lm_trace_content_config();
  Json j = config;
  for (const char* flag : FLAGS) EXPECT_EQ(j.at(flag), false) << flag;
  EXPECT_EQ(j.at("max_attribute_bytes"), DEFAULT_MAX_ATTRIBUTE_BYTES);
  EXPECT_FALSE(config.has_input_capture_enabled());
  EXPECT_FALSE(config.has_output_capture_enabled());
}

// Turns on one flag at a time and derives the expected answer from its prefix. The names
// system_instructions and tool_definitions have neither prefix, so they must enable neither input
// nor output capture.
TEST(LMTraceContentConfig, EachFlagFeedsExactlyOneProperty) {
  for (const char* flag : FLAGS) {
    auto config = qorv_core::record_from_json<LMTraceContentConfig>(Json{{flag, true}});
    const std::string name = flag;
    const bool input = name.starts_with("input_");
    const bool output = name.starts_with("output_");
    EXPECT_EQ(config.has_input_capture_enabled(), input) << flag;
    EXPECT_EQ(config.has_output_capture_enabled(), output) << flag;
  }
  LMTraceContentConfig designated{.system_instructions = true, .tool_definitions = true};
  EXPECT_FALSE(designated.has_input_capture_enabled());
  EXPECT_FALSE(designated.has_output_capture_enabled());
  EXPECT_EQ(designated.max_attribute_bytes, DEFAULT_MAX_ATTRIBUTE_BYTES);
}

TEST(LMTraceContentConfig, MappingValidation) {
  // The string "yes" is not accepted as a boolean, and a negative byte limit is refused.
  EXPECT_THROW(qorv_core::record_from_json<LMTraceContentConfig>(Json{{"input_text", "yes"}}),
               qorv_core::ValueError);
  EXPECT_THROW(qorv_core::record_from_json<LMTraceContentConfig>(Json{{"max_attribute_bytes", -1}}),
               qorv_core::ValueError);
  auto unlimited =
      qorv_core::record_from_json<LMTraceContentConfig>(Json{{"max_attribute_bytes", nullptr}});
  // An explicit null means no limit, which differs from leaving the key out: that keeps
  // DEFAULT_MAX_ATTRIBUTE_BYTES.
  EXPECT_FALSE(unlimited.max_attribute_bytes);
}

TEST(LMTraceContentConfig, ProcessWideScopedAndConcurrentInvocations) {
  // Sets a flag that the scoped mapping below does not mention, so each result shows which source
  // it came from.
  configure_lm_trace_content(LMTraceContentConfig{.output_text = true});

  // Invocations whose trace_config is none or empty follow the process-wide value.
  for (const Json& none : {Json(nullptr), Json::object()}) {
    auto scope = qorv_core::capture_content({}, none);
    EXPECT_TRUE(get_lm_trace_content_config(scope).output_text) << none.dump();
  }

  // Two invocations in flight at once: one scoped by mapping, one without a scope.
  auto scoped = qorv_core::capture_content(
      {}, Json{{"lm_trace_content", {{"input_text", true}, {"max_attribute_bytes", 10}}}});
  qorv_core::CaptureContext plain;
  auto a = get_lm_trace_content_config(scoped);
  auto b = get_lm_trace_content_config(plain);
  // The scope replaces the process-wide value as a whole and is not merged with it: output_text is
  // on for the process but off here, because the mapping left it out.
  EXPECT_TRUE(a.input_text);
  EXPECT_FALSE(a.output_text);
  EXPECT_EQ(a.max_attribute_bytes, 10);
  EXPECT_FALSE(b.input_text);
  EXPECT_TRUE(b.output_text);

  // A typed value, through the override accessor or capture_content.
  auto overridden = override_lm_trace_content({}, LMTraceContentConfig{.output_mcp_calls = true});
  EXPECT_TRUE(get_lm_trace_content_config(overridden).output_mcp_calls);
  auto typed = qorv_core::capture_content(
      {}, qorv_core::CaptureValues{
              {"lm_trace_content",
               qorv_core::CaptureValue::of(LMTraceContentConfig{.tool_definitions = true})}});
  EXPECT_TRUE(get_lm_trace_content_config(typed).tool_definitions);

  // Resets the shared value for later tests, and at the same time shows that a scope created
  // earlier does not follow the change.
  configure_lm_trace_content(LMTraceContentConfig{});
  EXPECT_FALSE(get_lm_trace_content_config().output_text);
  EXPECT_TRUE(get_lm_trace_content_config(scoped).input_text);  // scopes keep their value
}

TEST(LMTraceContext, FrozenSnapshot) {
  configure_lm_trace_content(LMTraceContentConfig{.input_text = true});
  // The configuration is read once, at construction. Switching the process-wide value afterwards
  // must not alter a call that is already under way.
  LMTraceContext context({{"qorv.component.name", "router"}, {"tenant", std::int64_t{7}}},
                         get_lm_trace_content_config());
  configure_lm_trace_content(LMTraceContentConfig{});
  EXPECT_TRUE(context.trace_config().input_text);  // configured later: unchanged
  // Without a third argument there is no instruction at all, as opposed to an empty one.
  EXPECT_FALSE(context.system_instruction());
  EXPECT_EQ(context.trace_attributes().size(), 2u);

  LMTraceContext with_system({}, LMTraceContentConfig{}, "Be brief.");
  EXPECT_EQ(with_system.system_instruction(), "Be brief.");
}

}  // namespace
}  // namespace qorv_inference::observability
