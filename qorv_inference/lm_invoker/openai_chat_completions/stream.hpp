// Stream assembly of the Chat Completions family: chunks in, block events out, one LMOutput
// at the end. Sans-I/O: the invoker feeds it each parsed chunk; the buffer switching is the
// invoker's StreamingBufferMixin.
//
//   ChatCompletionsStreamAssembler assembler(mapper, *this, *streamer);
//   while (auto chunk = co_await stream.next()) co_await assembler.on_chunk(*chunk);
//   LMOutput out = co_await assembler.finish();
#pragma once

#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/lm_invoker/mixin/streaming_buffer_mixin.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions/output.hpp"
#include "qorv_inference/output_transformer/output_transformer_chain.hpp"
#include "qorv_inference/schema/lm_output.hpp"
#include "qorv_inference/schema/stream_buffer.hpp"

namespace qorv_inference::lm_invoker::openai_chat_completions {

// Only the choice of index 0 is assembled: a request with "n" above 1 streams several
// choices through one connection, and joining their deltas would corrupt the answer.
class ChatCompletionsStreamAssembler {
 public:
  ChatCompletionsStreamAssembler(const OutputMapper& mapper, mixin::StreamingBufferMixin& buffers,
                                 output_transformer::OutputTransformerChain& streamer);

  // One chunk: embedded error check, first-chunk mark, the deltas of choice 0, citations
  // and analytics.
  qorv_core::Task<void> on_chunk(const qorv_core::Json& chunk);
  // Closes the open block, normalises the tool calls and appends the collected citations.
  qorv_core::Task<qorv_inference::schema::LMOutput> finish();

  qorv_core::Task<void> _process_thinking_delta(const qorv_core::Json& delta);
  qorv_core::Task<void> _process_text_delta(const qorv_core::Json& delta);
  qorv_core::Task<void> _process_tool_call_delta(const qorv_core::Json& delta);

 private:
  // The buffered tool call must make a ToolCall before the mixin flushes it: the SDK's own
  // errors (ValueError, JSONDecodeError) for a call without id or name or with arguments that
  // are not a JSON object.
  void check_buffered_tool_call() const;

  const OutputMapper& mapper_;
  mixin::StreamingBufferMixin& buffers_;
  output_transformer::OutputTransformerChain& streamer_;
  qorv_inference::schema::StreamBuffer buffer_{};
  qorv_inference::schema::LMOutput output_{};
  qorv_inference::schema::LMOutput citation_output_{};
};

}  // namespace qorv_inference::lm_invoker::openai_chat_completions
