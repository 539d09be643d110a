// BlockAccumulator: the block logic of StreamingBufferMixin without I/O. It groups deltas of a
// stream into text, thinking and tool-call blocks held in one StreamBuffer and returns the
// start and end events to emit instead of emitting them, so a stream assembler can be fed
// one chunk at a time and tested with transcripts.
//
//   qorv_inference::lm_invoker::mixin::BlockAccumulator blocks(/*thinking_enabled=*/true);
//   std::vector<qorv_core::Event> events;
//   blocks.add_text(buffer, output, "Hel", events);       // start + content events
//   blocks.start_tool_call(buffer, output, "0", "call_1", "f", "{", events);
//   blocks.append_tool_arguments(buffer, "}");
//   blocks.switch_to("", buffer, output, events);          // end of stream: close all
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/event.hpp"
#include "qorv_inference/schema/lm_output.hpp"
#include "qorv_inference/schema/stream_buffer.hpp"

namespace qorv_inference::lm_invoker::mixin {

// The tool call a buffer holds, in the one shape every provider's deltas are turned into:
// {"id": ..., "function": {"name": ..., "arguments": "<JSON text>"}}; id and name are null
// when the provider's first piece lacked them.
class BlockAccumulator {
 public:
  explicit BlockAccumulator(bool thinking_enabled) : thinking_enabled_(thinking_enabled) {}

  bool thinking_enabled() const noexcept { return thinking_enabled_; }

  // Makes `type_` (a StreamBufferType value, or "" to close) the open kind: nothing when it
  // already is; else the open block is closed, then a text or thinking block opens with a
  // fresh id and its start event.
  void switch_to(std::string_view type_, qorv_inference::schema::StreamBuffer& buffer,
                 qorv_inference::schema::LMOutput& output,
                 std::vector<qorv_core::Event>& events) const;

  // One answer or reasoning delta of the host: the switch, then its content event.
  void add_text(qorv_inference::schema::StreamBuffer& buffer,
                qorv_inference::schema::LMOutput& output, std::string_view delta,
                std::vector<qorv_core::Event>& events) const;
  void add_thinking(qorv_inference::schema::StreamBuffer& buffer,
                    qorv_inference::schema::LMOutput& output, std::string_view delta,
                    std::vector<qorv_core::Event>& events) const;

  // A new tool call keyed `key` (the provider's index): the switch into the tool-call kind,
  // the pending call closed, then this one held.
  void start_tool_call(qorv_inference::schema::StreamBuffer& buffer,
                       qorv_inference::schema::LMOutput& output, std::string key,
                       std::optional<std::string> id, std::optional<std::string> name,
                       std::string arguments, std::vector<qorv_core::Event>& events) const;
  void append_tool_arguments(qorv_inference::schema::StreamBuffer& buffer,
                             std::string_view piece) const;

  // The parts the mixin awaits between: whether a block is pending, and closing it once its
  // end event went out (the item added, the text cleared).
  bool thinking_pending(const qorv_inference::schema::StreamBuffer& buffer) const;
  static bool text_pending(const qorv_inference::schema::StreamBuffer& buffer);
  static void close_thinking(qorv_inference::schema::StreamBuffer& buffer,
                             qorv_inference::schema::LMOutput& output);
  static void close_text(qorv_inference::schema::StreamBuffer& buffer,
                         qorv_inference::schema::LMOutput& output);
  // Sets the kind and id; the start event of a text or thinking block, none otherwise.
  static std::optional<qorv_core::Event> open(std::string_view type_,
                                              qorv_inference::schema::StreamBuffer& buffer);
  // The held tool call as one ToolCall: ValueError for a call without id or name or whose
  // arguments are no JSON object, the JSON reader's error for arguments that are not JSON.
  // On any error nothing is added and the call stays held.
  static void close_tool_call(qorv_inference::schema::StreamBuffer& buffer,
                              qorv_inference::schema::LMOutput& output);
  // One streamed call as a ToolCall, with close_tool_call's errors; `key` names it in them.
  static qorv_inference::schema::ToolCall make_tool_call(std::string_view key,
                                                         const qorv_core::Json& id,
                                                         const qorv_core::Json& name,
                                                         const qorv_core::Json& arguments);

 private:
  bool thinking_enabled_;
};

}  // namespace qorv_inference::lm_invoker::mixin
