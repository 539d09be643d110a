/*
 * Checks that text with think tags is separated into text and thinking, both in finished outputs
 * and in streams cut at arbitrary places. The helpers reduce both to the same "text:..." and
 * "thinking:..." strings, so a stream can be compared directly with the finished result for the
 * same text. A streaming transformer remembers whether it is inside a tag, the id of the open
 * block and any characters that might begin a tag. For that reason most tests use a fresh instance
 * for each stream and close it with an end event.
 */
#include "qorv_inference/output_transformer/think_tag_output_transformer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "qorv_inference/schema/events.hpp"
#include "tests/qorv_inference/output_transformer/transformer_testing.hpp"

namespace qorv_inference::output_transformer {
namespace {

using namespace transformer_test;
using schema::ResponseEvent;
using schema::ThinkingEvent;

// "text:abc" / "thinking:abc" per finished item.
std::vector<std::string> items_of(const LMOutput& output) {
  // The prefix is the item's own type, while the text comes from whichever payload is held, so a
  // mismatch between the two would show in the result.
  std::vector<std::string> out;
  for (const auto& item : output.outputs) {
    if (const auto* t = std::get_if<std::string>(&item.output)) {
      out.push_back(item.type + ":" + *t);
    } else if (const auto* th = std::get_if<schema::Thinking>(&item.output)) {
      out.push_back(item.type + ":" + th->thinking);
    } else {
      // Other payloads are reduced to their type name, which is enough to see that the item is
      // still there and in its place.
      out.push_back(item.type);
    }
  }
  return out;
}

// Makes one text item per string. transform returns a reference to the local output, and the
// result is copied into strings before that output goes away.
std::vector<std::string> finished(const std::vector<std::string>& texts) {
  ThinkTagOutputTransformer t;
  LMOutput output;
  for (const auto& text : texts) output.outputs.push_back(text_item(text));
  return items_of(t.transform(output));
}

// Runs a provider stream (start, the chunks, end) through a fresh transformer.
std::vector<Event> stream(const std::vector<std::string>& chunks, bool with_end = true) {
  ThinkTagOutputTransformer t;
  std::vector<Event> out;
  auto feed = [&](const Event& e) {
    // One input event may give none, one or several results; they are appended in the order
    // produced.
    for (auto& produced : t.transform_event(e)) out.push_back(produced);
  };
  feed(ResponseEvent::start("provider"));
  for (const auto& c : chunks) feed(ResponseEvent::content("provider", c));
  if (with_end) feed(ResponseEvent::end("provider"));
  return out;
}

// The blocks a caller assembles from the events: "text:..." or "thinking:..." per block,
// checking that every block opens, carries one id and closes.
std::vector<std::string> blocks_of(const std::vector<Event>& events) {
  // Works as a small state machine: a start event opens a block, content is added to it, and an
  // end event stores it. open_id is empty exactly while no block is open.
  std::vector<std::string> out;
  std::optional<std::string> open_id;
  std::string kind, body;
  for (const auto& e : events) {
    // Sorts events by the prefix of their type; whatever does not begin with "response" is treated
    // as thinking.
    const bool response = e.type.rfind("response", 0) == 0;
    const std::string base = response ? "text" : "thinking";
    if (e.type == "response_start" || e.type == "thinking_start") {
      EXPECT_FALSE(open_id) << "a block opened inside another";
      open_id = e.id;
      kind = base;
      body.clear();
    } else if (e.type == "response_end" || e.type == "thinking_end") {
      // With no block open, open_id is empty, so an end event that carries an id fails here too.
      EXPECT_EQ(e.id, open_id);
      EXPECT_EQ(kind, base);
      out.push_back(kind + ":" + body);
      open_id.reset();
    } else {
      EXPECT_EQ(e.id, open_id);
      EXPECT_EQ(kind, base);
      // Joining the pieces hides how the text was chunked: "a" and then "b" gives the same block
      // as "ab".
      body += e.value.get<std::string>();
    }
  }
  EXPECT_FALSE(open_id) << "a block was left open";
  return out;
}

TEST(ThinkTagOutputTransformer, SplitsFinishedTextItems) {
  using V = std::vector<std::string>;
  // An unmatched closing tag stays text, an unclosed opening tag runs to the end of its item, and
  // a second opening tag inside thinking is ordinary content. Each finished item is read on its
  // own: after "<think>a" the next item starts as text again, so its "</think>" is kept literally.
  const std::vector<std::pair<V, V>> cases = {
      {{"Hi <think>a b</think> c"}, {"text:Hi ", "thinking:a b", "text: c"}},
      {{"abc"}, {"text:abc"}},
      {{""}, {}},
      {{"<think></think>"}, {}},
      {{"</think>abc"}, {"text:</think>abc"}},
      {{"<think>abc"}, {"thinking:abc"}},
      {{"a<think>b<think>c</think>d"}, {"text:a", "thinking:b<think>c", "text:d"}},
      {{"<think>a", "b</think>c"}, {"thinking:a", "text:b</think>c"}},
      {{"<THINK>x</THINK>"}, {"text:<THINK>x</THINK>"}},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(finished(input), expected) << input[0];

  ThinkTagOutputTransformer t;
  LMOutput output;
  output.add_tool_call(schema::ToolCall{.id = "c1", .name = "f"});
  output.add_structured(qorv_core::Json{{"a", 1}});
  t.transform(output);
  // Items that are not text come through unchanged in kind and order.
  EXPECT_EQ(items_of(output), (std::vector<std::string>{"tool_call", "structured"}));
}

TEST(ThinkTagOutputTransformer, StreamWorkedExample) {
  // The tag opens in the first chunk and closes in the second. "a" and "b" go out as separate
  // events of one block, and the provider's own start event produces nothing by itself.
  const auto events = stream({"Hi <think>a", "b</think> c"});
  EXPECT_EQ(shapes(events),
            (std::vector<std::string>{
                "response_start:", "response:Hi ", "response_end:", "thinking_start:", "thinking:a",
                "thinking:b", "thinking_end:", "response_start:", "response: c", "response_end:"}));
  EXPECT_EQ(blocks_of(events), (std::vector<std::string>{"text:Hi ", "thinking:ab", "text: c"}));
  // Three blocks, three distinct canonical version-4 ids, none of them the provider's.
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> ids;
  for (const auto& e : events) {
    // Must stop the test on an event without an id, because the next line dereferences it.
    ASSERT_TRUE(e.id);
    EXPECT_TRUE(std::regex_match(*e.id, uuid4)) << *e.id;
    ids.insert(*e.id);
  }
  // Ten events share three ids, one for each block.
  EXPECT_EQ(ids.size(), 3u);
}

TEST(ThinkTagOutputTransformer, StreamEdgeCases) {
  // A stream announces the block as soon as the tag opens, so empty thinking still gives a start
  // and an end, whereas the finished form of the same text gives no item at all.
  EXPECT_EQ(shapes(stream({"<think></think>"})),
            (std::vector<std::string>{"thinking_start:", "thinking_end:"}));
  EXPECT_EQ(shapes(stream({"</think>"})),
            (std::vector<std::string>{"response_start:", "response:</think>", "response_end:"}));
  // A response block opens with its first text, not with the provider's start event, so a stream
  // without text stays silent.
  EXPECT_TRUE(stream({""}).empty());
  EXPECT_TRUE(stream({}).empty());

  ThinkTagOutputTransformer t;
  // An end event with no block open is accepted and gives nothing, also when repeated.
  EXPECT_TRUE(t.transform_event(ResponseEvent::end("p")).empty());
  EXPECT_TRUE(t.transform_event(ResponseEvent::end("p")).empty());
  (void)t.transform_event(ResponseEvent::content("p", "<think>x"));
  const std::string open = t.thinking_id;
  // A provider's own thinking event passes untouched and changes nothing.
  const auto passed = t.transform_event(ThinkingEvent::content("prov", "native"));
  ASSERT_EQ(passed.size(), 1u);
  // The provider's id survives, unlike the ids of response events, which are replaced by the
  // transformer's own.
  EXPECT_EQ(passed[0].id, "prov");
  EXPECT_EQ(t.thinking_id, open);
  EXPECT_TRUE(t.thinking);
  // A provider's start event in the middle of thinking gives no output.
  EXPECT_TRUE(t.transform_event(ResponseEvent::start("p")).empty());

  // Text after a closing tag opens a new response block; the old one is not reopened.
  const auto events = stream({"a<think>b</think>c"});
  std::vector<std::string> starts;
  for (const auto& e : events)
    if (e.type == "response_start") starts.push_back(*e.id);
  // One start for "a" and one for "c". The test stops on any other count because both entries are
  // read next.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[0], starts[1]);
}

TEST(ThinkTagOutputTransformer, TagsSplitAcrossChunksAreStillFound) {
  // Every way of cutting the text into two or three chunks streams the same blocks as the
  // finished item gives.
  for (const std::string& text :
       {std::string("Hi <think>ab</think> c"), std::string("<think>x</think>"),
        std::string("a<b<thi</thin"), std::string("x <thinker> y <think>z</think"),
        std::string("<<think>>")}) {
    // The uncut text through the finished path is the reference. Empty tag pairs are not among the
    // texts, since there the two paths differ by design. For "<<think>>" the result is the text
    // "<" and then the thinking ">".
    const auto expected = finished({text});
    // Both bounds include the text's size, so empty chunks occur at either end and in the middle.
    // A text of 9 characters gives 55 different cuts.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      for (std::size_t j = i; j <= text.size(); ++j) {
        const auto events = stream({text.substr(0, i), text.substr(i, j - i), text.substr(j)});
        ASSERT_EQ(blocks_of(events), expected) << text << " cut at " << i << "," << j;
      }
    }
  }
  // What is held back comes out once the next chunk shows it is not a tag.
  ThinkTagOutputTransformer t;
  // "a " can go out at once, but "<thi" could still grow into a tag and is kept back.
  EXPECT_EQ(shapes(t.transform_event(ResponseEvent::content("p", "a <thi"))),
            (std::vector<std::string>{"response_start:", "response:a "}));
  // With "s" the held characters can no longer become a tag, so they leave together with it as a
  // single event.
  EXPECT_EQ(shapes(t.transform_event(ResponseEvent::content("p", "s"))),
            (std::vector<std::string>{"response:<this"}));
  EXPECT_EQ(shapes(t.transform_event(ResponseEvent::content("p", "<"))),
            std::vector<std::string>{});
  // No further chunk can complete the tag, so the end event releases the held "<" before it closes
  // the block.
  EXPECT_EQ(shapes(t.transform_event(ResponseEvent::end("p"))),
            (std::vector<std::string>{"response:<", "response_end:"}));
}

TEST(ThinkTagOutputTransformer, FreshStateFromEachInstance) {
  ThinkTagOutputTransformer a;
  (void)a.transform_event(ResponseEvent::content("p", "<think>x"));
  ThinkTagOutputTransformer b;
  EXPECT_FALSE(b.thinking);
  // The ids stay empty until a block of that kind opens, so a new instance has neither.
  EXPECT_TRUE(b.response_id.empty() && b.thinking_id.empty());
  EXPECT_TRUE(a.thinking);
}

}  // namespace
}  // namespace qorv_inference::output_transformer
