/*
 * Checks how StreamAssembler turns a sequence of Bedrock stream events into text events and one
 * final LMOutput. Events are fed one at a time, and each feed writes what it produced into a
 * StreamStep owned by the caller; finish() comes last and returns the output, provided a
 * messageStop was seen. Text is passed on as it arrives, while tool input is held back until its
 * block stops. Two helpers drive whole transcripts, one collecting raw events and the other
 * reducing a run to a value that can be compared.
 */
#include "qorv_inference/lm_invoker/bedrock/stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qorv_clients/provider_error.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_inference/schema/events.hpp"

namespace bedrock_stream_test {

using qorv_core::Json;
using qorv_inference::lm_invoker::StreamStep;
using qorv_inference::lm_invoker::bedrock::StreamAssembler;
namespace qs = qorv_inference::schema;

// Events gathered over a whole run, with marks counting the feeds that set mark_first_chunk.
struct Fed {
  std::vector<qorv_core::Event> events;
  std::size_t marks = 0;
};

Fed feed_all(StreamAssembler& assembler, const std::vector<std::string>& lines) {
  Fed fed;
  StreamStep step;
  for (const std::string& line : lines) {
    // One step is reused for every line, so it is cleared first; the events of the previous line
    // have already been moved out of it.
    step.clear();
    assembler.feed(Json::parse(line), step);
    if (step.mark_first_chunk) ++fed.marks;
    for (auto& e : step.events) fed.events.push_back(std::move(e));
  }
  return fed;
}

const char* STOP = R"({"messageStop":{"stopReason":"end_turn"}})";

TEST(BedrockStreamAssembler, TextBlocksEmitStartContentEndUnderOneIdEach) {
  StreamAssembler assembler;
  // A block opens on its first non-empty delta, not on messageStart. The empty delta between "Hel"
  // and "lo" emits nothing, and the second block, holding just an empty delta, produces neither a
  // start nor an end.
  Fed fed = feed_all(assembler, {
                                    R"({"messageStart":{"role":"assistant"}})",
                                    R"({"contentBlockDelta":{"delta":{"text":"Hel"}}})",
                                    R"({"contentBlockDelta":{"delta":{"text":""}}})",
                                    R"({"contentBlockDelta":{"delta":{"text":"lo"}}})",
                                    R"({"contentBlockStop":{}})",
                                    R"({"contentBlockDelta":{"delta":{"text":""}}})",
                                    R"({"contentBlockStop":{}})",
                                    R"({"contentBlockDelta":{"delta":{"text":"Bye"}}})",
                                    R"({"contentBlockStop":{}})",
                                    STOP,
                                });
  // Every event is a chunk, ignored ones too.
  EXPECT_EQ(fed.marks, 10u);
  ASSERT_EQ(fed.events.size(), 7u);
  // Start and end events carry an empty value, so the first block gives "", "Hel", "lo", "" and
  // the second gives "", "Bye", "".
  const std::vector<std::string> values = {"", "Hel", "lo", "", "", "Bye", ""};
  for (std::size_t i = 0; i < fed.events.size(); ++i) {
    EXPECT_EQ(fed.events[i].value, Json(values[i])) << i;
  }
  // Ids are 36 characters long, the length of a UUID written as text. Events 0 to 3 share one id,
  // and events 4 to 6 share another.
  const std::string first = fed.events[0].id.value_or("");
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(fed.events[1].id, first);
  EXPECT_EQ(fed.events[3].id, first);
  EXPECT_NE(fed.events[4].id, first);
  EXPECT_EQ(fed.events[4].id, fed.events[6].id);
  qs::LMOutput out = assembler.finish();
  EXPECT_EQ(out.texts(), (std::vector<std::string>{"Hello", "Bye"}));
  EXPECT_EQ(out.finish_details, Json::parse(R"({"stopReason":"end_turn"})"));
  // No metadata event was fed, so usage stays unset instead of being reported as zero.
  EXPECT_FALSE(out.token_usage.has_value());
}

TEST(BedrockStreamAssembler, ToolInputSplitAcrossDeltasIsParsedOnceAtTheStop) {
  StreamAssembler assembler;
  // Neither fragment of the city argument is valid JSON by itself, so the pieces have to be joined
  // before parsing. The second tool gets no input delta at all and must still end up with an empty
  // object. The two raw strings of the metadata line have no comma between them and form a single
  // event.
  Fed fed = feed_all(
      assembler,
      {
          R"({"contentBlockStart":{"start":{"toolUse":{"toolUseId":"t1","name":"get_weather"}}}})",
          R"({"contentBlockDelta":{"delta":{"toolUse":{"input":"{\"city\":"}}}})",
          R"({"contentBlockDelta":{"delta":{"toolUse":{"input":"\"Oslo\"}"}}}})",
          R"({"contentBlockStop":{}})",
          R"({"contentBlockStart":{"start":{"toolUse":{"toolUseId":"t2","name":"now"}}}})",
          R"({"contentBlockStop":{}})",
          R"({"metadata":{"usage":{"inputTokens":100,"outputTokens":20,)"
          R"("cacheReadInputTokens":40,"cacheWriteInputTokens":10}}})",
          STOP,
      });
  // Tool blocks emit no stream events; the calls can be read from the finished output alone.
  EXPECT_TRUE(fed.events.empty());
  qs::LMOutput out = assembler.finish();
  const auto calls = out.tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "t1");
  EXPECT_EQ(calls[0].name, "get_weather");
  EXPECT_EQ(calls[0].args, Json::parse(R"({"city":"Oslo"})"));
  EXPECT_EQ(calls[1].args, Json::object());
  ASSERT_TRUE(out.token_usage.has_value());
  // Cached tokens are counted in, as for a whole response: 100 + 40 + 10 = 150.
  EXPECT_EQ(out.token_usage->input_tokens, 150);
  EXPECT_EQ(out.token_usage->output_tokens, 20);
}

// The service model's other starts and deltas (tool results, images, reasoning, citations)
// are not the invoker's to map: they change nothing.
TEST(BedrockStreamAssembler, KindsTheInvokerDoesNotMapAreIgnored) {
  StreamAssembler assembler;
  // The contentBlockStop arrives with no mapped block open and has to pass without an event or an
  // error. The closing messageStop lets finish() succeed even though there is nothing to return.
  Fed fed = feed_all(assembler,
                     {
                         R"({"contentBlockStart":{"start":{"toolResult":{"toolUseId":"x"}}}})",
                         R"({"contentBlockStart":{"start":{"image":{"format":"png"}}}})",
                         R"({"contentBlockDelta":{"delta":{"reasoningContent":{"text":"hm"}}}})",
                         R"({"contentBlockDelta":{"delta":{"citation":{"title":"t"}}}})",
                         R"({"contentBlockDelta":{"delta":{"image":{"source":{}}}}})",
                         R"({"contentBlockStop":{}})",
                         R"({"somethingNew":{"a":1}})",
                         STOP,
                     });
  EXPECT_TRUE(fed.events.empty());
  qs::LMOutput out = assembler.finish();
  EXPECT_TRUE(out.outputs.empty());
}

TEST(BedrockStreamAssembler, BrokenStreamsFail) {
  {
    StreamAssembler assembler;
    StreamStep step;
    assembler.feed(
        Json::parse(R"({"contentBlockStart":{"start":{"toolUse":{"toolUseId":"t","name":"f"}}}})"),
        step);
    // The malformed fragment is accepted here, because input is not parsed until the block stops;
    // the error therefore comes from the next feed.
    assembler.feed(Json::parse(R"({"contentBlockDelta":{"delta":{"toolUse":{"input":"{nope"}}}})"),
                   step);
    EXPECT_THROW(assembler.feed(Json::parse(R"({"contentBlockStop":{}})"), step),
                 qorv_core::ValueError);
  }
  {
    StreamAssembler assembler;
    StreamStep step;
    // A contentBlockDelta without its delta key is an error, unlike an unknown kind of delta,
    // which is ignored.
    EXPECT_THROW(assembler.feed(Json::parse(R"({"contentBlockDelta":{}})"), step),
                 qorv_core::KeyError);
    // Tool input with no preceding toolUse start has no call to belong to, so it throws instead of
    // opening one.
    EXPECT_THROW(
        assembler.feed(Json::parse(R"({"contentBlockDelta":{"delta":{"toolUse":{"input":"1"}}}})"),
                       step),
        qorv_core::KeyError);
  }
  // An open block and no messageStop: no whole answer, whatever was assembled.
  StreamAssembler cut;
  feed_all(cut, {R"({"contentBlockDelta":{"delta":{"text":"partial"}}})"});
  // EXPECT_THROW checks the exception's type alone; catching it by hand gives access to
  // type_name(). If finish() returns normally, ADD_FAILURE records the failure.
  try {
    (void)cut.finish();
    ADD_FAILURE() << "no error";
  } catch (const qorv_clients::ProviderError& e) {
    EXPECT_EQ(e.type_name(), "botocore.exceptions.EndpointConnectionError");
  }
}

// What a feed made of a transcript: the events (ids as the index of their first use), the
// output as JSON, or the error that stopped it.
struct Assembled {
  // Each entry reads type/index/value, with the value as dumped JSON, so "Hel" keeps its quotes.
  std::vector<std::string> events{};
  Json output{};
  std::string error{};
  bool operator==(const Assembled&) const = default;
};

template <typename Feed>
Assembled assemble(const std::vector<std::string>& lines, Feed feed) {
  StreamAssembler assembler;
  Assembled out;
  std::vector<std::string> ids;
  StreamStep step;
  // Both the feeds and finish() are inside the try, so a cut stream is recorded as an error just
  // like a bad event. Events collected before the failure are kept, which means two runs compare
  // equal only if they had emitted the same events by then.
  try {
    for (const std::string& line : lines) {
      step.clear();
      feed(assembler, Json::parse(line), step);
      for (const auto& e : step.events) {
        const std::string id = e.id.value_or("");
        auto at = std::find(ids.begin(), ids.end(), id);
        // The insert can reallocate the vector and invalidate at, so at takes the iterator that
        // insert returns. Replacing ids by their index makes runs comparable even though separate
        // assemblers may generate different ids: the first text block is 0 and the next is 1.
        if (at == ids.end()) at = ids.insert(ids.end(), id);
        out.events.push_back(e.type + "/" + std::to_string(at - ids.begin()) + "/" +
                             e.value.dump());
      }
    }
    out.output = Json(assembler.finish());
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

// The invoker feeds each event as its type and payload: the same events, output and errors as
// the mapping {type: payload} gives.
TEST(BedrockStreamAssembler, TypeAndPayloadFeedAgreesWithTheMappingFeed) {
  const std::string tool =
      R"({"contentBlockStart":{"start":{"toolUse":{"toolUseId":"t","name":"f"}}}})";
  // The first transcript runs to completion, with usage arriving after messageStop. The other four
  // end in an error: a missing delta, tool input without a start, malformed tool input found at
  // the stop, and a stream with no messageStop.
  const std::vector<std::vector<std::string>> transcripts = {
      {R"({"messageStart":{"role":"assistant"}})",
       R"({"contentBlockDelta":{"delta":{"text":"Hel"}}})",
       R"({"contentBlockDelta":{"delta":{"text":""}}})",
       R"({"contentBlockDelta":{"delta":{"text":"lo"}}})", R"({"contentBlockStop":{}})", tool,
       R"({"contentBlockDelta":{"delta":{"toolUse":{"input":"{\"a\":"}}}})",
       R"({"contentBlockDelta":{"delta":{"toolUse":{"input":"1}"}}}})",
       R"({"contentBlockStop":{}})",
       R"({"contentBlockDelta":{"delta":{"reasoningContent":{"text":"hm"}}}})",
       R"({"somethingNew":{}})", R"({"contentBlockDelta":{"delta":{"text":"Bye"}}})",
       R"({"contentBlockStop":{}})", STOP,
       R"({"metadata":{"usage":{"inputTokens":3,"outputTokens":2,"totalTokens":5}}})"},
      {R"({"contentBlockDelta":{}})"},
      {R"({"contentBlockDelta":{"delta":{"toolUse":{"input":"1"}}}})"},
      {tool, R"({"contentBlockDelta":{"delta":{"toolUse":{"input":"{nope"}}}})",
       R"({"contentBlockStop":{}})"},
      {R"({"contentBlockDelta":{"delta":{"text":"partial"}}})"},
  };
  const auto by_mapping = [](StreamAssembler& a, Json event, StreamStep& step) {
    a.feed(event, step);
  };
  const auto by_type = [](StreamAssembler& a, Json event, StreamStep& step) {
    // Each transcript line is an object with one key, so this loop makes one feed per line, the
    // same number as the mapping form.
    for (auto& [type, payload] : event.items()) a.feed(type, payload, step);
  };
  for (const auto& lines : transcripts) {
    // Names the transcript by its first line in a failure message, since the comparison below is
    // shared by them all.
    SCOPED_TRACE(lines.front());
    EXPECT_EQ(assemble(lines, by_type), assemble(lines, by_mapping));
  }
  // Agreement alone would also hold if both feeds emitted nothing, so the count is fixed too: four
  // events for "Hel" and "lo", three for "Bye", none for the tool or reasoning parts.
  EXPECT_EQ(assemble(transcripts[0], by_mapping).events.size(), 7u);
}

}  // namespace bedrock_stream_test
