/*
 * Checks how response bodies become an LMOutput along two paths: a whole body through
 * process_standard_output, and a list of chunks fed one by one to a StreamAssembler and closed
 * with finish. The stream helper drives the second path and gathers the events of each step, then
 * those of finish, next to the final output. Recorded fixtures show that both paths agree on
 * items, usage and finish details. Small hand-built chunks pin down where blocks close, how pieces
 * of a function call merge and which input is an error. Block ids come from a counter inside the
 * settings, so expected ids hold for fresh settings.
 */
#include "qorv_inference/lm_invoker/google/output.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qorv_clients/provider_error.hpp"
#include "qorv_core/exceptions.hpp"
#include "tests/testing/chunk_fixtures.hpp"

namespace google_output_test {

using qorv_core::Json;
using qorv_inference::lm_invoker::StreamStep;
using qorv_inference::lm_invoker::google::OutputSettings;
using qorv_inference::lm_invoker::google::process_standard_output;
using qorv_inference::lm_invoker::google::StreamAssembler;
namespace qs = qorv_inference::schema;

// Numbered block ids, so event sequences can be compared.
OutputSettings settings(bool tools = true, bool thinking = true) {
  // The lambda holds the counter by shared_ptr, so copies of the settings continue one sequence,
  // b1, b2 and so on, and the counter lives as long as they do. Call settings() anew for each
  // stream whose ids must start at b1.
  auto counter = std::make_shared<int>(0);
  return {.has_tools = tools, .thinking_enabled = thinking, .make_id = [counter] {
            return "b" + std::to_string(++*counter);
          }};
}

struct Streamed {
  qs::LMOutput output;
  std::vector<std::pair<std::string, std::string>> events;  // type, id
  // Counts the steps that had mark_first_chunk set. The recorded conversations expect one for each
  // chunk, not one for each stream.
  int first_chunk_marks = 0;
};

// Lets errors of feed and finish pass to the caller; the tests of cut streams and of bad argument
// paths rely on that.
Streamed stream(const std::vector<Json>& chunks, const OutputSettings& s) {
  StreamAssembler assembler(s);
  Streamed out;
  StreamStep step;
  for (const Json& chunk : chunks) {
    // One step object is reused, so it must be emptied before each feed, or the events of earlier
    // chunks would be recorded again.
    step.clear();
    assembler.feed(chunk, step);
    out.first_chunk_marks += step.mark_first_chunk ? 1 : 0;
    for (const auto& e : step.events) out.events.emplace_back(e.type, e.id.value_or(""));
  }
  // finish can return events of its own, so they are appended after those of the chunks, before
  // the output is taken.
  auto end = assembler.finish();
  for (const auto& e : end.events) out.events.emplace_back(e.type, e.id.value_or(""));
  out.output = std::move(end.output);
  return out;
}

// Gives the streamed form of a recorded conversation in its recorded order; a line that is not
// JSON throws and fails the test.
std::vector<Json> chunks_of(const std::string& name) {
  std::vector<Json> out;
  for (const std::string& line : qorv_testing::fixture_chunks("google/" + name + ".chunks.txt")) {
    out.push_back(Json::parse(line));
  }
  return out;
}

// Builds a chunk with one candidate that has no index. The extra fields land on the candidate, as
// finishReason must; usageMetadata belongs beside the candidates, so tests add it to the returned
// chunk themselves.
Json part_chunk(Json parts, Json extra = Json::object()) {
  Json candidate = {{"content", {{"role", "model"}, {"parts", std::move(parts)}}}};
  for (auto& [k, v] : extra.items()) candidate[k] = v;
  return {{"candidates", Json::array({candidate})}};
}

TEST(GoogleOutput, EachRecordedConversationMapsAlikeWholeAndStreamed) {
  for (const char* name :
       {"text", "thinking", "function_calls", "code_execution", "grounding", "blocked"}) {
    SCOPED_TRACE(name);
    qs::LMOutput whole = process_standard_output(
        qorv_testing::fixture_json(std::string("google/") + name + ".json"), settings());
    Streamed streamed = stream(chunks_of(name), settings());
    EXPECT_EQ(Json(whole.outputs), Json(streamed.output.outputs));
    EXPECT_EQ(whole.token_usage, streamed.output.token_usage);
    EXPECT_EQ(whole.finish_details, streamed.output.finish_details);
    EXPECT_EQ(streamed.first_chunk_marks, static_cast<int>(chunks_of(name).size()));
  }
}

TEST(GoogleOutput, RecordedConversationsCarryTheirItemsUsageAndFinishDetails) {
  auto whole = [](const char* name) {
    return process_standard_output(
        qorv_testing::fixture_json(std::string("google/") + name + ".json"), settings());
  };
  qs::LMOutput thinking = whole("thinking");
  ASSERT_EQ(thinking.outputs.size(), 2u);
  EXPECT_EQ(thinking.thinkings().at(0).thinking,
            "The user asks about Oslo. I should answer briefly.");
  EXPECT_EQ(thinking.text(), "It is sunny in Oslo.");
  // input = prompt + tool-use prompt; output = candidates + thoughts.
  EXPECT_EQ(thinking.token_usage, qs::TokenUsage::from_token_details(120, 60, 30, 0, 10));
  EXPECT_EQ(thinking.finish_details,
            Json::parse(R"({"finish_reason":"STOP","finish_message":null})"));

  qs::LMOutput calls = whole("function_calls");
  auto tool_calls = calls.tool_calls();
  ASSERT_EQ(tool_calls.size(), 2u);
  // The id is just the function's name, so two calls of one function share it, and an id alone
  // cannot tell them apart.
  EXPECT_EQ(tool_calls[0].id, "get_weather");
  EXPECT_EQ(tool_calls[1].id, "get_weather");
  // The data is raw bytes, one 0x01 and eight characters, nine in all. It belongs to one call and
  // is not carried over to the next.
  EXPECT_EQ(tool_calls[0].data, std::string("\x01sig-call", 9));
  EXPECT_FALSE(tool_calls[1].data.has_value());
  EXPECT_EQ(tool_calls[1].args, Json::parse(R"({"city":"Bergen"})"));

  qs::LMOutput code = whole("code_execution");
  std::vector<std::string> code_items;
  for (const auto& item : code.outputs) code_items.push_back(item.type);
  // The code and its result become one item between the two texts, not an item each.
  EXPECT_EQ(code_items, (std::vector<std::string>{"text", "code_exec_result", "text"}));
  auto results = code.code_exec_results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].code, "print(6 * 7)");
  EXPECT_EQ(results[0].output, std::vector<qs::CodeExecOutput>{std::string("42\n")});

  qs::LMOutput grounded = whole("grounding");
  auto citations = grounded.citations();
  ASSERT_EQ(citations.size(), 2u);
  // A source without text still gives a citation, with empty content rather than none.
  EXPECT_EQ(citations[0].content, "");
  EXPECT_EQ(
      citations[0].metadata,
      Json::parse(
          R"({"domain":null,"title":"weather.example","uri":"https://weather.example/oslo"})"));
  EXPECT_EQ(citations[1].content, "Oslo: sunny, 21 degrees.");
  // The quoted text moves to content and must not stay in the metadata as well.
  EXPECT_FALSE(citations[1].metadata.contains("text"));
  EXPECT_EQ(citations[1].metadata["title"], "oslo.md");
  // Citations come after the text.
  EXPECT_EQ(grounded.outputs.back().type, "citation");

  qs::LMOutput blocked = whole("blocked");
  // A blocked prompt is an answer without items, not an error. Its usage stays unset instead of
  // counting zero, and the reason is found in the finish details alone.
  EXPECT_TRUE(blocked.outputs.empty());
  EXPECT_FALSE(blocked.token_usage.has_value());
  EXPECT_EQ(
      blocked.finish_details,
      Json::parse(R"({"finish_reason":"SAFETY","finish_message":"The prompt was blocked."})"));
}

TEST(GoogleOutput, ImagesBecomeAttachmentsOnlyWithImageGenerationAndTheirTypeComesFromTheBytes) {
  Json body = qorv_testing::fixture_json("google/image.json");
  // Without image_generation the image part is dropped silently; the same body then gives one
  // attachment once the setting is on.
  EXPECT_TRUE(process_standard_output(body, settings()).attachments().empty());
  OutputSettings with = settings();
  with.image_generation = true;
  auto attachments = process_standard_output(body, with).attachments();
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0]->mime_type, "image/png");  // the service said image/jpeg
}

// A part of another kind closes the open block, and the next block takes a new id. A part that the
// settings ignore leaves the block open, so A and B both go out under b1 and end up in one text
// item.
TEST(GoogleOutput, StreamBlocksCloseAtHandledThoughtsCallsAndCode) {
  struct Case {
    const char* name;
    std::vector<Json> chunks;
    bool tools;
    bool thinking;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<std::string> item_types;
  };
  const Json text_a = part_chunk(Json::parse(R"([{"text":"A"}])"));
  // The last chunk carries the finish reason, as the service sends it.
  const Json text_b = part_chunk(Json::parse(R"([{"text":"B"}])"), {{"finishReason", "STOP"}});
  const Json thought = part_chunk(Json::parse(R"([{"text":"hmm","thought":true}])"));
  // A handled call closes the text block but sends no event here and takes no id: the text after
  // it is b2, whereas after a thought or code it is b3.
  const Json call = part_chunk(Json::parse(R"([{"functionCall":{"name":"f","args":{}}}])"));
  // Code without a result still becomes an item, with a block of its own.
  const Json code = part_chunk(Json::parse(R"([{"executableCode":{"code":"1"}}])"));
  const std::vector<Case> cases = {
      {"thought splits the text",
       {text_a, thought, text_b},
       true,
       true,
       {{"response_start", "b1"},
        {"response", "b1"},
        {"response_end", "b1"},
        {"thinking_start", "b2"},
        {"thinking", "b2"},
        {"thinking_end", "b2"},
        {"response_start", "b3"},
        {"response", "b3"},
        {"response_end", "b3"}},
       {"text", "thinking", "text"}},
      {"thought ignored without thinking",
       {text_a, thought, text_b},
       true,
       false,
       {{"response_start", "b1"}, {"response", "b1"}, {"response", "b1"}, {"response_end", "b1"}},
       {"text"}},
      {"call closes the block",
       {text_a, call, text_b},
       true,
       true,
       {{"response_start", "b1"},
        {"response", "b1"},
        {"response_end", "b1"},
        {"response_start", "b2"},
        {"response", "b2"},
        {"response_end", "b2"}},
       {"text", "tool_call", "text"}},
      {"call without tools changes nothing",
       {text_a, call, text_b},
       false,
       true,
       {{"response_start", "b1"}, {"response", "b1"}, {"response", "b1"}, {"response_end", "b1"}},
       {"text"}},
      {"code closes the block",
       {text_a, code, text_b},
       true,
       true,
       {{"response_start", "b1"},
        {"response", "b1"},
        {"response_end", "b1"},
        {"code_start", "b2"},
        {"code", "b2"},
        {"code_end", "b2"},
        {"response_start", "b3"},
        {"response", "b3"},
        {"response_end", "b3"}},
       {"text", "code_exec_result", "text"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh settings for each case let the ids start at b1 again.
    Streamed s = stream(c.chunks, settings(c.tools, c.thinking));
    EXPECT_EQ(s.events, c.events);
    std::vector<std::string> types;
    for (const auto& item : s.output.outputs) types.push_back(item.type);
    EXPECT_EQ(types, c.item_types);
  }
  Streamed joined = stream({text_a, thought, text_b}, settings(true, false));
  EXPECT_EQ(joined.output.text(), "AB");
}

// Pieces of a function call continue the call their last piece left open, within their own
// candidate; a piece without a name that continues nothing is no tool call.
TEST(GoogleOutput, FunctionCallPiecesMergeIntoTheCallTheyContinue) {
  auto call = [](const char* wire) { return Json{{"functionCall", Json::parse(wire)}}; };
  auto candidate = [](int index, Json parts, bool last) {
    Json c = {{"index", index}, {"content", {{"role", "model"}, {"parts", std::move(parts)}}}};
    if (last) c["finishReason"] = "STOP";
    return c;
  };
  struct Case {
    const char* name;
    std::vector<Json> chunks;
    // Each tool call as "name args".
    std::vector<std::string> calls;
  };
  // A call with willContinue stays open for the next nameless piece of its candidate, and a piece
  // without that flag is merged and closes it. So f with its args given at once is already closed,
  // and the piece for $.b is dropped. Each partial string has a willContinue of its own that
  // decides between joining and replacing: "B" says it continues, so "b" makes "Bb", while "cd"
  // replaces "ab". In the last case candidate 1 also sends its pieces first in the second chunk,
  // yet the calls come out in candidate order.
  const std::vector<Case> cases = {
      {"a nameless piece continues nothing",
       {part_chunk(Json::array({call(R"({"partialArgs":[{"jsonPath":"$.a","numberValue":1}]})")}),
                   {{"finishReason", "STOP"}})},
       {}},
      {"a piece after the last one starts nothing",
       {part_chunk(Json::array({call(R"({"name":"f","args":{"a":1}})"),
                                call(R"({"partialArgs":[{"jsonPath":"$.b","numberValue":2}]})")}),
                   {{"finishReason", "STOP"}})},
       {R"(f {"a":1})"}},
      {"another name while a call is open starts a new call",
       {part_chunk(Json::array({call(R"({"name":"f","willContinue":true})"),
                                call(R"({"name":"g","args":{"x":true}})")}),
                   {{"finishReason", "STOP"}})},
       {"f {}", R"(g {"x":true})"}},
      {"a text piece that does not say it continues is replaced",
       {part_chunk(
           Json::array({call(R"({"name":"f","willContinue":true,"partialArgs":[
                                  {"jsonPath":"$.s","stringValue":"ab"}]})"),
                        call(R"({"partialArgs":[{"jsonPath":"$.s","stringValue":"cd"}]})")}),
           {{"finishReason", "STOP"}})},
       {R"(f {"s":"cd"})"}},
      {"candidates interleave their pieces",
       {Json{{"candidates",
              {candidate(0, Json::array({call(R"({"name":"f","willContinue":true})")}), false),
               candidate(1, Json::array({call(R"({"name":"g","willContinue":true})")}), false)}}},
        Json{{"candidates",
              {candidate(1, Json::array({call(R"({"willContinue":true,"partialArgs":[
                             {"jsonPath":"$.who","stringValue":"B","willContinue":true}]})")}),
                         false),
               candidate(0, Json::array({call(R"({"partialArgs":[
                             {"jsonPath":"$.who","stringValue":"A"}]})")}),
                         true)}}},
        Json{{"candidates",
              {candidate(1, Json::array({call(R"({"partialArgs":[
                             {"jsonPath":"$.who","stringValue":"b"}]})")}),
                         true)}}}},
       {R"(f {"who":"A"})", R"(g {"who":"Bb"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    for (const auto& tool_call : stream(c.chunks, settings()).output.tool_calls()) {
      EXPECT_EQ(tool_call.id, tool_call.name);
      calls.push_back(tool_call.name + " " + tool_call.args.dump());
    }
    EXPECT_EQ(calls, c.calls);
  }
  // The same pieces in one whole response merge alike.
  std::vector<std::string> whole;
  // The first piece opens f. The second puts true at $.a[0], which creates the array, and closes
  // the call because it lacks willContinue. The third then continues nothing, so $.z is dropped.
  // No finish reason is given: a whole response is mapped without one, unlike a stream.
  for (const auto& tool_call :
       process_standard_output(
           part_chunk(
               Json::array({call(R"({"name":"f","willContinue":true})"),
                            call(R"({"partialArgs":[{"jsonPath":"$.a[0]","boolValue":true}]})"),
                            call(R"({"partialArgs":[{"jsonPath":"$.z","numberValue":1}]})")})),
           settings())
           .tool_calls()) {
    whole.push_back(tool_call.name + " " + tool_call.args.dump());
  }
  EXPECT_EQ(whole, (std::vector<std::string>{R"(f {"a":[true]})"}));
}

TEST(GoogleOutput, AnArgumentPathThatCannotBeFollowedIsAnErrorNamingIt) {
  for (const char* path : {"city", "$", "$.", "$.a..b", "$[0]", "$.a[x]", "$.a[99999999]",
                           "$.a['b'", "$.s.deeper", "$.s[0]"}) {
    SCOPED_TRACE(path);
    // The first piece makes $.s a string, so the last two paths fail by trying to go inside text.
    // The other paths fail by themselves: no root, nothing after the root, an empty step, an index
    // on the root, a bad or huge index, an unclosed quote.
    Json pieces = Json::array(
        {{{"jsonPath", "$.s"}, {"stringValue", "text"}}, {{"jsonPath", path}, {"numberValue", 1}}});
    Json part = {{"functionCall", {{"name", "f"}, {"partialArgs", pieces}}}};
    // Caught by hand because the message is checked too. Without ADD_FAILURE, a path that is
    // accepted would pass unnoticed.
    try {
      stream({part_chunk(Json::array({part}), {{"finishReason", "STOP"}})}, settings());
      ADD_FAILURE() << "no error";
    } catch (const qorv_core::ValueError& e) {
      // The quotes are part of the match; without them the path "$" would be found inside nearly
      // any other path.
      EXPECT_THAT(e.what(), ::testing::HasSubstr("'" + std::string(path) + "'"));
    }
  }
}

// Each candidate must finish: a stream cut while a later candidate still writes is no answer.
TEST(GoogleOutput, EveryCandidateMustFinishAndTheLaterOnesFollowTheFirst) {
  Json both = {{"candidates",
                {{{"content", {{"parts", {{{"text", "A"}}}}}}, {"finishReason", "STOP"}},
                 {{"index", 1}, {"content", {{"parts", {{{"text", "B"}}}}}}}}}};
  // Candidate 0 has its finish reason but candidate 1 does not, so the stream counts as cut even
  // though text has arrived.
  EXPECT_THROW(stream({both}, settings()), qorv_clients::ProviderError);
  Json rest = {{"candidates", {{{"index", 1}, {"finishReason", "STOP"}}}},
               {"usageMetadata", {{"promptTokenCount", 4}, {"candidatesTokenCount", 6}}}};
  Streamed done = stream({both, rest}, settings());
  EXPECT_EQ(done.output.texts(), (std::vector<std::string>{"A", "B"}));
  // The first candidate's block closes before the second's events, held until the end, go out.
  EXPECT_EQ(done.events,
            (std::vector<std::pair<std::string, std::string>>{{"response_start", "b1"},
                                                              {"response", "b1"},
                                                              {"response_end", "b1"},
                                                              {"response_start", "b2"},
                                                              {"response", "b2"},
                                                              {"response_end", "b2"}}));
  // The usage is the last finishing chunk's; the finish details stay the first candidate's.
  EXPECT_EQ(done.output.token_usage,
            qs::TokenUsage::from_token_details(4, 6, std::nullopt, 0, std::nullopt));
  EXPECT_EQ(done.output.finish_details["finish_reason"], "STOP");
}

TEST(GoogleOutput, CodeResultsPairWithTheNewestOpenCodeItemOfTheirId) {
  // Two open items share the id c, so a result must pick between them. The result with id other
  // matches no open item and is dropped without adding an item, which leaves two.
  Json parts = Json::parse(R"([
    {"executableCode":{"id":"c","code":"first"}},
    {"executableCode":{"id":"c","code":"second"}},
    {"codeExecutionResult":{"id":"c","output":""}},
    {"codeExecutionResult":{"id":"c","output":"out"}},
    {"codeExecutionResult":{"id":"c","output":"again"}},
    {"codeExecutionResult":{"id":"other","output":"lost"}}])");
  auto results = process_standard_output(part_chunk(parts), settings()).code_exec_results();
  ASSERT_EQ(results.size(), 2u);
  // The empty result left the later item open; "out" closed it; "again" closed the first.
  EXPECT_EQ(results[1].id, "");
  EXPECT_EQ(results[1].output, std::vector<qs::CodeExecOutput>{std::string("out")});
  // The id c serves to pair code with results and is not kept on the item.
  EXPECT_EQ(results[0].id, "");
  EXPECT_EQ(results[0].output, std::vector<qs::CodeExecOutput>{std::string("again")});
}

TEST(GoogleOutput, UsageIsSetByTheChunkWithAFinishReasonAndCountsMustBeWholeNumbers) {
  Json early = part_chunk(Json::parse(R"([{"text":"a"}])"));
  // This count of 3 is ignored because its chunk has no finish reason. The last chunk has the
  // reason but no usageMetadata, so the usage is set with zeros, not left unset.
  early["usageMetadata"] = {{"promptTokenCount", 3}};
  Json last = part_chunk(Json::parse(R"([{"text":"b"}])"), {{"finishReason", "MAX_TOKENS"}});
  Streamed s = stream({early, last}, settings());
  EXPECT_EQ(s.output.token_usage,
            qs::TokenUsage::from_token_details(0, 0, std::nullopt, 0, std::nullopt));
  EXPECT_EQ(s.output.finish_details["finish_reason"], "MAX_TOKENS");

  // A stream cut between two events has no finish reason: not an answer.
  EXPECT_THROW(stream({early}, settings()), qorv_clients::ProviderError);

  Json broken = part_chunk(Json::array(), {{"finishReason", "STOP"}});
  broken["usageMetadata"] = {{"promptTokenCount", "3"}};
  EXPECT_THROW(process_standard_output(broken, settings()), qorv_core::ValueError);
  // More cached than input is the record's own invalid value.
  Json cached = part_chunk(Json::array(), {{"finishReason", "STOP"}});
  cached["usageMetadata"] = {{"promptTokenCount", 1}, {"cachedContentTokenCount", 2}};
  EXPECT_THROW(process_standard_output(cached, settings()), qorv_core::ValueError);
}

TEST(GoogleOutput, WithASchemaEachTextPartIsOneStructuredOutput) {
  OutputSettings s = settings();
  std::vector<bool> truncated;
  // Receives the text of one part and whether the answer was cut off, and turns it into the
  // structured output.
  s.structured = [&](std::string_view text, bool cut) -> qs::StructuredOutput {
    truncated.push_back(cut);
    return Json::parse(text);
  };
  // Each part is valid JSON alone but the two joined would not be, so they must be parsed apart.
  // MAX_TOKENS marks both as cut, the earlier part included.
  Json parts = Json::parse(R"([{"text":"{\"a\":1}"},{"text":"{\"b\":2}"}])");
  qs::LMOutput out =
      process_standard_output(part_chunk(parts, {{"finishReason", "MAX_TOKENS"}}), s);
  EXPECT_EQ(out.structured_outputs().size(), 2u);
  EXPECT_TRUE(out.texts().empty());
  EXPECT_EQ(truncated, (std::vector<bool>{true, true}));
}

}  // namespace google_output_test
