#include "qorv_inference/lm_invoker/mixin/block_accumulator.hpp"

#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_text.hpp"

namespace block_accumulator_test {
namespace {

using qorv_core::Json;
using qorv_inference::lm_invoker::mixin::BlockAccumulator;
using qorv_inference::schema::LMOutput;
using qorv_inference::schema::StreamBuffer;

std::vector<std::string> types(const std::vector<qorv_core::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.type);
  return out;
}

// Blocks close in stream order; every event of a block carries its id; tool calls get none.
TEST(BlockAccumulator, DeltasOfAnyProviderBecomeBlocksInStreamOrder) {
  BlockAccumulator blocks(true);
  StreamBuffer buffer;
  LMOutput output;
  std::vector<qorv_core::Event> events;
  blocks.add_thinking(buffer, output, "why", events);
  blocks.add_text(buffer, output, "so", events);
  blocks.add_text(buffer, output, "!", events);
  blocks.start_tool_call(buffer, output, "0", "c1", "f", "{\"x\"", events);
  blocks.append_tool_arguments(buffer, ": 1}");
  blocks.start_tool_call(buffer, output, "1", "c2", "g", "{}", events);
  blocks.switch_to("", buffer, output, events);
  EXPECT_EQ(types(events),
            (std::vector<std::string>{"thinking_start", "thinking", "thinking_end", "response_start",
                                      "response", "response", "response_end"}));
  EXPECT_EQ(events[0].id, events[2].id);
  EXPECT_EQ(events[3].id, events[6].id);
  ASSERT_EQ(output.outputs.size(), 4u);
  EXPECT_EQ(output.thinkings().at(0).thinking, "why");
  EXPECT_EQ(output.texts(), (std::vector<std::string>{"so!"}));
  auto calls = output.tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, Json({{"x", 1}}));
  EXPECT_EQ(calls[1].name, "g");
  EXPECT_TRUE(buffer.type.empty());
}

TEST(BlockAccumulator, AToolCallThatCannotBeMadeStaysHeld) {
  struct Case {
    const char* what;
    std::optional<std::string> id, name;
    std::string arguments;
    bool decode_error;
  };
  const std::vector<Case> cases = {
      {"no id", std::nullopt, "f", "{}", false},
      {"no name", "c", std::nullopt, "{}", false},
      {"not JSON", "c", "f", "{\"x\": ", true},
      {"empty arguments", "c", "f", "", true},
      {"not an object", "c", "f", "[1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BlockAccumulator blocks(false);
    StreamBuffer buffer;
    LMOutput output;
    std::vector<qorv_core::Event> events;
    blocks.start_tool_call(buffer, output, "0", c.id, c.name, c.arguments, events);
    const StreamBuffer held = buffer;
    if (c.decode_error) {
      EXPECT_THROW(blocks.switch_to("", buffer, output, events), qorv_core::JSONDecodeError);
    } else {
      EXPECT_THROW(blocks.switch_to("", buffer, output, events), qorv_core::ValueError);
    }
    EXPECT_EQ(buffer, held);
    EXPECT_TRUE(output.outputs.empty());
    EXPECT_TRUE(events.empty());
  }
}

TEST(BlockAccumulator, DisabledThinkingLeavesTheThinkingBlockPending) {
  BlockAccumulator blocks(false);
  StreamBuffer buffer;
  LMOutput output;
  std::vector<qorv_core::Event> events;
  blocks.add_thinking(buffer, output, "hidden", events);
  blocks.switch_to("", buffer, output, events);
  EXPECT_EQ(types(events), (std::vector<std::string>{"thinking_start", "thinking"}));
  EXPECT_TRUE(output.outputs.empty());
  EXPECT_EQ(buffer.thinking, "hidden");
}

}  // namespace
}  // namespace block_accumulator_test
