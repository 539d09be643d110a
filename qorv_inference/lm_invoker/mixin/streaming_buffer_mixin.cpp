#include "qorv_inference/lm_invoker/mixin/streaming_buffer_mixin.hpp"

#include <utility>

#include "qorv_inference/schema/events.hpp"

namespace qorv_inference::lm_invoker::mixin {

using qorv_core::Task;
using qorv_inference::schema::StreamBuffer;

// Each step awaits its emit before it changes the buffer, so a failing end event leaves the
// block pending.

Task<void> StreamingBufferMixin::_switch_buffer(
    std::string_view type_, StreamBuffer& buffer, qorv_inference::schema::LMOutput& output,
    output_transformer::OutputTransformerChain& streamer) {
  if (buffer.type == type_) co_return;
  co_await _flush_thinking_buffer(buffer, output, streamer);
  co_await _flush_text_buffer(buffer, output, streamer);
  _flush_tool_call_buffer(buffer, output);
  if (auto start = BlockAccumulator::open(type_, buffer)) co_await streamer.emit(std::move(*start));
}

Task<void> StreamingBufferMixin::_flush_thinking_buffer(
    StreamBuffer& buffer, qorv_inference::schema::LMOutput& output,
    output_transformer::OutputTransformerChain& streamer) {
  if (!BlockAccumulator(_buffer_thinking_enabled()).thinking_pending(buffer)) co_return;
  qorv_core::Event end = qorv_inference::schema::ThinkingEvent::end(buffer.id);
  co_await streamer.emit(std::move(end));
  BlockAccumulator::close_thinking(buffer, output);
}

Task<void> StreamingBufferMixin::_flush_text_buffer(
    StreamBuffer& buffer, qorv_inference::schema::LMOutput& output,
    output_transformer::OutputTransformerChain& streamer) {
  if (!BlockAccumulator::text_pending(buffer)) co_return;
  qorv_core::Event end = qorv_inference::schema::ResponseEvent::end(buffer.id);
  co_await streamer.emit(std::move(end));
  BlockAccumulator::close_text(buffer, output);
}

void StreamingBufferMixin::_flush_tool_call_buffer(StreamBuffer& buffer,
                                                   qorv_inference::schema::LMOutput& output) {
  BlockAccumulator::close_tool_call(buffer, output);
}

}  // namespace qorv_inference::lm_invoker::mixin
