/*
 * Checks a filter that lets through streamed events of chosen types and drops the rest. Events are
 * pushed through a transformer chain into a recorder, and the surviving ones are compared in
 * order. Other tests look at how the constructor turns the given names into the set of allowed
 * types, and at which names it refuses.
 */
#include "qorv_inference/output_transformer/event_filter_output_transformer.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "qorv_inference/output_transformer/output_transformer_chain.hpp"
#include "qorv_inference/schema/events.hpp"
#include "tests/qorv_inference/output_transformer/transformer_testing.hpp"

namespace qorv_inference::output_transformer {
namespace {

using namespace transformer_test;
using schema::CodeEvent;
using schema::ResponseEvent;
using schema::ThinkingEvent;

TEST(EventFilterOutputTransformer, KeepsChosenBlocks) {
  EventRecorder rec;
  auto filter =
      std::make_shared<EventFilterOutputTransformer>(std::vector<std::string>{"thinking"});
  OutputTransformerChain chain({filter}, rec.emitter());
  // Two blocks overlap here, with a code event and an activity event mixed in, so the filter has
  // to decide by event type and not by position. Of the eight events, the three thinking ones
  // remain.
  for (const Event& e : std::vector<Event>{
           ThinkingEvent::start("t"), ResponseEvent::start("r"), ResponseEvent::content("r", "no"),
           ThinkingEvent::content("t", "yes"), CodeEvent::content("c", "print()"),
           schema::ActivityEvent::from_activity("a"), ResponseEvent::end("r"),
           ThinkingEvent::end("t")}) {
    run(chain.emit(e));
  }
  EXPECT_EQ(shapes(*rec.events),
            (std::vector<std::string>{"thinking_start:", "thinking:yes", "thinking_end:"}));

  LMOutput output;
  output.add_text(std::string("a"));
  output.add_thinking(schema::Thinking{.thinking = "b"});
  // Filtering concerns the stream alone: a finished output keeps its text item although only
  // thinking was chosen.
  const LMOutput before = output;
  filter->transform(output);
  EXPECT_EQ(output, before);
  // Calling emit on the filter itself is an error even for an allowed type; events have to enter
  // through the chain.
  EXPECT_THROW(run(filter->emit(ThinkingEvent::content("t", "x"))), qorv_core::ValueError);
}

TEST(EventFilterOutputTransformer, AllowedTypes) {
  using S = std::set<std::string>;
  // Any form of a name selects the whole block, so "thinking_start" also allows the content and
  // end events. Otherwise a consumer could see a block that opens and never closes. Naming two
  // forms of one type adds nothing extra.
  EXPECT_EQ(EventFilterOutputTransformer({"thinking_start"}).allowed_event_types,
            (S{"thinking", "thinking_start", "thinking_end"}));
  EXPECT_EQ(EventFilterOutputTransformer({"response", "response_end"}).allowed_event_types,
            (S{"response", "response_start", "response_end"}));
  EXPECT_TRUE(EventFilterOutputTransformer({}).allowed_event_types.empty());
  EXPECT_EQ(EventFilterOutputTransformer({" code"}).allowed_event_types,
            (S{" code", " code_start", " code_end"}));
  // One suffix is removed, not all of them: "x_start_end" loses "_end" and keeps "_start".
  EXPECT_EQ(EventFilterOutputTransformer::_extract_base_event_type("x_start_end"), "x_start");
  EXPECT_EQ(EventFilterOutputTransformer::_extract_base_event_type("x_end_start"), "x_end");

  // Names are not trimmed, so " code" is accepted yet does not match the type "code".
  EventFilterOutputTransformer spaced({" code"});
  EXPECT_TRUE(spaced.transform_event(CodeEvent::content("c", "x")).empty());
  EXPECT_TRUE(
      EventFilterOutputTransformer({}).transform_event(ResponseEvent::content("r", "x")).empty());

  // Emptiness is judged after the suffix is removed and ignoring whitespace: "_start" leaves
  // nothing and " \t_end" leaves blanks. The last entry shows that blanks outside ASCII count too.
  // One bad name fails the whole constructor despite the valid one beside it.
  for (const char* bad : {"", "   ", "_start", "_end", " \t_end", "\xE3\x80\x80"}) {
    try {
      EventFilterOutputTransformer t({"thinking", bad});
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const qorv_core::ValueError& e) {
      EXPECT_EQ(e.message(), "Event type cannot be empty.");
    }
  }
}

}  // namespace
}  // namespace qorv_inference::output_transformer
