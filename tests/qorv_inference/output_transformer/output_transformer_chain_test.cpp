/*
 * Runs events and finished outputs through chains of small fake stages and checks what comes out
 * at the far end. The stages override the two protected hooks, one for events and one for output
 * items, so each test can see how a chain feeds the results of one stage into the next. Events
 * leave through an emitter, mostly a recorder whose list the tests read back, while outputs are
 * changed in place and handed back by reference. The remaining tests pin down what happens when a
 * stage, an emitter or the first-chunk callback throws.
 */
#include "qorv_inference/output_transformer/output_transformer_chain.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "qorv_inference/output_transformer/identity_output_transformer.hpp"
#include "qorv_inference/schema/events.hpp"
#include "tests/qorv_inference/output_transformer/transformer_testing.hpp"

namespace qorv_inference::output_transformer {
namespace {

using namespace transformer_test;
using schema::ResponseEvent;

// Splits every event into "<value>-1" and "<value>-2"; counts its calls.
class Splitter : public IdentityOutputTransformer {
 public:
  // Counts event calls only, not output items. The tests share one instance between chains, so the
  // number keeps growing within a test.
  int calls = 0;

 protected:
  // Both results are copies of the incoming event, so they keep its type and id and differ only in
  // value: "x" gives "x-1", then "x-2".
  std::vector<Event> _transform_event(const Event& event) override {
    ++calls;
    Event a = event, b = event;
    a.value = event.value.get<std::string>() + "-1";
    b.value = event.value.get<std::string>() + "-2";
    return {a, b};
  }
  // Doubling each item makes it visible in the item count that this stage ran.
  std::vector<LMOutputItem> _transform_output_item(const LMOutputItem& item) override {
    return {item, item};
  }
};

// Drops events whose value ends in "-1", and output items of type "thinking".
class DropFirst : public IdentityOutputTransformer {
 protected:
  std::vector<Event> _transform_event(const Event& event) override {
    const auto v = event.value.get<std::string>();
    // The size check must come first: for a shorter value size() - 2 would wrap around to a huge
    // position and substr would throw.
    if (v.size() >= 2 && v.substr(v.size() - 2) == "-1") return {};
    return {event};
  }
  std::vector<LMOutputItem> _transform_output_item(const LMOutputItem& item) override {
    if (item.type == "thinking") return {};
    return {item};
  }
};

// Throws for every event, but for output items only on a tool call, so a transform can get part of
// the way through an output before it fails.
class Failing : public IdentityOutputTransformer {
 protected:
  std::vector<Event> _transform_event(const Event&) override { throw std::runtime_error("event"); }
  std::vector<LMOutputItem> _transform_output_item(const LMOutputItem& item) override {
    if (item.type == "tool_call") throw std::runtime_error("item");
    return {item};
  }
};

TEST(OutputTransformerChain, EmptyChainPassesEverything) {
  EventRecorder rec;
  OutputTransformerChain chain({}, rec.emitter());
  LMOutput output;
  output.add_text(std::string("a"));
  // Comparing addresses shows that transform hands back the caller's own object and not a copy.
  EXPECT_EQ(&chain.transform(output), &output);
  EXPECT_EQ(output.outputs.size(), 1u);
  // emit returns a task; run drives it on an io_context of its own, with a limit of five seconds.
  run(chain.emit(ResponseEvent::content("id", "x")));
  EXPECT_EQ(shapes(*rec.events), std::vector<std::string>{"response:x"});
}

TEST(OutputTransformerChain, EventsFanOutStageByStage) {
  EventRecorder rec;
  auto splitter = std::make_shared<Splitter>();
  OutputTransformerChain chain({splitter, std::make_shared<DropFirst>()}, rec.emitter());
  run(chain.emit(ResponseEvent::content("id", "x")));
  // The splitter turns "x" into "x-1" and "x-2", and the second stage removes "x-1".
  EXPECT_EQ(shapes(*rec.events), std::vector<std::string>{"response:x-2"});

  // Two splitters in a row: four events, in production order.
  rec.events->clear();
  // The same object may stand at two places in a chain. Here the second place receives each result
  // of the first.
  OutputTransformerChain twice({splitter, splitter}, rec.emitter());
  run(twice.emit(ResponseEvent::content("id", "x")));
  EXPECT_EQ(shapes(*rec.events), (std::vector<std::string>{"response:x-1-1", "response:x-1-2",
                                                           "response:x-2-1", "response:x-2-2"}));

  // Once an event is dropped the later stages never see it.
  OutputTransformerChain dropped({std::make_shared<DropFirst>(), splitter}, rec.emitter());
  // The shared counter is at 4 here: one call from the first chain, then one for "x" and two for
  // its halves in the second. Only the difference from this point matters.
  const int before = splitter->calls;
  rec.events->clear();
  // "z-1" already ends in "-1", so the first stage returns an empty list and the splitter has
  // nothing to work on.
  run(dropped.emit(ResponseEvent::content("id", "z-1")));
  EXPECT_TRUE(rec.events->empty());
  EXPECT_EQ(splitter->calls, before);
}

TEST(OutputTransformerChain, EmitFailures) {
  auto splitter = std::make_shared<Splitter>();
  // A chain can be built without an emitter, and transform works on such a chain; only emit needs
  // one.
  OutputTransformerChain no_emitter({splitter});
  try {
    run(no_emitter.emit(ResponseEvent::content("id", "x")));
    FAIL();
  } catch (const qorv_core::ValueError& e) {
    EXPECT_EQ(e.message(), "Event emitter must be set to emit events.");
  }
  // The emitter is checked before the stages run, so a refused emit leaves no side effects in
  // them.
  EXPECT_EQ(splitter->calls, 0);

  EventRecorder rec;
  OutputTransformerChain failing({splitter, std::make_shared<Failing>()}, rec.emitter());
  EXPECT_THROW(run(failing.emit(ResponseEvent::content("id", "x"))), std::runtime_error);
  // The splitter succeeded, but its results were only input for the next stage, so the failure
  // there leaves the recorder empty.
  EXPECT_TRUE(rec.events->empty());

  // An emitter that fails at its first event: the second is never emitted.
  int seen = 0;
  auto broken = std::make_shared<qorv_core::EventEmitter>(
      std::vector<qorv_core::EventHandler>{[&seen](const Event&) -> qorv_core::Task<void> {
        ++seen;
        throw std::runtime_error("emitter");
        // Never reached, but it makes the lambda a coroutine, so the exception travels through the
        // returned task as it would from a real handler.
        co_return;
      }});
  OutputTransformerChain split_then_fail({splitter}, broken);
  EXPECT_THROW(run(split_then_fail.emit(ResponseEvent::content("id", "x"))), std::runtime_error);
  // The splitter produced two events; the count stays at 1 because the exception ends the emit
  // before the second is handed over.
  EXPECT_EQ(seen, 1);

  // A transformer outside a chain has the same emit and the same need for an emitter.
  IdentityOutputTransformer alone;
  EXPECT_THROW(run(alone.emit(ResponseEvent::content("id", "x"))), qorv_core::ValueError);
  EventRecorder own;
  IdentityOutputTransformer with_emitter(own.emitter());
  run(with_emitter.emit(ResponseEvent::content("id", "y")));
  EXPECT_EQ(shapes(*own.events), std::vector<std::string>{"response:y"});
}

// Three items become six in the first stage (a, a, thinking, thinking, b, b), and the second drops
// the two thinking items, which leaves a, a, b, b.
TEST(OutputTransformerChain, TransformsInPlaceAndKeepsOutputsOnFailure) {
  LMOutput output;
  output.add_text(std::string("a"));
  output.add_thinking(schema::Thinking{});
  output.add_text(std::string("b"));
  OutputTransformerChain chain({std::make_shared<Splitter>(), std::make_shared<DropFirst>()});
  EXPECT_EQ(&chain.transform(output), &output);
  // Stops the test on a wrong count, since the next lines index into the list.
  ASSERT_EQ(output.outputs.size(), 4u);
  // Positions 1 and 2 are the last "a" and the first "b", so these two checks fix the order around
  // the gap left by the thinking items.
  EXPECT_EQ(std::get<std::string>(output.outputs[1].output), "a");
  EXPECT_EQ(std::get<std::string>(output.outputs[2].output), "b");

  LMOutput with_call;
  with_call.add_text(std::string("kept"));
  with_call.add_tool_call(schema::ToolCall{});
  Failing failing;
  EXPECT_THROW(failing.transform(with_call), std::runtime_error);
  // The text item passed its hook before the tool call threw. Both items are still there, so
  // results gathered up to a failure do not replace the original list.
  EXPECT_EQ(with_call.outputs.size(), 2u);
}

TEST(OutputTransformerChain, FirstChunkCallbackRunsOnce) {
  int calls = 0;
  // No emitter is needed here, because marking the first chunk emits no event.
  OutputTransformerChain chain({}, nullptr, [&] { ++calls; });
  chain.mark_first_chunk();
  chain.mark_first_chunk();
  EXPECT_EQ(calls, 1);
  OutputTransformerChain none({});
  EXPECT_NO_THROW(none.mark_first_chunk());
  OutputTransformerChain failing({}, nullptr, [&] {
    ++calls;
    throw std::runtime_error("callback");
  });
  EXPECT_THROW(failing.mark_first_chunk(), std::runtime_error);
  // The failed callback counts as having run: the second mark neither throws nor calls it again,
  // which leaves the total at 2, one from each chain with a callback.
  EXPECT_NO_THROW(failing.mark_first_chunk());
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace qorv_inference::output_transformer
