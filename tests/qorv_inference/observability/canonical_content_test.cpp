/*
 * Checks how LMSpanAttributeSetter turns messages, attachments, outputs and tool definitions into
 * the JSON recorded on tracing spans. An LMTraceContentConfig selects which kinds of content are
 * captured. Some tests call the formatting methods directly and compare the JSON; others start a
 * span, let the setter write to it, end it and read the attribute back through SpanCapture. Parts
 * that can't be recorded are expected to be skipped with a warning on the test's logger, while the
 * remaining parts survive.
 */
#include <gtest/gtest.h>

#include "qorv_inference/observability/lm_span_attribute_setter.hpp"
#include "qorv_inference/observability/tracing.hpp"
#include "qorv_inference/schema/attachment/uploaded_attachment.hpp"
#include "qorv_inference/schema/attachment/url_attachment.hpp"
#include "tests/testing/span_capture.hpp"

namespace qorv_inference::observability {
namespace canonical_content_test {

namespace model = qorv_inference::schema;
using model::LMOutput;
using model::Message;
using model::MessageContent;
using model::ToolCall;
using model::ToolResult;
using qorv_core::Json;

// Shared by setter() and the log checks; if the two names differed, the expected warnings would
// not be found.
const char* const LOGGER = "qorv_inference.test.canonical";

LMSpanAttributeSetter setter() {
  return LMSpanAttributeSetter(qorv_core::LoggerManager().get_logger(LOGGER));
}

ToolCall call(std::string id, std::string name, Json args = Json::object()) {
  ToolCall c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.args = std::move(args);
  return c;
}

model::Thinking thinking(std::string text) {
  model::Thinking t;
  t.thinking = std::move(text);
  return t;
}

// The default data "abc" is what appears below as "YWJj", its base64 form.
model::AttachmentPtr inline_attachment(std::string mime, std::string data = "abc") {
  return std::make_shared<model::attachment::Attachment>(std::move(data), "f", std::move(mime),
                                                         "bin");
}

TEST(CanonicalContent, InputMessageSplitsToolResultsFirst) {
  // The tool result sits between two texts. It must become a "tool" record of its own placed
  // first, while the texts join in one "user" record in their original order.
  const Message mixed = Message::user(
      {std::string("first"), ToolResult{.id = "call-1", .output = "42"}, std::string("second")});
  const Json tool_record = {
      {"role", "tool"},
      {"parts", {{{"type", "tool_call_response"}, {"id", "call-1"}, {"response", "42"}}}}};
  const Json user_record = {
      {"role", "user"},
      {"parts",
       {{{"type", "text"}, {"content", "first"}}, {{"type", "text"}, {"content", "second"}}}}};
  struct Case {
    const char* name;
    LMTraceContentConfig config;
    Json expected;
  };
  // Flags that are not named stay off. The last case turns on only attachments, which this message
  // lacks, so the result is an empty array and not a record without parts.
  const std::vector<Case> cases = {
      {"both", {.input_text = true, .input_tool_results = true}, {tool_record, user_record}},
      {"results only", {.input_tool_results = true}, {tool_record}},
      {"text only", {.input_text = true}, {user_record}},
      {"nothing captured", {.input_attachments = true}, Json::array()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(setter()._format_input_message(mixed, c.config), c.expected) << c.name;
  }

  // The thought has no place in the expected parts even with these three flags on. A call without
  // arguments still records an empty "arguments" object.
  const Message assistant =
      Message::assistant({thinking("hmm"), call("a", "f", {{"x", 1}}), call("b", "g")});
  EXPECT_EQ(
      setter()._format_input_message(
          assistant, {.input_text = true, .input_tool_calls = true, .input_tool_results = true}),
      (Json{{{"role", "assistant"},
             {"parts",
              {{{"type", "tool_call"}, {"id", "a"}, {"name", "f"}, {"arguments", {{"x", 1}}}},
               {{"type", "tool_call"},
                {"id", "b"},
                {"name", "g"},
                {"arguments", Json::object()}}}}}}));
}

TEST(CanonicalContent, AttachmentPartsAndModality) {
  // The modality comes from the text before the slash, and anything other than image, video or
  // audio counts as a document. A bare "image" matches too, but matching is case-sensitive, so
  // "IMAGE/PNG" falls back to document.
  const std::vector<std::pair<std::string, std::string>> modalities = {
      {"image/png", "image"},          {"video/mp4", "video"},     {"audio/wav", "audio"},
      {"application/pdf", "document"}, {"text/plain", "document"}, {"image", "image"},
      {"IMAGE/PNG", "document"},
  };
  for (const auto& [mime, modality] : modalities) {
    EXPECT_EQ(
        LMSpanAttributeSetter::_format_attachment(*inline_attachment(mime)),
        (Json{{"type", "blob"}, {"content", "YWJj"}, {"modality", modality}, {"mime_type", mime}}))
        << mime;
  }
  // With an empty MIME type the key is left out entirely, and the modality is still "document".
  EXPECT_EQ(LMSpanAttributeSetter::_format_attachment(*inline_attachment("")),
            (Json{{"type", "blob"}, {"content", "YWJj"}, {"modality", "document"}}));

  // An uploaded attachment is recorded by its file id and a linked one by its URL; neither carries
  // content.
  model::attachment::UploadedAttachment uploaded("file-1", "openai");
  uploaded.mime_type = "application/pdf";
  EXPECT_EQ(LMSpanAttributeSetter::_format_attachment(uploaded),
            (Json{{"type", "file"},
                  {"file_id", "file-1"},
                  {"modality", "document"},
                  {"mime_type", "application/pdf"}}));
  model::attachment::URLAttachment linked(
      Json{{"url", "https://example.com/cat.png"}, {"mime_type", "image/png"}});
  EXPECT_EQ(LMSpanAttributeSetter::_format_attachment(linked),
            (Json{{"type", "uri"},
                  {"uri", "https://example.com/cat.png"},
                  {"modality", "image"},
                  {"mime_type", "image/png"}}));
}

TEST(CanonicalContent, OversizedOrUnwritablePartsAreSkippedWithAWarning) {
  qorv_core::LogCapture logs;
  // Two parts must fail for different reasons. The 300 bytes of image data grow to 400 base64
  // characters, above the limit of 200, and the byte 0xff is not valid UTF-8, so the call's
  // arguments can't be written as JSON. Only "keep" remains.
  const Message message =
      Message::user({std::string("keep"), inline_attachment("image/png", std::string(300, 'x')),
                     call("c", "f", {{"bad", "\xff"}})});
  LMTraceContentConfig config{.max_attribute_bytes = 200,
                              .input_text = true,
                              .input_tool_calls = true,
                              .input_attachments = true};
  EXPECT_EQ(setter()._format_input_message(message, config),
            (Json{{{"role", "user"}, {"parts", {{{"type", "text"}, {"content", "keep"}}}}}}));
  auto warnings = logs.texts(LOGGER, qorv_core::LogLevel::WARNING);
  // One warning per skipped part, in part order.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0],
            "Skipping input part 'Attachment': Serialized trace content exceeds the configured "
            "attribute size limit.");
  // rfind with position 0 is a prefix test. Only the start is fixed, because the rest is the text
  // of the serialization error.
  EXPECT_EQ(warnings[1].rfind("Skipping input part 'ToolCall': ", 0), 0u) << warnings[1];
}

TEST(CanonicalContent, OutputPartsAndFinishReason) {
  // The items are added in the order in which their parts must appear. Inside the code result, an
  // attachment sits between two strings to show that it is replaced by a marker in place.
  LMOutput output;
  output.add_text(std::string("answer"));
  output.add_tool_call(call("t", "lookup"));
  output.add_code_exec_result(model::CodeExecResult{
      .id = "x",
      .code = "print(1)",
      .output = {std::string("1"), inline_attachment("image/png"), std::string("2")}});
  output.add_mcp_call(model::MCPCall{
      .id = "m", .server_name = "s", .tool_name = "t", .args = Json::object(), .output = "ok"});
  // A thinking item whose value is not a Thinking yields nothing, silently.
  output.outputs.emplace_back(model::LMOutputType::THINKING, std::string("not thinking"));

  // output_tool_calls is left off on purpose for the finish reason below. Thinking is on, so the
  // bad thinking item is dropped because of its value and not because of a flag.
  LMTraceContentConfig all{.output_text = true,
                           .output_thinking = true,
                           .output_code_exec_results = true,
                           .output_mcp_calls = true};
  // The capture exists before the span starts, and the span ends before its record is read. Keep
  // that order when adding checks.
  qorv_testing::SpanCapture capture;
  qorv_core::LogCapture logs;
  auto span = get_tracer().start_span("chat m");
  setter().set_output_content(*span, LMTraceContext({}, all), output);
  span->end();
  const auto recorded = capture.only("chat m");
  const auto* value = recorded.attributes.find("gen_ai.output.messages");
  ASSERT_NE(value, nullptr);
  // Parsed before comparing, so the check is on the JSON content and not on its spacing.
  EXPECT_EQ(Json::parse(std::get<std::string>(*value)),
            (Json{{{"role", "assistant"},
                   {"parts",
                    {{{"type", "text"}, {"content", "answer"}},
                     {{"type", "code_exec_result"},
                      {"id", "x"},
                      {"code", "print(1)"},
                      {"output", {"1", "<attachment>", "2"}}},
                     {{"id", "m"},
                      {"server_name", "s"},
                      {"tool_name", "t"},
                      {"args", Json::object()},
                      {"output", "ok"},
                      {"type", "mcp_call"}}}},
                   {"finish_reason", "tool_call"}}}));  // a tool call, though not captured
  // The thinking item with the wrong value must not produce a warning, unlike the oversized and
  // unwritable parts above.
  EXPECT_TRUE(logs.texts(LOGGER, qorv_core::LogLevel::WARNING).empty());

  struct Case {
    Json details;
    bool with_tool_call;
    const char* expected;
  };
  // An empty "finish_reason" falls through to "stop_reason", and a number in it falls through to
  // "reason". With no details at all, a tool call gives "tool_call" and anything else gives
  // "stop".
  const std::vector<Case> reasons = {
      {{{"finish_reason", ""}, {"stop_reason", "end_turn"}}, false, "end_turn"},
      {{{"finish_reason", 3}, {"reason", "length"}}, false, "length"},
      {Json::object(), true, "tool_call"},
      {Json::object(), false, "stop"},
  };
  for (const auto& c : reasons) {
    LMOutput o;
    o.finish_details = c.details;
    if (c.with_tool_call) o.add_tool_call(call("t", "f"));
    EXPECT_EQ(LMSpanAttributeSetter::_resolve_finish_reason(o), c.expected) << c.details.dump();
  }
  // The part's own "type" gives way to the type passed in, so "own" becomes "citation" while the
  // other keys are kept.
  EXPECT_EQ(LMSpanAttributeSetter::_format_generic_part("citation",
                                                        Json{{"a", 1}, {"type", "own"}, {"b", 2}}),
            (Json{{"a", 1}, {"type", "citation"}, {"b", 2}}));
}

TEST(CanonicalContent, ToolDefinitions) {
  auto schema_json = Json{{"type", "object"}, {"properties", Json::object()}};
  qorv_core::Tool function = qorv_core::Tool::from_function("lookup", "", schema_json,
                                                            [](const Json&) { return Json("ok"); });
  // The kwargs are set to show that they stay out of the recorded definition, which has only the
  // type and name.
  model::NativeTool search;
  search.type = model::NativeToolType::WEB_SEARCH;
  search.kwargs = {{"api_key", "secret"}};
  // One function tool, one native tool and one JSON object of unknown type. The last is skipped
  // with a warning and the first two are still recorded.
  std::vector<model::LMTool> tools = {function, search, Json{{"type", "no_such_tool"}}};

  qorv_testing::SpanCapture capture;
  qorv_core::LogCapture logs;
  auto span = get_tracer().start_span("chat m");
  setter().set_tool_definitions(*span, LMTraceContext({}, {.tool_definitions = true}), tools);
  span->end();
  const auto recorded = capture.only("chat m");
  const auto* value = recorded.attributes.find("gen_ai.tool.definitions");
  ASSERT_NE(value, nullptr);
  // Compares the raw string, so key order matters here: "parameters" comes before "description",
  // and an empty description is still written.
  EXPECT_EQ(std::get<std::string>(*value),
            R"([{"type":"function","name":"lookup","parameters":{"type":"object","properties":{}},)"
            R"("description":""},{"type":"web_search","name":"web_search"}])");
  auto warnings = logs.texts(LOGGER, qorv_core::LogLevel::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Skipping tool definition 'tool': ", 0), 0u) << warnings[0];
}

// When the only user message repeats the instruction held by the trace context, it is not recorded
// again as input.
TEST(CanonicalContent, InputContentSkipsTheInstructionTurnedUserMessage) {
  const LMTraceContentConfig config{.input_text = true};
  struct Case {
    const char* name;
    std::vector<Message> messages;
    bool recorded;
  };
  // Both cases hold a single user message and use the same context; only the text differs. "Be
  // brief." equals the instruction and is skipped, "Hello" is kept.
  const std::vector<Case> cases = {
      {"instruction as the only message", {Message::user(std::string("Be brief."))}, false},
      {"an ordinary user message", {Message::user(std::string("Hello"))}, true},
  };
  for (const auto& c : cases) {
    // A new capture per case, so only() finds the one "chat m" span of that case.
    qorv_testing::SpanCapture capture;
    auto span = get_tracer().start_span("chat m");
    setter().set_input_content(*span, LMTraceContext({}, config, "Be brief."), c.messages);
    span->end();
    const auto recorded = capture.only("chat m");
    // For the skipped message the attribute must be absent, not present with an empty list.
    EXPECT_EQ(recorded.attributes.contains("gen_ai.input.messages"), c.recorded) << c.name;
  }
}

}  // namespace canonical_content_test
}  // namespace qorv_inference::observability
