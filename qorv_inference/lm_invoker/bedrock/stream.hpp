// Bedrock ConverseStream events -> block events for the caller, and the final LMOutput.
// Sans-I/O: fed one event ({"contentBlockDelta": {...}}, as the client gives them) at a time.
// A text block is one start, one content event per non-empty fragment and one end, under one
// fresh id, and becomes a text item when it stops; a tool use emits nothing and becomes a
// tool call when it stops, its input fragments read as JSON once.
//
//   qorv_inference::lm_invoker::bedrock::StreamAssembler assembler;
//   qorv_inference::schema::LMOutput output =
//       co_await qorv_inference::lm_invoker::drive_stream(events, assembler, streamer);
#pragma once

#include <string>
#include <string_view>

#include "qorv_core/json.hpp"
#include "qorv_inference/lm_invoker/stream_driver.hpp"
#include "qorv_inference/schema/lm_output.hpp"

namespace qorv_inference::lm_invoker::bedrock {

class StreamAssembler {
 public:
  // Every event marks the first chunk. A block start or delta of a kind the invoker does not
  // map (reasoning, citations, images, tool results) is ignored. KeyError for a delta event
  // without "delta" and for a tool input fragment while no tool use is open; ValueError for
  // a tool input that is not JSON (at its block's stop).
  void feed(const qorv_core::Json& event, StreamStep& step);
  // One event given as its type and payload (ConverseStream::next_payload), as feed would
  // take {type: payload}; a delta's text is moved out of `payload` into its event.
  void feed(std::string_view type, qorv_core::Json& payload, StreamStep& step);
  // True once "messageStop" was fed.
  bool finished() const noexcept { return stopped_; }
  // The output, once. Raises the connection error
  // ("botocore.exceptions.EndpointConnectionError") unless "messageStop" came: a block left
  // open holds no whole answer. Metadata may be missing: the output then has no usage.
  ::qorv_inference::schema::LMOutput finish();

 private:
  void start_block(const qorv_core::Json& payload);
  void apply_delta(qorv_core::Json& payload, StreamStep& step);
  // A text fragment (not empty) of a delta.
  void add_text(std::string fragment, StreamStep& step);
  void add_tool_input(const qorv_core::Json& delta);
  void stop_block(StreamStep& step);

  ::qorv_inference::schema::LMOutput output_{};
  // The open text block: its id and text so far (both empty when none is open).
  std::string id_{};
  std::string text_{};
  // The open tool use: its start's "toolUseId" and "name", and its input's JSON text so far.
  bool tool_open_ = false;
  qorv_core::Json tool_call_ = qorv_core::empty_json_object();
  std::string tool_input_{};
  bool stopped_ = false;
};

}  // namespace qorv_inference::lm_invoker::bedrock
