/*
 * Checks how StreamAssembler turns streamed JSON chunks into events and one final output. Each
 * test builds its chunks with text_chunk, call_chunk or inline JSON and passes them to feed_all.
 * That helper feeds them in order, calls finish once, and returns the events together with the
 * output. The tests then compare event order, block ids and the assembled output under different
 * OutputSettings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_inference/lm_invoker/xai/stream.hpp"

namespace {

using qorv_core::Json;
using qorv_inference::lm_invoker::StreamStep;
using qorv_inference::lm_invoker::xai::OutputSettings;
using qorv_inference::lm_invoker::xai::StreamAssembler;

struct Fed {
  std::vector<qorv_core::Event> events;
  qorv_inference::schema::LMOutput output;
};

// Events from feed come first and those from finish are appended after them, so the list has the
// order a consumer would see. The closing event of a block that is still open can arrive only with
// finish.
Fed feed_all(std::vector<Json> chunks, OutputSettings settings) {
  StreamAssembler assembler(std::move(settings));
  Fed fed;
  for (auto& chunk : chunks) {
    StreamStep step;
    assembler.feed(chunk, step);
    // Expected for each chunk, not just the first one fed.
    EXPECT_TRUE(step.mark_first_chunk);
    for (auto& e : step.events) fed.events.push_back(std::move(e));
  }
  auto end = assembler.finish();
  for (auto& e : end.events) fed.events.push_back(std::move(e));
  fed.output = std::move(end.output);
  return fed;
}

Json text_chunk(const std::string& text) {
  return Json{{"outputs", Json::array({Json{{"delta", {{"content", text}}}}})}};
}

Json call_chunk(const std::string& id, const std::string& name, const std::string& args) {
  Json call = {{"id", id}, {"function", {{"name", name}, {"arguments", args}}}};
  return Json{{"outputs", Json::array({Json{{"delta", {{"tool_calls", Json::array({call})}}}}})}};
}

// The same answer split into one chunk per byte (inside UTF-8 sequences and JSON tokens too)
// gives the same output as in three pieces.
TEST(XAIStreamAssemblerTest, SplittingTheDeltasAnywhereChangesNothing) {
  const std::string text = "Grüße aus Zürich — 42.";
  const std::string args = R"({"city": "Zürich", "n": [1, 2]})";
  OutputSettings settings;
  settings.has_tools = true;
  settings.tool_names = {"get_weather"};

  // The first five characters take 7 bytes, since ü and ß are two bytes each, so this cut falls
  // between characters. The per-byte split below does cut inside them.
  std::vector<Json> coarse = {text_chunk(text.substr(0, 7)), text_chunk(text.substr(7)),
                              call_chunk("call_1", "get_weather", args)};
  std::vector<Json> fine;
  for (char c : text) fine.push_back(text_chunk(std::string(1, c)));
  // The id and name repeat in each piece while the arguments arrive one byte at a time. The pieces
  // must still join into a single call.
  for (char c : args) fine.push_back(call_chunk("call_1", "get_weather", std::string(1, c)));

  const Fed a = feed_all(coarse, settings);
  const Fed b = feed_all(fine, settings);
  EXPECT_EQ(Json(a.output), Json(b.output));
  ASSERT_EQ(b.output.texts(), std::vector<std::string>{text});
  ASSERT_EQ(b.output.tool_calls().size(), 1u);
  EXPECT_EQ(b.output.tool_calls()[0].args, Json::parse(args));
  // Start, one content event per non-empty piece, end.
  EXPECT_EQ(b.events.size(), text.size() + 2);
}

TEST(XAIStreamAssemblerTest, AServerSideCallClosesTheOpenTextBlock) {
  OutputSettings settings;
  settings.has_tools = true;
  settings.tool_names = {"mine"};
  // "web_search" is not in tool_names, so it ends the text block yet leaves no tool call in the
  // output. The empty last chunk must add no event.
  const Fed fed = feed_all({text_chunk("Searching"), call_chunk("ws_1", "web_search", "{}"),
                            text_chunk("Found it"), text_chunk("")},
                           settings);
  std::vector<std::string> types;
  std::vector<std::string> ids;
  for (const auto& e : fed.events) {
    types.push_back(e.type);
    ids.push_back(e.id.value_or(""));
  }
  EXPECT_EQ(types, (std::vector<std::string>{"response_start", "response", "response_end",
                                             "response_start", "response", "response_end"}));
  EXPECT_NE(ids[0], ids[3]);  // a new block, a new id
  EXPECT_EQ(fed.output.texts(), (std::vector<std::string>{"Searching", "Found it"}));
  EXPECT_TRUE(fed.output.tool_calls().empty());
}

TEST(XAIStreamAssemblerTest, ReasoningIsDroppedUnlessThinkingIsEnabled) {
  std::vector<Json> chunks = {
      Json{{"outputs",
            Json::array({Json{{"delta", {{"reasoning_content", "Hm."}, {"content", "Yes"}}}}})}}};
  OutputSettings off;
  Fed fed = feed_all(chunks, off);
  EXPECT_TRUE(fed.output.thinkings().empty());
  // Start, one content event for "Yes", and end; the dropped reasoning adds none.
  EXPECT_EQ(fed.events.size(), 3u);
  OutputSettings on;
  on.thinking_enabled = true;
  fed = feed_all(chunks, on);
  // The thinking item comes first and the text second. In the events, the thinking block ends at
  // index 2, before the response starts at index 3.
  ASSERT_EQ(fed.output.outputs.size(), 2u);
  EXPECT_EQ(fed.output.outputs[0].type, "thinking");
  EXPECT_EQ(fed.events.at(0).type, "thinking_start");
  EXPECT_EQ(fed.events.at(2).type, "thinking_end");
  EXPECT_EQ(fed.events.at(3).type, "response_start");
}

}  // namespace
