// The streaming buffer mixin on a host invoker: block events, items and their order.
#include "qorv_inference/lm_invoker/mixin/streaming_buffer_mixin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <regex>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"
#include "qorv_inference/schema/events.hpp"
#include "tests/testing/event_recorder.hpp"
#include "tests/testing/scripted_run.hpp"

namespace streaming_buffer_mixin_test {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::lm_invoker::BaseLMInvoker;
using qorv_inference::lm_invoker::BaseLMInvokerOptions;
using qorv_inference::lm_invoker::OutputTransformerChain;
using qorv_inference::lm_invoker::mixin::StreamingBufferMixin;
using qorv_inference::schema::LMOutput;
using qorv_inference::schema::StreamBuffer;
using qorv_inference::schema::StreamBufferType;

class Host final : public BaseLMInvoker, public StreamingBufferMixin {
 public:
  explicit Host(bool thinking) : BaseLMInvoker(options(thinking)) { finish_construction(); }
  static BaseLMInvokerOptions options(bool thinking) {
    BaseLMInvokerOptions o;
    o.model_id.provider = qorv_inference::schema::ModelProvider::OPENAI_CHAT_COMPLETIONS;
    o.model_id.name = "m";
    o.thinking = thinking;
    return o;
  }
  std::string class_name() const override { return "Host"; }
  std::shared_ptr<BaseLMInvoker> _copy() const override { return copy_of(*this); }
  bool _buffer_thinking_enabled() const override { return thinking.enabled; }
  Json _format_messages(const std::vector<qorv_inference::schema::Message>&) const override {
    return Json::array();
  }
  Task<LMOutput> _invoke(Json, const Json&, OutputTransformerChain*, bool) override {
    co_return LMOutput{};
  }
};

// A chain whose emitter records every event.
struct RecordingChain : qorv_testing::EventRecorder {
  OutputTransformerChain chain{{}, emitter()};
};

void run(Task<void> task) {
  boost::asio::io_context io;
  qorv_testing::run_on(io, std::move(task));
}

bool is_uuid4(const std::string& s) {
  static const std::regex pattern(
      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, pattern);
}

Json tool_call(const char* id, const char* name, const char* arguments) {
  return Json{{"id", id}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

TEST(StreamingBufferMixin, AStreamOfThinkingTextAndAToolCall) {
  Host host(true);
  RecordingChain r;
  StreamBuffer buffer;
  LMOutput output;
  run([&]() -> Task<void> {
    co_await host._switch_buffer(StreamBufferType::THINKING, buffer, output, r.chain);
    const std::string thinking_id = buffer.id;
    buffer.thinking += "a";
    co_await host._switch_buffer(StreamBufferType::THINKING, buffer, output, r.chain);
    EXPECT_EQ(buffer.id, thinking_id);  // the same block
    buffer.thinking += "b";
    co_await host._switch_buffer(StreamBufferType::TEXT, buffer, output, r.chain);
    buffer.text += "hello";
    co_await host._switch_buffer(StreamBufferType::TOOL_CALL, buffer, output, r.chain);
    EXPECT_EQ(buffer.id, "");
    buffer.tool_call = tool_call("c1", "f", R"({"x": 1})");
    host._flush_tool_call_buffer(buffer, output);  // a second call replaces the first
    buffer.tool_call = tool_call("c2", "g", "{}");
    co_await host._switch_buffer("", buffer, output, r.chain);
  }());
  EXPECT_EQ(r.types(), (std::vector<std::string>{"thinking_start", "thinking_end", "response_start",
                                                 "response_end"}));
  EXPECT_TRUE(is_uuid4(*(*r.events)[0].id));
  EXPECT_EQ((*r.events)[0].id, (*r.events)[1].id);
  EXPECT_NE((*r.events)[0].id, (*r.events)[2].id);
  ASSERT_EQ(output.outputs.size(), 4u);
  EXPECT_EQ(output.thinkings().at(0).thinking, "ab");
  EXPECT_EQ(output.text(), "hello");
  ASSERT_EQ(output.tool_calls().size(), 2u);
  EXPECT_EQ(output.tool_calls()[0].args, Json({{"x", 1}}));
  EXPECT_EQ(output.tool_calls()[1].name, "g");
  EXPECT_EQ(buffer.type, "");
  EXPECT_EQ(buffer.tool_call, Json::object());
}

TEST(StreamingBufferMixin, EmptyBlocksAndDisabledThinking) {
  {
    Host host(true);
    RecordingChain r;
    StreamBuffer buffer;
    LMOutput output;
    run([&]() -> Task<void> {
      co_await host._switch_buffer(StreamBufferType::TEXT, buffer, output, r.chain);
      co_await host._switch_buffer("", buffer, output, r.chain);
    }());
    EXPECT_EQ(r.types(), std::vector<std::string>{"response_start"});
    EXPECT_TRUE(output.outputs.empty());
  }
  {
    Host host(false);
    RecordingChain r;
    StreamBuffer buffer;
    buffer.type = std::string(StreamBufferType::THINKING);
    buffer.thinking = "kept";
    LMOutput output;
    run([&]() -> Task<void> {
      co_await host._switch_buffer(StreamBufferType::TEXT, buffer, output, r.chain);
    }());
    EXPECT_EQ(r.types(), std::vector<std::string>{"response_start"});
    EXPECT_TRUE(output.outputs.empty());
    EXPECT_EQ(buffer.thinking, "kept");
  }
}

TEST(StreamingBufferMixin, BadToolCallArgumentsLeaveTheCallPending) {
  struct Case {
    const char* name;
    Json call;
  };
  const std::vector<Case> cases = {
      {"not JSON", tool_call("c", "f", "{\"x\": ")},
      {"empty text", tool_call("c", "f", "")},
      {"not an object", tool_call("c", "f", "[1]")},
      {"no id", Json{{"function", {{"name", "f"}, {"arguments", "{}"}}}}},
  };
  for (const auto& c : cases) {
    Host host(true);
    RecordingChain r;
    StreamBuffer buffer;
    buffer.type = std::string(StreamBufferType::TOOL_CALL);
    buffer.tool_call = c.call;
    LMOutput output;
    EXPECT_ANY_THROW(run([&]() -> Task<void> {
      co_await host._switch_buffer(StreamBufferType::TEXT, buffer, output, r.chain);
    }()))
        << c.name;
    EXPECT_TRUE(output.outputs.empty()) << c.name;
    EXPECT_EQ(buffer.tool_call, c.call) << c.name;
    EXPECT_EQ(buffer.type, StreamBufferType::TOOL_CALL) << c.name;
  }
}

TEST(StreamingBufferMixin, AFailingEndEventKeepsTheBlockPending) {
  Host host(true);
  OutputTransformerChain chain{
      {},
      std::make_shared<const qorv_core::EventEmitter>(
          std::vector<qorv_core::EventHandler>{[](const qorv_core::Event&) -> Task<void> {
            throw qorv_core::RuntimeError("sink closed");
            co_return;
          }})};
  StreamBuffer buffer;
  buffer.type = std::string(StreamBufferType::TEXT);
  buffer.id = "b";
  buffer.text = "pending";
  LMOutput output;
  EXPECT_THROW(
      run([&]() -> Task<void> { co_await host._switch_buffer("", buffer, output, chain); }()),
      qorv_core::RuntimeError);
  EXPECT_EQ(buffer.text, "pending");
  EXPECT_EQ(buffer.type, StreamBufferType::TEXT);
  EXPECT_TRUE(output.outputs.empty());
}

}  // namespace streaming_buffer_mixin_test
