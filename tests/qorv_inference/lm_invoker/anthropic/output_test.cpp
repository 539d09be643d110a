/*
 * Checks how a finished Anthropic message is mapped to an LMOutput, block by block and as a whole.
 * process_block appends items to the output it is handed, and a code execution result is matched
 * against the items already there, so blocks must go into one output in message order.
 * process_standard_output maps content, usage and stop reason together, and an optional callback
 * in OutputSettings turns tool calls into a structured answer. Bad tool input or token counts
 * throw instead of giving a partly filled result. Small builders make the messages and blocks; the
 * last test reads a recorded answer.
 */
#include "qorv_inference/lm_invoker/anthropic/output.hpp"

#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "tests/testing/chunk_fixtures.hpp"

namespace output_test {

using qorv_core::Json;
namespace anthropic = qorv_inference::lm_invoker::anthropic;

// The default usage is valid, so a test about content need not care about token counts. Usage
// tests pass empty content instead, which leaves usage as the only thing that can fail.
Json message_of(Json content, Json usage = {{"input_tokens", 10}, {"output_tokens", 5}}) {
  return Json{{"type", "message"},
              {"content", std::move(content)},
              {"stop_reason", "end_turn"},
              {"usage", std::move(usage)}};
}

// Each kind of block and the items it becomes, one case per row.
TEST(AnthropicOutput, EachBlockKindBecomesItsItem) {
  // An empty expected list means the block is dropped quietly: no item and no exception.
  struct Case {
    const char* name;
    Json block;
    std::vector<qorv_inference::schema::LMOutputItem> expected;
  };
  // The code field holds the tool input printed as a Python dict, not as JSON. In the web search
  // row, true becomes True, and "it's" gets double quotes because it contains a single quote,
  // while the other strings get single quotes. Empty text, an unknown type and a missing type add
  // nothing, so a new kind of block from the provider does not break the mapping.
  const std::vector<Case> cases = {
      {"text",
       {{"type", "text"}, {"text", "Hi"}},
       {{qorv_inference::schema::LMOutputType::TEXT, std::string("Hi")}}},
      {"empty text", {{"type", "text"}, {"text", ""}}, {}},
      {"tool use",
       {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "f"}, {"input", {{"a", 1}}}},
       {{qorv_inference::schema::LMOutputType::TOOL_CALL,
         qorv_inference::schema::ToolCall{.id = "toolu_1", .name = "f", .args = Json{{"a", 1}}}}}},
      {"thinking",
       {{"type", "thinking"}, {"thinking", "hmm"}, {"signature", "sig"}},
       {{qorv_inference::schema::LMOutputType::THINKING,
         qorv_inference::schema::Thinking{
             .id = "", .thinking = "hmm", .type = "thinking", .data = "sig"}}}},
      {"redacted thinking",
       {{"type", "redacted_thinking"}, {"data", "opaque=="}},
       {{qorv_inference::schema::LMOutputType::THINKING,
         qorv_inference::schema::Thinking{
             .id = "", .thinking = "", .type = "redacted_thinking", .data = "opaque=="}}}},
      {"code execution",
       {{"type", "server_tool_use"},
        {"id", "srv_1"},
        {"name", "bash_code_execution"},
        {"input", {{"command", "ls"}}}},
       {{qorv_inference::schema::LMOutputType::CODE_EXEC_RESULT,
         qorv_inference::schema::CodeExecResult{
             .id = "srv_1", .code = "{'command': 'ls'}", .output = {}}}}},
      // Every server tool is a code item, a web search too.
      {"web search",
       {{"type", "server_tool_use"},
        {"id", "srv_2"},
        {"name", "web_search"},
        {"input", {{"query", "it's"}, {"max", 2}, {"deep", true}}}},
       {{qorv_inference::schema::LMOutputType::CODE_EXEC_RESULT,
         qorv_inference::schema::CodeExecResult{
             .id = "srv_2", .code = "{'query': \"it's\", 'max': 2, 'deep': True}", .output = {}}}}},
      {"unknown kind", {{"type", "web_search_tool_result"}, {"content", Json::array()}}, {}},
      {"no type", {{"text", "x"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh output for each row keeps the items of one case out of the next comparison.
    qorv_inference::schema::LMOutput output;
    // Default settings carry no structured callback, which is why the tool_use row gives a
    // TOOL_CALL here.
    anthropic::process_block(c.block, output, {});
    EXPECT_EQ(output.outputs, c.expected);
  }
}

// Once the callback is set, a tool_use block goes to it and is not listed as a tool call, even
// when the tool has a name like Other.
TEST(AnthropicOutput, WithAResponseSchemaEveryToolUseIsTheStructuredAnswer) {
  anthropic::OutputSettings settings;
  // The callback captures this vector by reference, so it must live as long as that callback can
  // run.
  std::vector<Json> seen;
  settings.structured = [&seen](const Json& input) {
    seen.push_back(input);
    return qorv_inference::schema::StructuredOutput(input);
  };
  // Json::array spells out that content is a list, although it holds a single block.
  Json message = message_of(Json::array(
      {{{"type", "tool_use"}, {"id", "t"}, {"name", "Other"}, {"input", {{"city", "Oslo"}}}}}));
  qorv_inference::schema::LMOutput output = anthropic::process_standard_output(message, settings);
  // ASSERT rather than EXPECT: the next checks index element 0, which must exist.
  ASSERT_EQ(output.outputs.size(), 1u);
  EXPECT_EQ(output.outputs[0].type, "structured");
  EXPECT_EQ(std::get<Json>(output.outputs[0].output), (Json{{"city", "Oslo"}}));
  EXPECT_TRUE(output.tool_calls().empty());
  // One tool_use block means one callback run; a second call would repeat whatever work the schema
  // check does.
  ASSERT_EQ(seen.size(), 1u);

  // The schema's refusal ends the mapping: no partial output.
  settings.structured = [](const Json&) -> qorv_inference::schema::StructuredOutput {
    // The callback's own exception type has to reach the caller, so the mapping must not swallow
    // it or turn it into another kind.
    throw qorv_core::TypeError(
        "Expected structured_output to be a dictionary, got <class 'list'>.");
  };
  EXPECT_THROW(anthropic::process_standard_output(message, settings), qorv_core::TypeError);
}

// Calls process_tool_call directly. The input is an empty array where an object is needed, and the
// throw must come before anything is appended, as the last check shows.
TEST(AnthropicOutput, AToolInputThatIsNoMappingIsRefused) {
  qorv_inference::schema::LMOutput output;
  Json block = {{"type", "tool_use"}, {"id", "t"}, {"name", "f"}, {"input", Json::array()}};
  EXPECT_THROW(anthropic::process_tool_call(block, output, {}), qorv_core::ValueError);
  EXPECT_TRUE(output.outputs.empty());
}

// Calls differ only in id, so they all render to the same code text, and the id and output fields
// alone show which item a result landed on.
Json call(const std::string& id) {
  return {{"type", "server_tool_use"},
          {"id", id},
          {"name", "bash_code_execution"},
          {"input", {{"command", "ls"}}}};
}

// tool_use_id is the key for pairing: it names the id of the call that this content answers.
Json result(const std::string& id, Json content) {
  return {{"type", "bash_code_execution_tool_result"},
          {"tool_use_id", id},
          {"content", std::move(content)}};
}

// The keys are deliberately not in the order of the printed text below: type comes first here and
// last there.
const Json STDOUT_RESULT = {{"type", "bash_code_execution_result"},
                            {"stdout", "hi\n"},
                            {"stderr", ""},
                            {"return_code", 0},
                            {"content", Json::array()}};
// The newline in stdout prints as a backslash and an n, hence the doubled backslash in this
// literal.
const char* const STDOUT_TEXT =
    "BetaBashCodeExecutionResultBlock(content=[], return_code=0, stderr='', stdout='hi\\n', "
    "type='bash_code_execution_result')";

// A result pairs with the newest call item of its id, which gives the id up; the rest drop.
TEST(AnthropicOutput, ResultsPairWithTheNewestMatchingCall) {
  struct Case {
    const char* name;
    std::vector<Json> blocks;
    // An item with an empty id has taken its result; one that still has its id and an empty output
    // is waiting for it.
    std::vector<qorv_inference::schema::CodeExecResult> expected;
  };
  // With calls a, a and then a result for a, the search meets the second item first: it gets the
  // text and its id becomes empty, while the first item stays as it was. With one call and two
  // results, the first result empties the id, so the second finds no a left and is dropped. An
  // error result pairs in the same way, and its printed error is the output.
  const std::vector<Case> cases = {
      {"call then result",
       {call("a"), result("a", STDOUT_RESULT)},
       {{.id = "", .code = "{'command': 'ls'}", .output = {std::string(STDOUT_TEXT)}}}},
      {"result before its call",
       {result("a", STDOUT_RESULT), call("a")},
       {{.id = "a", .code = "{'command': 'ls'}", .output = {}}}},
      {"no matching call",
       {call("a"), result("b", STDOUT_RESULT)},
       {{.id = "a", .code = "{'command': 'ls'}", .output = {}}}},
      {"two calls of one id: the newer is paired",
       {call("a"), call("a"), result("a", STDOUT_RESULT)},
       {{.id = "a", .code = "{'command': 'ls'}", .output = {}},
        {.id = "", .code = "{'command': 'ls'}", .output = {std::string(STDOUT_TEXT)}}}},
      {"a second result finds no item",
       {call("a"), result("a", STDOUT_RESULT), result("a", STDOUT_RESULT)},
       {{.id = "", .code = "{'command': 'ls'}", .output = {std::string(STDOUT_TEXT)}}}},
      {"an error result",
       {call("a"), result("a", {{"type", "bash_code_execution_tool_result_error"},
                                {"error_code", "unavailable"}})},
       {{.id = "",
         .code = "{'command': 'ls'}",
         .output = {std::string("BetaBashCodeExecutionToolResultError(error_code='unavailable', "
                                "type='bash_code_execution_tool_result_error')")}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One output is shared by all blocks of a row, because it is all that carries the earlier
    // calls from one process_block to the next.
    qorv_inference::schema::LMOutput output;
    for (const Json& block : c.blocks) anthropic::process_block(block, output, {});
    EXPECT_EQ(output.code_exec_results(), c.expected);
  }
}

TEST(AnthropicOutput, ResultContentRendersAsTheProvidersClientPrintsIt) {
  // Covers a record inside a list, a null value and a key (extra) that the printed class does not
  // list among its fields.
  const Json nested = {{"type", "bash_code_execution_result"},
                       {"stdout", ""},
                       {"stderr", "no such file"},
                       {"return_code", 1},
                       {"content", {{{"type", "bash_code_execution_output"}, {"file_id", "f1"}}}},
                       {"extra", nullptr}};
  // Known fields print in a fixed order, whatever the order in the record, and the unknown extra
  // follows after type. Records inside content are rendered by the same rules, so the inner one
  // gets its class name too.
  EXPECT_EQ(anthropic::render_result_content(nested),
            "BetaBashCodeExecutionResultBlock(content=[BetaBashCodeExecutionOutputBlock("
            "file_id='f1', type='bash_code_execution_output')], return_code=1, "
            "stderr='no such file', stdout='', type='bash_code_execution_result', extra=None)");
  // Fields the record lacks print as None; an unknown record as a mapping.
  EXPECT_EQ(anthropic::render_result_content({{"type", "bash_code_execution_output"}}),
            "BetaBashCodeExecutionOutputBlock(file_id=None, type='bash_code_execution_output')");
  // Without a known class, the keys keep the order of the record, so type comes first.
  EXPECT_EQ(anthropic::render_result_content({{"type", "other"}, {"n", 1}}),
            "{'type': 'other', 'n': 1}");
  // The Python form holds at depth as well: 2.5 keeps its fraction, 1 stays an integer and null
  // turns into None.
  EXPECT_EQ(anthropic::render_input({{"nested", {{"list", {1, 2.5, nullptr}}}}}),
            "{'nested': {'list': [1, 2.5, None]}}");
}

TEST(AnthropicOutput, UsageCountsCacheReadsAndWritesIntoTheInput) {
  Json usage = {{"input_tokens", 100},
                {"cache_read_input_tokens", 20},
                {"cache_creation_input_tokens", 30},
                {"output_tokens", 50},
                {"output_tokens_details", {{"thinking_tokens", 10}}}};
  qorv_inference::schema::LMOutput output =
      anthropic::process_standard_output(message_of(Json::array(), usage), {});
  ASSERT_TRUE(output.token_usage);
  // The provider reports cached tokens apart from input_tokens, so the total is 100 + 20 + 30 =
  // 150, and the plain 100 becomes uncached_tokens.
  EXPECT_EQ(output.token_usage->input_tokens, 150);
  EXPECT_EQ(output.token_usage->output_tokens, 50);
  EXPECT_EQ(output.token_usage->input_token_details,
            (qorv_inference::schema::InputTokenDetails{
                .cache_write_tokens = 30, .cached_tokens = 20, .uncached_tokens = 100}));
  // Thinking is part of the output count, not added to it: 50 - 10 leaves 40 response tokens.
  EXPECT_EQ(
      output.token_usage->output_token_details,
      (qorv_inference::schema::OutputTokenDetails{.thinking_tokens = 10, .response_tokens = 40}));
  EXPECT_EQ(output.finish_details, (Json{{"stop_reason", "end_turn"}}));

  // Empty cache counts and no details count as 0.
  usage = {{"input_tokens", 7},
           {"cache_read_input_tokens", nullptr},
           {"cache_creation_input_tokens", nullptr},
           {"output_tokens", 3},
           {"output_tokens_details", nullptr}};
  output = anthropic::process_standard_output(message_of(Json::array(), usage), {});
  EXPECT_EQ(output.token_usage->input_tokens, 7);
  // The detail records are filled in even when there is nothing to split: 7 + 0 + 0 = 7, all of it
  // uncached.
  EXPECT_EQ(output.token_usage->input_token_details->uncached_tokens, 7);
  EXPECT_EQ(output.token_usage->output_token_details->thinking_tokens, 0);
}

TEST(AnthropicOutput, UsageThatCannotBeTrueIsRefused) {
  struct Case {
    const char* name;
    Json usage;
  };
  // Thinking of 3 within an output of 2 would leave -1 response tokens. The text "12" is refused,
  // not parsed into a number. The value 1 << 63 is one more than a signed 64-bit integer can hold.
  const std::vector<Case> cases = {
      {"thinking over output",
       {{"input_tokens", 1},
        {"output_tokens", 2},
        {"output_tokens_details", {{"thinking_tokens", 3}}}}},
      {"a count that is no number", {{"input_tokens", "12"}, {"output_tokens", 2}}},
      {"a negative count", {{"input_tokens", -1}, {"output_tokens", 2}}},
      // Summed with the cache counts, this would overflow.
      {"a count past any answer",
       {{"input_tokens", 1},
        {"cache_read_input_tokens", std::uint64_t{1} << 63},
        {"output_tokens", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bad usage refuses the whole answer; it is not enough to leave token_usage unset.
    EXPECT_THROW(anthropic::process_standard_output(message_of(Json::array(), c.usage), {}),
                 qorv_core::ValueError);
  }
}

TEST(AnthropicOutput, AnAnswerOfOneEmptyTextHasOnlyUsageAndTheStopReason) {
  Json message = message_of(Json::array({{{"type", "text"}, {"text", ""}}}));
  // A null stop reason is kept as a null entry in finish_details, so the key is there in either
  // case.
  message["stop_reason"] = nullptr;
  qorv_inference::schema::LMOutput output = anthropic::process_standard_output(message, {});
  EXPECT_TRUE(output.outputs.empty());
  EXPECT_TRUE(output.token_usage);
  EXPECT_EQ(output.finish_details, (Json{{"stop_reason", nullptr}}));
  // The mapping has no timing or metadata to give, so both stay at their defaults.
  EXPECT_FALSE(output.duration);
  EXPECT_TRUE(output.metadata.empty());
}

TEST(AnthropicOutput, TwoTextsWithoutCitationsStaySeparate) {
  qorv_inference::schema::LMOutput output = anthropic::process_standard_output(
      qorv_testing::fixture_json("anthropic/two_texts.json"), {});
  // The trailing space of the first text survives, and neither text is trimmed or joined to the
  // other.
  EXPECT_EQ(output.texts(), (std::vector<std::string>{"First part. ", "Second part."}));
}

}  // namespace output_test
