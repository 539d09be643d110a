// The xAI chat stream without I/O: GetChatCompletionChunk messages (their JSON form) in, the
// events to emit and the accumulated response out. Thinking and text deltas open blocks with
// start events; the caller's tool calls are buffered by id and become ToolCall items when
// their block closes; server-side tool calls only close the open block.
//
//   qorv_inference::lm_invoker::xai::StreamAssembler assembler(settings);
//   qorv_inference::schema::LMOutput output =
//       co_await qorv_inference::lm_invoker::drive_stream(chunks, assembler, streamer);
#pragma once

#include <map>

#include "qorv_core/json.hpp"
#include "qorv_inference/lm_invoker/mixin/block_accumulator.hpp"
#include "qorv_inference/lm_invoker/stream_driver.hpp"
#include "qorv_inference/lm_invoker/xai/output.hpp"
#include "qorv_inference/schema/lm_output.hpp"
#include "qorv_inference/schema/stream_buffer.hpp"

namespace qorv_inference::lm_invoker::xai {

class StreamAssembler {
 public:
  explicit StreamAssembler(OutputSettings settings);

  void feed(qorv_core::Json& chunk, StreamStep& step);
  // Closes the open block; citations, then code-execution results, of the accumulated
  // response come after every streamed item.
  StreamEnd finish();

  // The response accumulated from every chunk so far, in GetChatCompletionResponse's form.
  const qorv_core::Json& accumulated() const noexcept { return accumulated_; }

 private:
  qorv_core::Json& output_at(int index);

  OutputSettings settings_;
  mixin::BlockAccumulator blocks_;
  qorv_inference::schema::StreamBuffer buffer_{};
  qorv_inference::schema::LMOutput output_{};
  qorv_core::Json accumulated_;
  std::map<int, std::size_t> positions_{};
};

}  // namespace qorv_inference::lm_invoker::xai
