// StreamingBufferMixin: groups a delta stream into text, thinking and tool-call blocks. Text
// and thinking blocks get a start and an end event with a fresh UUID; every finished block
// becomes one output item. All state lives in the StreamBuffer the host makes per stream.
//
// The block logic itself is BlockAccumulator's (sans-I/O); this mixin awaits the emits.
//
//   #include "qorv_inference/schema/events.hpp"
//   namespace schema = qorv_inference::schema;
//   namespace ot = qorv_inference::output_transformer;
//   class MyStream : public qorv_inference::lm_invoker::mixin::StreamingBufferMixin {
//    public:
//     qorv_core::Task<void> on_text(std::string delta, schema::LMOutput& output,
//                                   ot::OutputTransformerChain& streamer) {
//       co_await _switch_buffer(schema::StreamBufferType::TEXT, buffer, output, streamer);
//       buffer.text += delta;  // the host's own part:
//       co_await streamer.emit(schema::ResponseEvent::content(buffer.id, delta));
//     }
//     qorv_core::Task<void> on_end(schema::LMOutput& output, ot::OutputTransformerChain& streamer) {
//       co_await _switch_buffer("", buffer, output, streamer);  // end of stream: flush all
//     }
//     schema::StreamBuffer buffer;
//
//    protected:
//     bool _buffer_thinking_enabled() const override { return false; }
//   };
#pragma once

#include <string_view>

#include "qorv_core/task.hpp"
#include "qorv_inference/lm_invoker/mixin/block_accumulator.hpp"
#include "qorv_inference/output_transformer/output_transformer_chain.hpp"
#include "qorv_inference/schema/lm_output.hpp"
#include "qorv_inference/schema/stream_buffer.hpp"

namespace qorv_inference::lm_invoker::mixin {

namespace streaming_buffer_mixin {
// Defines constants for tool call keys.
struct Key {
  Key() = delete;
  static constexpr std::string_view FUNCTION = "function";
  static constexpr std::string_view FUNCTION_NAME = "name";
  static constexpr std::string_view FUNCTION_ARGUMENTS = "arguments";
  static constexpr std::string_view ID = "id";
};
}  // namespace streaming_buffer_mixin

// Combine with a BaseLMInvoker subclass, which tells the thinking flush whether its
// `thinking` is enabled.
class StreamingBufferMixin {
 public:
  virtual ~StreamingBufferMixin() = default;

  // Makes `type_` (a StreamBufferType value, or "" to close without opening) the open kind:
  // nothing when it already is; else flushes the open block, then opens `type_` (a new id and
  // a start event for text and thinking only).
  qorv_core::Task<void> _switch_buffer(std::string_view type_,
                                       qorv_inference::schema::StreamBuffer& buffer,
                                       qorv_inference::schema::LMOutput& output,
                                       output_transformer::OutputTransformerChain& streamer);
  // A pending thinking block: its end event, one Thinking item, the text cleared. Nothing
  // when the host's thinking is disabled.
  qorv_core::Task<void> _flush_thinking_buffer(
      qorv_inference::schema::StreamBuffer& buffer, qorv_inference::schema::LMOutput& output,
      output_transformer::OutputTransformerChain& streamer);
  // A pending text block: its end event, one text item, the text cleared.
  qorv_core::Task<void> _flush_text_buffer(qorv_inference::schema::StreamBuffer& buffer,
                                           qorv_inference::schema::LMOutput& output,
                                           output_transformer::OutputTransformerChain& streamer);
  // The pending tool call ({"id", "function": {"name", "arguments"}}) as one ToolCall, its
  // arguments read by the strict JSON reader; the map is then emptied. On a parse or
  // validation error nothing is added and the map stays.
  void _flush_tool_call_buffer(qorv_inference::schema::StreamBuffer& buffer,
                               qorv_inference::schema::LMOutput& output);

 protected:
  // The host's `thinking.enabled`.
  virtual bool _buffer_thinking_enabled() const = 0;
};

}  // namespace qorv_inference::lm_invoker::mixin
