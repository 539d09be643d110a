/*
 * Checks how Anthropic citations become output chunks, one stage at a time and then end to end. A
 * single record goes through citation_chunk, a content block through process_block or
 * process_citations, which append to an LMOutput, and a finished list of items through
 * postprocess_output, which regroups it. The last test runs recorded answers through
 * process_standard_output and looks for the same effects there. The regrouping cases are written
 * as short codes that item and items expand, so input and expectation are built the same way.
 */
#include "qorv_inference/lm_invoker/anthropic/citations.hpp"

#include <gtest/gtest.h>

#include "qorv_inference/lm_invoker/anthropic/output.hpp"
#include "tests/testing/chunk_fixtures.hpp"

namespace citations_test {

using qorv_core::Json;
namespace anthropic = qorv_inference::lm_invoker::anthropic;

// Returns the keys in iteration order, and the caller compares vectors, so a case fails on a wrong
// order as well as on a missing or extra key.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Each kind of citation keeps its record's fields in the client's order, absent ones as
// null, without the cited text and the encrypted fields, then the cited block's text.
TEST(AnthropicCitations, EachKindKeepsItsFieldsWithoutTheCitedTextAndEncryptedOnes) {
  struct Case {
    const char* name;
    Json citation;
    std::vector<std::string> keys;
  };
  // For the known kinds the expected keys are alphabetical with output_text appended, whatever
  // order the record has: the char location gives start_char_index before end_char_index, and they
  // come out the other way round. The unknown kind is not sorted, so zeta stays ahead of alpha.
  const std::vector<Case> cases = {
      {"char location",
       {{"type", "char_location"},
        {"cited_text", "c"},
        {"document_index", 0},
        {"start_char_index", 1},
        {"end_char_index", 2},
        {"document_title", "T"}},
       {"document_index", "document_title", "end_char_index", "file_id", "start_char_index", "type",
        "output_text"}},
      {"page location",
       {{"type", "page_location"},
        {"cited_text", "c"},
        {"start_page_number", 1},
        {"end_page_number", 2},
        {"document_index", 0}},
       {"document_index", "document_title", "end_page_number", "file_id", "start_page_number",
        "type", "output_text"}},
      {"content block location",
       {{"type", "content_block_location"},
        {"cited_text", "c"},
        {"start_block_index", 0},
        {"end_block_index", 1},
        {"document_index", 0},
        {"file_id", "file_1"}},
       {"document_index", "document_title", "end_block_index", "file_id", "start_block_index",
        "type", "output_text"}},
      {"web search result location",
       {{"type", "web_search_result_location"},
        {"cited_text", "c"},
        {"url", "https://x.example"},
        {"title", "X"},
        {"encrypted_index", "Eo8B"}},
       {"title", "type", "url", "output_text"}},
      {"search result location",
       {{"type", "search_result_location"},
        {"cited_text", "c"},
        {"source", "s"},
        {"title", nullptr},
        {"search_result_index", 0},
        {"start_block_index", 0},
        {"end_block_index", 0}},
       {"end_block_index", "search_result_index", "source", "start_block_index", "title", "type",
        "output_text"}},
      // A kind the client does not know keeps its wire fields in their order.
      {"unknown kind",
       {{"type", "future_location"},
        {"zeta", 1},
        {"cited_text", "c"},
        {"encrypted_x", "e"},
        {"alpha", 2}},
       {"type", "zeta", "alpha", "output_text"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qorv_core::Chunk chunk = anthropic::citation_chunk(c.citation, "the block");
    EXPECT_EQ(chunk.content, "c");
    EXPECT_EQ(keys_of(chunk.metadata), c.keys);
    EXPECT_EQ(chunk.metadata["output_text"], "the block");
  }
  // Apart from output_text, the table compares keys and not metadata values. Here a given field
  // must keep its number and an absent one must be null.
  qorv_core::Chunk chunk = anthropic::citation_chunk(
      {{"type", "page_location"}, {"cited_text", "c"}, {"document_index", 3}}, "");
  EXPECT_EQ(chunk.metadata["document_index"], 3);
  EXPECT_TRUE(chunk.metadata["file_id"].is_null());
}

TEST(AnthropicCitations, CitationsOfATextBlockFollowItsText) {
  qorv_inference::schema::LMOutput output;
  Json block = {{"type", "text"},
                {"text", "cited"},
                {"citations",
                 {{{"type", "char_location"}, {"cited_text", "a"}},
                  {{"type", "char_location"}, {"cited_text", "b"}}}}};
  anthropic::process_block(block, output, {});
  // One text item and two citations make three. The assertion ends the test on a shorter list,
  // before the indexing below could run past its end.
  ASSERT_EQ(output.outputs.size(), 3u);
  EXPECT_EQ(output.outputs[0].type, "text");
  EXPECT_EQ(output.citations()[0].content, "a");
  EXPECT_EQ(output.citations()[1].content, "b");

  // A block with citations and no text still records them, each with an empty output text.
  qorv_inference::schema::LMOutput empty;
  // Only the text changes and both citations stay in the block, so the count falls from three to
  // two: an empty text adds no item of its own.
  block["text"] = "";
  anthropic::process_block(block, empty, {});
  ASSERT_EQ(empty.outputs.size(), 2u);
  EXPECT_EQ(empty.citations()[0].metadata["output_text"], "");
  // Citations on another kind of block, or an empty list, add nothing.
  qorv_inference::schema::LMOutput none;
  // These are the same two citations that were recorded for the text block above, so the block's
  // type alone keeps them out.
  anthropic::process_citations({{"type", "tool_use"}, {"citations", block["citations"]}}, none);
  anthropic::process_citations({{"type", "text"}, {"text", "x"}, {"citations", Json::array()}},
                               none);
  anthropic::process_citations({{"type", "text"}, {"text", "x"}, {"citations", nullptr}}, none);
  EXPECT_TRUE(none.outputs.empty());
}

// Items named by a letter: T<x> text x, c<n> citation n, h thinking, t tool call.
qorv_inference::schema::LMOutputItem item(const std::string& code) {
  // The code must not be empty: substr(1) throws std::out_of_range on an empty string. A lone
  // letter is fine and leaves rest empty, so "h" is a thinking item without text.
  const std::string rest = code.substr(1);
  switch (code[0]) {
    case 'T':
      return {qorv_inference::schema::LMOutputType::TEXT, rest};
    case 'c':
      return {qorv_inference::schema::LMOutputType::CITATION,
              qorv_core::Chunk{.content = rest, .metadata = Json::object()}};
    case 'h':
      return {qorv_inference::schema::LMOutputType::THINKING,
              qorv_inference::schema::Thinking{
                  .id = "", .thinking = rest, .type = "thinking", .data = ""}};
    // Every letter not listed above ends here, and case matters: "t1" is a tool call with id 1,
    // while "TT1" is the text T1.
    default:
      return {qorv_inference::schema::LMOutputType::TOOL_CALL,
              qorv_inference::schema::ToolCall{.id = rest, .name = "f", .args = Json::object()}};
  }
}

std::vector<qorv_inference::schema::LMOutputItem> items(const std::vector<std::string>& codes) {
  std::vector<qorv_inference::schema::LMOutputItem> out;
  for (const auto& code : codes) out.push_back(item(code));
  return out;
}

TEST(AnthropicCitations, RegroupingJoinsTextRunsAndMovesTheirCitationsBehind) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::vector<std::string> after;
  };
  // One citation anywhere in the list switches joining on for all its text runs: TA and TB stay
  // apart when there is none, but become TAB when c1 follows only after a later text. A tool call
  // or a thinking item ends a run, and citations move no further than the end of their own run, so
  // in the worked example c1 passes T2 but stays ahead of t1.
  const std::vector<Case> cases = {
      {"no citation: untouched", {"TA", "TB", "h"}, {"TA", "TB", "h"}},
      {"the worked example",
       {"TT1", "c1", "TT2", "c2", "t1", "TT3"},
       {"TT1T2", "c1", "c2", "t1", "TT3"}},
      {"no separator", {"TA", "TB", "c1"}, {"TAB", "c1"}},
      {"a citation before its text", {"c1", "TA"}, {"TA", "c1"}},
      {"a thinking splits runs", {"TA", "h", "TB", "c1"}, {"TA", "h", "TB", "c1"}},
      {"citations before a tool call stay before it",
       {"c1", "c2", "t1", "TA"},
       {"c1", "c2", "t1", "TA"}},
      {"a run without citations is joined too",
       {"TA", "TB", "t1", "TC", "c1"},
       {"TAB", "t1", "TC", "c1"}},
      {"only citations", {"c1", "c2"}, {"c1", "c2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qorv_inference::schema::LMOutput output;
    output.outputs = items(c.before);
    // The returned reference must be the argument itself, so the list compared below was regrouped
    // in place.
    qorv_inference::schema::LMOutput& same = anthropic::postprocess_output(output);
    EXPECT_EQ(&same, &output);
    EXPECT_EQ(output.outputs, items(c.after));
  }
}

TEST(AnthropicCitations, EveryKindOfTheRecordedAnswersReachesTheOutput) {
  qorv_inference::schema::LMOutput output = anthropic::process_standard_output(
      qorv_testing::fixture_json("anthropic/citations_documents.json"), {});
  EXPECT_EQ(
      output.texts(),
      (std::vector<std::string>{"According to the report, revenue grew by 12% and costs fell."}));
  ASSERT_EQ(output.citations().size(), 3u);
  // Joining the texts leaves output_text alone: it still holds just the piece its citation was
  // attached to, here the tail of the joined sentence.
  EXPECT_EQ(output.citations()[1].metadata["output_text"], " and costs fell");
  EXPECT_EQ(output.citations()[2].metadata["type"], "content_block_location");

  output = anthropic::process_standard_output(
      qorv_testing::fixture_json("anthropic/web_search.json"), {});
  // The items are a text, the search result, the answer text and its citation. The two texts stay
  // separate despite the citation because the result between them splits the run.
  ASSERT_EQ(output.outputs.size(), 4u);
  EXPECT_EQ(output.outputs[0].type, "text");
  EXPECT_EQ(output.outputs[1].type, "code_exec_result");
  EXPECT_EQ(output.outputs[2].output,
            qorv_inference::schema::LMOutputData(std::string("It is sunny in Oslo today.")));
  const qorv_core::Chunk web = output.citations().at(0);
  // Tests for the key rather than for null, since a dropped field leaves no key while an absent
  // known field is kept as null.
  EXPECT_FALSE(web.metadata.contains("encrypted_index"));
  EXPECT_EQ(web.metadata["url"], "https://weather.example/oslo");
}

}  // namespace citations_test
