#include "qorv_inference/lm_invoker/openai/stream.hpp"

#include <gtest/gtest.h>

#include <set>

#include "qorv_clients/provider_error.hpp"
#include "qorv_inference/lm_invoker/openai/output.hpp"
#include "tests/testing/chunk_fixtures.hpp"

namespace stream_test {

using qorv_core::Json;
namespace openai = qorv_inference::lm_invoker::openai;

struct Emitted {
  std::string type;
  std::string id;
  Json value;
};

// Feeds the events and records what the assembler asks to emit.
std::vector<Emitted> feed_all(openai::StreamAssembler& assembler, const std::vector<Json>& events) {
  std::vector<Emitted> out;
  for (const Json& event : events) {
    openai::StreamStep step = assembler.feed(event);
    EXPECT_TRUE(step.mark_first_chunk);
    for (const auto& e : step.events) out.push_back({e.type, e.id.value_or(""), e.value});
  }
  return out;
}

Json ev(std::string type, std::string delta = "") {
  Json e = {{"type", std::move(type)}};
  if (!delta.empty()) e["delta"] = std::move(delta);
  return e;
}

TEST(OpenAIStream, BlocksGetStartContentAndEndEventsWithOneIdEach) {
  openai::StreamAssembler assembler;
  std::vector<Emitted> out = feed_all(
      assembler, {ev("response.created"), ev("response.reasoning_summary_part.added"),
                  ev("response.reasoning_summary_text.delta", "th"),
                  ev("response.reasoning_summary_text.delta", "ink"),
                  ev("response.reasoning_summary_part.done"), ev("response.content_part.added"),
                  ev("response.output_text.delta", "Hi"), ev("response.output_text.done")});
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[0].type, "thinking_start");
  EXPECT_EQ(out[1].type, "thinking");
  EXPECT_EQ(out[1].value, "th");
  EXPECT_EQ(out[3].type, "thinking_end");
  EXPECT_EQ(out[4].type, "response_start");
  EXPECT_EQ(out[5].value, "Hi");
  EXPECT_EQ(out[0].id.size(), 36u);
  EXPECT_EQ(out[0].id, out[3].id);
  EXPECT_EQ(out[4].id, out[6].id);
  EXPECT_NE(out[0].id, out[4].id);
  EXPECT_FALSE(assembler.finished());
}

// Reasoning and code-interpreter events interleave on the wire; each block keeps its own id.
TEST(OpenAIStream, InterleavedBlockKindsKeepTheirOwnIds) {
  openai::StreamAssembler assembler;
  std::vector<Emitted> out =
      feed_all(assembler, {ev("response.reasoning_summary_part.added"),
                           ev("response.code_interpreter_call.in_progress"),
                           ev("response.reasoning_summary_text.delta", "r"),
                           ev("response.code_interpreter_call_code.delta", "x=1"),
                           ev("response.reasoning_summary_part.done"),
                           ev("response.code_interpreter_call_code.done")});
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[1].type, "code_start");
  EXPECT_EQ(out[2].id, out[0].id);  // thinking content under the thinking block
  EXPECT_EQ(out[3].id, out[1].id);  // code content under the code block
  EXPECT_EQ(out[4].id, out[0].id);
  EXPECT_EQ(out[5].id, out[1].id);
  // Content before any start carries the empty id.
  openai::StreamAssembler fresh;
  EXPECT_EQ(feed_all(fresh, {ev("response.output_text.delta", "x")})[0].id, "");
}

Json part_added(const char* part_type) {
  return Json{{"type", "response.content_part.added"}, {"part", {{"type", part_type}}}};
}

// A refusal and reasoning text stream as blocks of their own, so a streamed caller sees what
// the standard call returns.
TEST(OpenAIStream, RefusalsAndReasoningTextStreamAsBlocks) {
  struct Case {
    const char* what;
    std::vector<Json> events;
    std::vector<std::string> types;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"refusal",
       {part_added("refusal"), ev("response.refusal.delta", "I can't "),
        ev("response.refusal.delta", "help."), ev("response.refusal.done")},
       {"response_start", "response", "response", "response_end"},
       "I can't help."},
      {"announced reasoning text",
       {part_added("reasoning_text"), ev("response.reasoning_text.delta", "Think"),
        ev("response.reasoning_text.done")},
       {"thinking_start", "thinking", "thinking_end"},
       "Think"},
      {"unannounced reasoning text, then an answer",
       {ev("response.reasoning_text.delta", "a"), ev("response.reasoning_text.delta", "b"),
        ev("response.reasoning_text.done"), part_added("output_text"),
        ev("response.output_text.delta", "c"), ev("response.output_text.done")},
       {"thinking_start", "thinking", "thinking", "thinking_end", "response_start", "response",
        "response_end"},
       "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    openai::StreamAssembler assembler;
    std::vector<Emitted> out = feed_all(assembler, c.events);
    std::vector<std::string> types;
    std::string text;
    for (const auto& e : out) {
      types.push_back(e.type);
      if (e.value.is_string()) text += e.value.get<std::string>();
    }
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(text, c.text);
    // Each block's events share one id.
    EXPECT_EQ(out.front().id.size(), 36u);
    EXPECT_EQ(out.front().id, out[c.types.size() > 4 ? 3 : out.size() - 1].id);
  }
}

TEST(OpenAIStream, FinishedItemsOfProviderToolsBecomeActivities) {
  openai::StreamAssembler assembler;
  Json web = {
      {"type", "response.output_item.done"},
      {"item",
       Json::parse(
           R"({"type":"web_search_call","id":"ws","action":{"type":"search","query":"oslo"}})")}};
  Json web_without_action = {{"type", "response.output_item.done"},
                             {"item", Json::parse(R"({"type":"web_search_call","id":"ws"})")}};
  Json list = {
      {"type", "response.output_item.done"},
      {"item",
       Json::parse(
           R"({"type":"mcp_list_tools","server_label":"docs","tools":[{"name":"search","description":"Find","input_schema":{}}]})")}};
  Json call = {
      {"type", "response.output_item.done"},
      {"item",
       Json::parse(R"({"type":"mcp_call","server_label":"docs","name":"search","arguments":""})")}};
  Json message = {{"type", "response.output_item.done"},
                  {"item", Json::parse(R"({"type":"message","content":[]})")}};
  std::vector<Emitted> out = feed_all(assembler, {web, web_without_action, list, call, message});
  ASSERT_EQ(out.size(), 3u);
  for (const auto& e : out) EXPECT_EQ(e.type, "activity");
  EXPECT_EQ(out[0].value, Json({{"type", "search"}, {"query", "oslo"}}));
  EXPECT_EQ(
      out[1].value,
      Json::parse(
          R"({"type":"mcp_list_tools","server_name":"docs","tools":[{"name":"search","description":"Find"}]})"));
  EXPECT_EQ(
      out[2].value,
      Json::parse(R"({"type":"mcp_call","server_name":"docs","tool_name":"search","args":{}})"));
}

TEST(OpenAIStream, TerminalEventsCarryTheFinalResponse) {
  for (const char* terminal : {"response.completed", "response.incomplete"}) {
    openai::StreamAssembler assembler;
    Json event = {{"type", terminal}, {"response", {{"id", "resp_1"}, {"output", Json::array()}}}};
    openai::StreamStep step = assembler.feed(event);
    ASSERT_TRUE(step.final_response.has_value());
    EXPECT_EQ((*step.final_response)["id"], "resp_1");
    EXPECT_TRUE(assembler.finished());
    EXPECT_NO_THROW(assembler.finish());
  }
}

TEST(OpenAIStream, EmbeddedErrorsAndCutStreamsRaise) {
  openai::StreamAssembler assembler;
  try {
    assembler.feed(Json::parse(R"({"type":"error","code":"429","message":"Too many"})"));
    ADD_FAILURE();
  } catch (const qorv_inference::utils::EmbeddedProviderError& e) {
    EXPECT_EQ(std::string(e.what()), "Too many");
    EXPECT_EQ(e.status_code(), 429);
  }
  try {
    assembler.feed(Json::parse(
        R"({"type":"response.failed","response":{"status":"failed","error":{"code":"server_error","message":"boom"}}})"));
    ADD_FAILURE();
  } catch (const qorv_inference::utils::EmbeddedProviderError& e) {
    EXPECT_EQ(std::string(e.what()), "boom");
    EXPECT_EQ(e.code(), "server_error");
  }
  try {
    assembler.feed(Json::parse(R"({"type":"response.failed","response":{"status":"failed"}})"));
    ADD_FAILURE();
  } catch (const qorv_inference::utils::EmbeddedProviderError& e) {
    EXPECT_EQ(std::string(e.what()), "The model provider reported an error in the response.");
  }
  // A stream that ends before its terminal event holds no complete answer.
  openai::StreamAssembler cut;
  feed_all(cut, {ev("response.created"), ev("response.output_text.delta", "par")});
  try {
    cut.finish();
    ADD_FAILURE();
  } catch (const qorv_clients::ProviderError& e) {
    EXPECT_EQ(e.type_name(), "openai.APIConnectionError");
  }
}

// Attachments decoded from a response get a generated file name each time.
Json without_generated_names(Json value) {
  if (value.is_object()) {
    if (value.contains("mime_type")) value.erase("filename");
    for (auto& [k, v] : value.items()) v = without_generated_names(v);
  } else if (value.is_array()) {
    for (auto& v : value) v = without_generated_names(v);
  }
  return value;
}

// The official client's stream helper on the same transcripts
// (tests/tools/gen_openai_client_golden.mjs): the blocks carry the deltas it reports, in its
// order, and the final response maps to the same output.
TEST(OpenAIStream, AgreesWithTheOfficialClientsStreamHelper) {
  const Json golden = qorv_testing::fixture_json("openai/client_golden.json")["responses"];
  ASSERT_FALSE(golden.empty());
  const std::set<std::string> streamed_kinds = {
      "response.output_text.delta", "response.refusal.delta",
      "response.reasoning_summary_text.delta", "response.reasoning_text.delta",
      "response.code_interpreter_call_code.delta"};
  const openai::OutputSettings settings{.has_tools = true, .thinking_enabled = true};
  for (const auto& [name, expected] : golden.items()) {
    SCOPED_TRACE(name);
    openai::StreamAssembler assembler;
    std::vector<std::string> contents;
    qorv_inference::schema::LMOutput streamed;
    for (const std::string& line : qorv_testing::fixture_chunks("openai/" + name + ".chunks.txt")) {
      openai::StreamStep step = assembler.feed(Json::parse(line));
      for (const auto& e : step.events) {
        if (e.value.is_string() && !e.type.ends_with("_start") && !e.type.ends_with("_end")) {
          contents.push_back(e.value.get<std::string>());
        }
      }
      if (step.final_response) {
        for (const Json& item : (*step.final_response)["output"]) {
          openai::process_item(item, streamed, settings);
        }
      }
    }
    std::vector<std::string> client;
    for (const Json& delta : expected["deltas"]) {
      if (streamed_kinds.count(delta[0].get<std::string>())) client.push_back(delta[1]);
    }
    EXPECT_EQ(contents, client);
    qorv_inference::schema::LMOutput standard;
    for (const Json& item : expected["output"]) openai::process_item(item, standard, settings);
    EXPECT_EQ(without_generated_names(Json(streamed.outputs)),
              without_generated_names(Json(standard.outputs)));
  }
}

}  // namespace stream_test
