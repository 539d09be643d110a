/*
 * Feeds StreamAssembler with recorded and hand-built Anthropic stream events and checks both what
 * it emits on the way and what it returns at the end. A stream runs from message_start through the
 * start, deltas and stop of each block, matched by index, to message_delta and message_stop;
 * finish() gives an LMOutput only after that. The central rule is that a streamed answer gives the
 * same output as the same answer received whole, so recorded streams are compared with
 * process_standard_output. Broken, cut or failed streams surface as ProviderError, whose type name
 * tells the cases apart.
 */
#include "qorv_inference/lm_invoker/anthropic/stream.hpp"

#include <gtest/gtest.h>

#include <set>

#include "qorv_clients/provider_error.hpp"
#include "qorv_inference/lm_invoker/anthropic/output.hpp"
#include "tests/testing/chunk_fixtures.hpp"

namespace stream_test {

using qorv_core::Json;
namespace anthropic = qorv_inference::lm_invoker::anthropic;

// A flat copy of one emitted event, for easy comparison. A missing id and a value that is not a
// string both become an empty string here, so tests cannot tell those apart from truly empty ones.
struct Emitted {
  std::string type;
  std::string id;
  std::string value;
};

// Each chunk of the fixture is one event in JSON. A chunk that does not parse throws and fails the
// test that asked for it.
std::vector<Json> events_of(const std::string& name) {
  std::vector<Json> events;
  for (const auto& line : qorv_testing::fixture_chunks("anthropic/" + name + ".chunks.txt")) {
    events.push_back(Json::parse(line));
  }
  return events;
}

// `reused`: one step for every event, as the invoker feeds them; its earlier events must not
// linger into the next.
std::vector<Emitted> feed_all(anthropic::StreamAssembler& assembler,
                              const std::vector<Json>& events, bool reused = false) {
  std::vector<Emitted> out;
  // Lives outside the loop so that it still holds the previous step when feed is called again. If
  // feed did not clear it, old events would be copied into the result twice and the count would be
  // too high.
  anthropic::StreamStep kept;
  for (const Json& event : events) {
    // Declared before the branch because the reference taken below must stay valid to the end of
    // this pass.
    anthropic::StreamStep fresh;
    if (reused) {
      assembler.feed(event, kept);
    } else {
      fresh = assembler.feed(event);
    }
    const anthropic::StreamStep& step = reused ? kept : fresh;
    // Holds for each event fed through this helper, including a ping or an unknown type that emits
    // nothing.
    EXPECT_TRUE(step.mark_first_chunk);
    for (const auto& e : step.events) {
      out.push_back(
          {e.type, e.id.value_or(""), e.value.is_string() ? e.value.get<std::string>() : ""});
    }
  }
  return out;
}

anthropic::OutputSettings settings_for(const std::string& name) {
  anthropic::OutputSettings settings;
  // Only the fixture of this name was made with a response schema. The assembler and
  // process_standard_output must get the same settings, or one side would give a structured item
  // and the other a tool call.
  if (name == "structured") {
    settings.structured = [](const Json& input) {
      return qorv_inference::schema::StructuredOutput(input);
    };
  }
  return settings;
}

// Key order aside: the provider's client moves a streamed tool input behind the other keys.
nlohmann::json unordered(const Json& value) {
  // Json keeps keys in insertion order, and that order counts when two values are compared.
  // Dumping and parsing into nlohmann::json sorts the keys; the order within arrays still matters.
  return nlohmann::json::parse(value.dump());
}

// Every recorded stream: the accumulated message is the one the provider's own client builds
// from it and the recorded whole answer, and the output is the standard output of that answer.
TEST(AnthropicStream, EveryTranscriptGivesTheStandardOutputOfItsMessage) {
  const Json golden = qorv_testing::fixture_json("anthropic/stream_golden.json");
  // Keeps the test from passing with an empty or badly shortened golden file, where the loop below
  // would check little or nothing.
  ASSERT_GE(golden.size(), 10u);
  for (auto it = golden.begin(); it != golden.end(); ++it) {
    const std::string name = it.key();
    SCOPED_TRACE(name);
    const Json whole = qorv_testing::fixture_json("anthropic/" + name + ".json");
    // Compares the two recordings with each other first, so a stale fixture shows up as such and
    // not as a fault of the assembler.
    EXPECT_EQ(unordered(whole), unordered(it.value())) << "fixture and client disagree";
    anthropic::StreamAssembler assembler(settings_for(name));
    const std::vector<Emitted> emitted = feed_all(assembler, events_of(name));
    EXPECT_TRUE(assembler.finished());
    // The rebuilt message is checked apart from the output, since an output could match while a
    // field that the mapping ignores was lost.
    EXPECT_EQ(unordered(assembler.message()), unordered(it.value()));
    qorv_inference::schema::LMOutput streamed = assembler.finish();
    qorv_inference::schema::LMOutput standard =
        anthropic::process_standard_output(whole, settings_for(name));
    EXPECT_EQ(streamed, standard) << streamed << "\n" << standard;

    // The same stream again through the other overload of feed, with one step object reused. Types
    // and values must agree with the first run; ids are left out of the comparison.
    anthropic::StreamAssembler again(settings_for(name));
    const std::vector<Emitted> emitted_again = feed_all(again, events_of(name), /*reused=*/true);
    // Equal sizes are required before the loop, which indexes both lists with the same i.
    ASSERT_EQ(emitted_again.size(), emitted.size());
    for (std::size_t i = 0; i < emitted.size(); ++i) {
      EXPECT_EQ(emitted_again[i].type, emitted[i].type) << i;
      EXPECT_EQ(emitted_again[i].value, emitted[i].value) << i;
    }
    EXPECT_EQ(again.finish(), standard);
  }
}

// This and the next two helpers build the three events in the life of a block. The index ties
// deltas and the stop to their start, as blocks may overlap.
Json start(int index, Json block) {
  return {{"type", "content_block_start"}, {"index", index}, {"content_block", std::move(block)}};
}
Json delta(int index, Json d) {
  return {{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(d)}};
}
Json stop(int index) {
  return {{"type", "content_block_stop"}, {"index", index}};
}
// The input count comes only from this event; the output count of 1 is an early figure that
// message_delta replaces.
const Json MESSAGE_START = {{"type", "message_start"},
                            {"message",
                             {{"id", "m"},
                              {"type", "message"},
                              {"role", "assistant"},
                              {"content", Json::array()},
                              {"stop_reason", nullptr},
                              {"usage", {{"input_tokens", 3}, {"output_tokens", 1}}}}}};
// Its output_tokens is a running total: after the 1 of message_start, the final count is 9 and not
// 10.
const Json MESSAGE_DELTA = {{"type", "message_delta"},
                            {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                            {"usage", {{"output_tokens", 9}}}};
const Json MESSAGE_STOP = {{"type", "message_stop"}};

TEST(AnthropicStream, OneTextBlockInTwoFragments) {
  anthropic::StreamAssembler assembler;
  std::vector<Emitted> out =
      feed_all(assembler, {MESSAGE_START,
                           {{"type", "ping"}},
                           start(0, {{"type", "text"}, {"text", ""}}),
                           delta(0, {{"type", "text_delta"}, {"text", "Hel"}}),
                           delta(0, {{"type", "text_delta"}, {"text", "lo"}}),
                           stop(0),
                           MESSAGE_DELTA,
                           MESSAGE_STOP});
  // Eight events go in and four come out: start, two fragments and end. The ping and the three
  // message events emit nothing.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].type, "response_start");
  EXPECT_EQ(out[1].type, "response");
  EXPECT_EQ(out[1].value, "Hel");
  EXPECT_EQ(out[2].value, "lo");
  EXPECT_EQ(out[3].type, "response_end");
  // 36 characters is the length of a UUID in its usual text form; the next line checks that all
  // events of the block share it.
  EXPECT_EQ(out[0].id.size(), 36u);
  for (const auto& e : out) EXPECT_EQ(e.id, out[0].id);
  qorv_inference::schema::LMOutput output = assembler.finish();
  EXPECT_EQ(output.texts(), (std::vector<std::string>{"Hello"}));
  EXPECT_EQ(output.token_usage->output_tokens, 9);
  EXPECT_EQ(output.finish_details, (Json{{"stop_reason", "end_turn"}}));
}

// What the caller sees of each kind of block: the event types in order, "=" marking content.
TEST(AnthropicStream, EachBlockKindEmitsItsEvents) {
  // The block is wrapped in a start, its deltas and a stop, all at index 0; types lists what must
  // come out, in order.
  struct Case {
    const char* name;
    Json block;
    std::vector<Json> deltas;
    std::vector<std::string> types;
  };
  // The kinds differ in how they open and close. Thinking and server tools get an end event even
  // if nothing came between, but text gets one only if it is not empty: a citation adds no text,
  // so that row stops at response_start. A plain tool_use has code events without a start or end
  // around them.
  const std::vector<Case> cases = {
      {"thinking: the signature emits nothing",
       {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}},
       {{{"type", "thinking_delta"}, {"thinking", "a"}},
        {{"type", "signature_delta"}, {"signature", "s"}}},
       {"thinking_start", "thinking", "thinking_end"}},
      {"redacted thinking: nothing", {{"type", "redacted_thinking"}, {"data", "d"}}, {}, {}},
      {"empty thinking still ends",
       {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}},
       {},
       {"thinking_start", "thinking_end"}},
      {"a server tool use without input still ends",
       {{"type", "server_tool_use"},
        {"id", "s"},
        {"name", "code_execution"},
        {"input", Json::object()}},
       {},
       {"code_start", "code_end"}},
      {"tool use: code content only",
       {{"type", "tool_use"}, {"id", "t"}, {"name", "f"}, {"input", Json::object()}},
       {{{"type", "input_json_delta"}, {"partial_json", "{\"a\":"}},
        {{"type", "input_json_delta"}, {"partial_json", "1}"}}},
       {"code", "code"}},
      {"server tool use: code start, content, end",
       {{"type", "server_tool_use"},
        {"id", "s"},
        {"name", "web_search"},
        {"input", Json::object()}},
       {{{"type", "input_json_delta"}, {"partial_json", "{\"query\":\"q\"}"}}},
       {"code_start", "code", "code_end"}},
      {"text that ends empty: no end",
       {{"type", "text"}, {"text", ""}},
       {{{"type", "citations_delta"},
         {"citation", {{"type", "char_location"}, {"cited_text", "c"}}}}},
       {"response_start"}},
      {"a tool result: nothing",
       {{"type", "bash_code_execution_tool_result"},
        {"tool_use_id", "x"},
        {"content", Json::object()}},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    anthropic::StreamAssembler assembler;
    // No message_stop is needed, because events are emitted as each block goes along and finish()
    // is not called here.
    std::vector<Json> events = {MESSAGE_START, start(0, c.block)};
    for (const Json& d : c.deltas) events.push_back(delta(0, d));
    events.push_back(stop(0));
    std::vector<std::string> types;
    for (const Emitted& e : feed_all(assembler, events)) types.push_back(e.type);
    EXPECT_EQ(types, c.types);
  }
}

TEST(AnthropicStream, FragmentsAreForwardedAsReceivedAndBlocksGetTheirOwnIds) {
  anthropic::StreamAssembler assembler;
  std::vector<Emitted> out = feed_all(assembler, events_of("parallel_tool_use"));
  std::vector<std::string> fragments;
  // A set, so the many fragments of one call count as a single id.
  std::set<std::string> code_ids;
  for (const auto& e : out) {
    if (e.type == "code") {
      fragments.push_back(e.value);
      code_ids.insert(e.id);
    }
  }
  // The two calls' JSON text exactly as streamed, one event per fragment, under two ids.
  EXPECT_EQ(fragments.front(), "");
  // Fragments are passed on without being joined or parsed. The first is empty and is still sent,
  // and this one is not valid JSON by itself.
  EXPECT_EQ(fragments[1], "{\"city\": ");
  EXPECT_EQ(code_ids.size(), 2u);
  // The first event belongs to another block, so its id must not turn up among those of the calls.
  EXPECT_EQ(code_ids.count(out.front().id), 0u);
  qorv_inference::schema::LMOutput output = assembler.finish();
  ASSERT_EQ(output.tool_calls().size(), 2u);
  // The fragments are joined and parsed for the final output, so here the arguments are real
  // values, with the list and the non-ASCII letters intact.
  EXPECT_EQ(output.tool_calls()[1].args,
            (Json{{"city", "São Paulo"}, {"unit", "celsius"}, {"days", {1, 2}}}));

  // Thinking then text: two ids; every delta carries the id of the latest start.
  anthropic::StreamAssembler second;
  out = feed_all(second, events_of("thinking"));
  ASSERT_EQ(out.front().type, "thinking_start");
  ASSERT_EQ(out.back().type, "response_end");
  EXPECT_NE(out.front().id, out.back().id);
  for (const auto& e : out) {
    // rfind with position 0 tests for a prefix, so thinking_start, thinking and thinking_end are
    // all held to the first id and the response events to the last.
    EXPECT_EQ(e.id, e.type.rfind("thinking", 0) == 0 ? out.front().id : out.back().id) << e.type;
  }
}

// A stream that ends early holds no whole answer, whatever it streamed before.
TEST(AnthropicStream, AStreamCutBeforeMessageStopIsAConnectionError) {
  const std::vector<Json> all = events_of("thinking");
  // Cuts at nothing at all, after message_start, inside the content and just before the last
  // event. The last cut matters most: all the content is there, yet without message_stop it does
  // not count as complete.
  for (std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{5}, all.size() - 1}) {
    SCOPED_TRACE(keep);
    anthropic::StreamAssembler assembler;
    feed_all(assembler, std::vector<Json>(all.begin(), all.begin() + static_cast<long>(keep)));
    EXPECT_FALSE(assembler.finished());
    // A try block instead of EXPECT_THROW, because the type name has to be read from the
    // exception. ADD_FAILURE catches the case where nothing is thrown.
    try {
      assembler.finish();
      ADD_FAILURE() << "a cut stream gave an output";
    } catch (const qorv_clients::ProviderError& e) {
      EXPECT_EQ(e.type_name(), "anthropic.APIConnectionError");
    }
  }
}

TEST(AnthropicStream, AnErrorEventRaisesTheProvidersError) {
  struct Case {
    const char* type;
    const char* class_name;
  };
  // Two error types share InternalServerError, and a type that is not known falls back to the
  // general APIError instead of being ignored.
  const std::vector<Case> cases = {
      {"overloaded_error", "anthropic.InternalServerError"},
      {"api_error", "anthropic.InternalServerError"},
      {"rate_limit_error", "anthropic.RateLimitError"},
      {"invalid_request_error", "anthropic.BadRequestError"},
      {"something_new", "anthropic.APIError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    anthropic::StreamAssembler assembler;
    // A block is already open when the error comes, as when the provider fails in the middle of an
    // answer.
    feed_all(assembler, {MESSAGE_START, start(0, {{"type", "text"}, {"text", ""}})});
    Json error = {{"type", "error"}, {"error", {{"type", c.type}, {"message", "Overloaded"}}}};
    try {
      // The error must be thrown by feed itself, at once, and not be held back until finish().
      assembler.feed(error);
      ADD_FAILURE() << "no error raised";
    } catch (const qorv_clients::ProviderError& e) {
      EXPECT_EQ(e.type_name(), c.class_name);
      // The code keeps the provider's raw type, which still separates overloaded_error from
      // api_error although their class name is the same.
      EXPECT_EQ(e.code, Json(c.type));
      EXPECT_NE(std::string(e.what()).find("Overloaded"), std::string::npos);
      EXPECT_EQ(e.body, error);
    }
  }
}

TEST(AnthropicStream, MalformedStreamsAreRefusedWithTheProvidersValidationError) {
  struct Case {
    const char* name;
    std::vector<Json> events;
  };
  // The two bad tool inputs fail at different times. {"a" 1} is wrong however it might go on, so
  // it is refused by its stop. {"a": tru could be the start of valid JSON, and whether a cut is
  // allowed depends on the stop reason, which comes only with message_delta; here it is end_turn,
  // so the input is refused.
  const std::vector<Case> cases = {
      {"a block before message_start", {start(0, {{"type", "text"}, {"text", ""}})}},
      {"two message starts", {MESSAGE_START, MESSAGE_START}},
      {"a stop of a block never started", {MESSAGE_START, stop(0)}},
      {"a start without its block",
       {MESSAGE_START, {{"type", "content_block_start"}, {"index", 0}}}},
      {"tool input that is not JSON",
       {MESSAGE_START,
        start(0, {{"type", "tool_use"}, {"id", "t"}, {"name", "f"}, {"input", Json::object()}}),
        delta(0, {{"type", "input_json_delta"}, {"partial_json", "{\"a\" 1}"}}), stop(0)}},
      // Cut off, yet the model did not run out of tokens: refused once the message stops.
      {"tool input cut off without max_tokens",
       {MESSAGE_START,
        start(0, {{"type", "tool_use"}, {"id", "t"}, {"name", "f"}, {"input", Json::object()}}),
        delta(0, {{"type", "input_json_delta"}, {"partial_json", "{\"a\": tru"}}), stop(0),
        MESSAGE_DELTA, MESSAGE_STOP}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    anthropic::StreamAssembler assembler;
    try {
      // The throw has to come out of feeding, since finish() is not called in this test.
      feed_all(assembler, c.events);
      ADD_FAILURE() << "accepted";
    } catch (const qorv_clients::ProviderError& e) {
      EXPECT_EQ(e.type_name(), "anthropic.APIResponseValidationError");
    }
  }
}

TEST(AnthropicStream, DeltasOfAnotherKindOrIndexChangeNoBlock) {
  anthropic::StreamAssembler assembler;
  // Skipped without an error: a delta of the wrong kind, a delta for the unknown index 7, an
  // unknown event type and a message_start after message_stop. This is looser than for other
  // events: a stop for an unknown index, or a second message_start while the message is still
  // open, is refused.
  feed_all(assembler, {MESSAGE_START,
                       start(0, {{"type", "text"}, {"text", ""}}),
                       delta(0, {{"type", "thinking_delta"}, {"thinking", "x"}}),
                       delta(7, {{"type", "text_delta"}, {"text", "lost"}}),
                       delta(0, {{"type", "text_delta"}, {"text", "kept"}}),
                       {{"type", "future_event"}},
                       stop(0),
                       MESSAGE_DELTA,
                       MESSAGE_STOP,
                       {{"type", "message_start"}}});
  // The rebuilt message must be untouched as well, so a stray delta may not leave a thinking key
  // in the text block.
  EXPECT_EQ(assembler.message()["content"], (Json::array({{{"type", "text"}, {"text", "kept"}}})));
  EXPECT_EQ(assembler.finish().texts(), (std::vector<std::string>{"kept"}));

  // A block started but never stopped adds nothing and gets no end event.
  anthropic::StreamAssembler open;
  std::vector<Emitted> out = feed_all(
      open, {MESSAGE_START, start(0, {{"type", "text"}, {"text", ""}}),
             delta(0, {{"type", "text_delta"}, {"text", "half"}}), MESSAGE_DELTA, MESSAGE_STOP});
  // The text fragment is the last event, as message_stop does not close the open block on its
  // behalf.
  EXPECT_EQ(out.back().type, "response");
  qorv_inference::schema::LMOutput output = open.finish();
  // The caller has already seen "half" as a fragment, but the output holds stopped blocks only.
  // Usage is still there because it comes from the message events.
  EXPECT_TRUE(output.outputs.empty());
  EXPECT_TRUE(output.token_usage);
}

// Blocks whose deltas interleave (two tool inputs streamed side by side): each fragment goes
// out under its own block's id, each input is its own, and the output keeps the blocks' order.
TEST(AnthropicStream, InterleavedBlocksKeepTheirOwnIdsAndOrder) {
  anthropic::StreamAssembler assembler;
  const std::vector<Emitted> out = feed_all(assembler, events_of("parallel_interleaved"));
  std::vector<std::string> ids;                           // one per block start, in order
  std::vector<std::pair<std::string, std::string>> code;  // (id, fragment)
  for (const Emitted& e : out) {
    if (e.type == "response_start") ids.push_back(e.id);
    if (e.type == "code") code.emplace_back(e.id, e.value);
  }
  // Must hold before the lines below index up to code[3].
  ASSERT_EQ(code.size(), 7u);
  // Fragments alternate between the two calls, as streamed.
  EXPECT_EQ(code[2].second, "{\"city\": ");
  EXPECT_EQ(code[3].second, "{\"city\": \"São ");
  EXPECT_NE(code[0].first, code[1].first);
  for (std::size_t i = 0; i < code.size(); ++i) {
    // The calls take turns, so fragments 0, 2, 4 and 6 share the id of the first call, and 1, 3
    // and 5 that of the second.
    EXPECT_EQ(code[i].first, code[i % 2].first) << i;
  }
  // at(0) throws if no text block was started, where a plain index would read past the end. Three
  // different ids means that text and calls do not share any.
  EXPECT_EQ(std::set<std::string>({ids.at(0), code[0].first, code[1].first}).size(), 3u);
  qorv_inference::schema::LMOutput output = assembler.finish();
  ASSERT_EQ(output.tool_calls().size(), 2u);
  EXPECT_EQ(output.tool_calls()[0].args, (Json{{"city", "Oslo"}, {"unit", "celsius"}}));
  EXPECT_EQ(output.tool_calls()[1].args, (Json{{"city", "São Paulo"}}));

  // Stopped out of order, the blocks still stand in the order they began.
  anthropic::StreamAssembler reversed;
  const Json text = {{"type", "text"}, {"text", ""}};
  // Block 1 gets its text first and stops first, yet the result is first, second: items must be
  // placed by the start of their block, not appended as blocks stop.
  feed_all(reversed, {MESSAGE_START, start(0, text), start(1, text),
                      delta(1, {{"type", "text_delta"}, {"text", "second"}}),
                      delta(0, {{"type", "text_delta"}, {"text", "first"}}), stop(1), stop(0),
                      MESSAGE_DELTA, MESSAGE_STOP});
  EXPECT_EQ(reversed.finish().texts(), (std::vector<std::string>{"first", "second"}));
}

// The model ran out of tokens inside a tool input: the text and the stop reason are kept, and
// the input is what the provider's client reads of it, as in the whole answer
// (tool_input_max_tokens, checked against that client in stream_golden.json).
TEST(AnthropicStream, AToolInputCutByMaxTokensIsReadAsFarAsItGoes) {
  struct Case {
    const char* partial;
    Json input;
  };
  // A value is kept only if it is surely complete. A string without its closing quote is dropped
  // along with its key, and an escaped quote does not close it. A number at the very end may lack
  // digits, so {"a": 12 gives nothing while a space after it gives 12, and [1, 2 gives [1]. The
  // word true is complete by itself. An object or list that was opened is kept with what it has,
  // so [{ gives a list with one empty object.
  const std::vector<Case> cases = {
      {"{\"city\": \"Oslo\", \"unit\": \"cel", {{"city", "Oslo"}}},
      {"{\"city\": \"Oslo\", \"un", {{"city", "Oslo"}}},
      {"{\"city\": \"Oslo\", ", {{"city", "Oslo"}}},
      {"{\"a\": 12", Json::object()},
      {"{\"a\": 12 ", {{"a", 12}}},
      {"{\"a\": true", {{"a", true}}},
      {"{\"a\": [1, 2", {{"a", {1}}}},
      {"{\"a\": {\"b\": 1}, \"c\": [{", {{"a", {{"b", 1}}}, {"c", {Json::object()}}}},
      {"{\"a\": \"b\\\"c", Json::object()},
      {"{\"a\" : \"x\" , \"b\" :", {{"a", "x"}}},
      {"{", Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.partial);
    anthropic::StreamAssembler assembler;
    // Changes a copy of the shared constant. The stop reason is what permits the cut: with
    // end_turn, an unfinished input is refused.
    Json cut = MESSAGE_DELTA;
    cut["delta"]["stop_reason"] = "max_tokens";
    feed_all(
        assembler,
        {MESSAGE_START,
         start(0, {{"type", "tool_use"}, {"id", "t"}, {"name", "f"}, {"input", Json::object()}}),
         delta(0, {{"type", "input_json_delta"}, {"partial_json", c.partial}}), stop(0), cut,
         MESSAGE_STOP});
    qorv_inference::schema::LMOutput output = assembler.finish();
    // The call is kept even if nothing of its input could be read; its arguments are then an empty
    // object.
    ASSERT_EQ(output.tool_calls().size(), 1u);
    EXPECT_EQ(output.tool_calls()[0].args, c.input);
    EXPECT_EQ(output.finish_details, (Json{{"stop_reason", "max_tokens"}}));
  }
}

}  // namespace stream_test
