#include "qorv_inference/lm_invoker/mixin/streaming_buffer_mixin.hpp"

#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/events.hpp"
#include "qorv_support/json/reader.hpp"

namespace qorv_inference::lm_invoker::mixin {

using qorv_core::Task;
using schema::StreamBuffer;
using schema::StreamBufferType;
using Key = streaming_buffer_mixin::Key;

bool StreamingBufferMixin::host_thinking_enabled() const {
  const auto* host = dynamic_cast<const BaseLMInvoker*>(this);
  if (!host) {
    throw qorv_core::RuntimeError(
        "StreamingBufferMixin must be combined with a BaseLMInvoker subclass.");
  }
  return host->thinking.enabled;
}

Task<void> StreamingBufferMixin::_switch_buffer(
    std::string_view type_, StreamBuffer& buffer, schema::LMOutput& output,
    output_transformer::OutputTransformerChain& streamer) {
  if (buffer.type == type_) co_return;
  co_await _flush_thinking_buffer(buffer, output, streamer);
  co_await _flush_text_buffer(buffer, output, streamer);
  _flush_tool_call_buffer(buffer, output);
  buffer.type = std::string(type_);
  buffer.id.clear();
  if (type_ == StreamBufferType::TEXT) {
    buffer.id = schema::attachment::detail::uuid4();
    qorv_core::Event start = schema::ResponseEvent::start(buffer.id);
    co_await streamer.emit(std::move(start));
  } else if (type_ == StreamBufferType::THINKING) {
    buffer.id = schema::attachment::detail::uuid4();
    qorv_core::Event start = schema::ThinkingEvent::start(buffer.id);
    co_await streamer.emit(std::move(start));
  }
}

Task<void> StreamingBufferMixin::_flush_thinking_buffer(
    StreamBuffer& buffer, schema::LMOutput& output,
    output_transformer::OutputTransformerChain& streamer) {
  if (!host_thinking_enabled()) co_return;
  if (buffer.type != StreamBufferType::THINKING || buffer.thinking.empty()) co_return;
  // A failing emit leaves the block pending.
  qorv_core::Event end = schema::ThinkingEvent::end(buffer.id);
  co_await streamer.emit(std::move(end));
  schema::Thinking thought;
  thought.thinking = buffer.thinking;
  output.add_thinking(std::move(thought));
  buffer.thinking.clear();
}

Task<void> StreamingBufferMixin::_flush_text_buffer(
    StreamBuffer& buffer, schema::LMOutput& output,
    output_transformer::OutputTransformerChain& streamer) {
  if (buffer.type != StreamBufferType::TEXT || buffer.text.empty()) co_return;
  qorv_core::Event end = schema::ResponseEvent::end(buffer.id);
  co_await streamer.emit(std::move(end));
  output.add_text(buffer.text);
  buffer.text.clear();
}

void StreamingBufferMixin::_flush_tool_call_buffer(StreamBuffer& buffer, schema::LMOutput& output) {
  if (buffer.type != StreamBufferType::TOOL_CALL || buffer.tool_call.empty()) return;
  const auto& map = buffer.tool_call;
  const auto& function = map.at(std::string(Key::FUNCTION));
  schema::ToolCall call;
  call.id = map.at(std::string(Key::ID)).get<std::string>();
  call.name = function.at(std::string(Key::FUNCTION_NAME)).get<std::string>();
  call.args =
      qorv_support::json::loads(function.at(std::string(Key::FUNCTION_ARGUMENTS)).get<std::string>());
  output.add_tool_call(std::move(call));  // validates: arguments must be a mapping
  buffer.tool_call = qorv_core::Json::object();
}

}  // namespace qorv_inference::lm_invoker::mixin
