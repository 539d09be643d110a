// Stream assembly of the Chat Completions family: chunks in, block events out, one LMOutput
// at the end. Sans-I/O: fed one parsed chunk at a time, it returns the events to emit; the
// invoker does the emitting and the awaiting.
//
//   ChatCompletionsStreamAssembler assembler(mapper);
//   while (auto chunk = co_await chunks.next()) {
//     StreamStep step = assembler.feed(*chunk);        // raises an embedded error
//     if (step.mark_first_chunk) streamer.mark_first_chunk();
//     for (auto& e : step.events) co_await streamer.emit(std::move(e));
//     if (step.error) std::rethrow_exception(step.error);
//   }
//   StreamEnd end = assembler.finish();
//   for (auto& e : end.events) co_await streamer.emit(std::move(e));
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "qorv_core/event.hpp"
#include "qorv_core/json.hpp"
#include "qorv_inference/lm_invoker/mixin/block_accumulator.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions/output.hpp"
#include "qorv_inference/schema/lm_output.hpp"
#include "qorv_inference/schema/stream_buffer.hpp"

namespace qorv_inference::lm_invoker::openai_chat_completions {

// What one chunk asks of the caller, in this order: the first-chunk mark, the events, then
// the error of a block that could not be closed (raised after the events before it went out).
struct StreamStep {
  bool mark_first_chunk = false;
  std::vector<qorv_core::Event> events{};
  std::exception_ptr error{};
};

// The end of the stream: the end events of the open block, then the output.
struct StreamEnd {
  std::vector<qorv_core::Event> events{};
  qorv_inference::schema::LMOutput output{};
};

// Only the choice of index 0 is assembled: a request with "n" above 1 streams several
// choices through one connection, and joining their deltas would corrupt the answer.
class ChatCompletionsStreamAssembler {
 public:
  explicit ChatCompletionsStreamAssembler(const OutputMapper& mapper);

  // One chunk: embedded error check (raised), first-chunk mark, the deltas of choice 0,
  // citations and analytics.
  StreamStep feed(const qorv_core::Json& chunk);
  // Closes the open block, normalises the tool calls and appends the collected citations.
  // Raises when the last tool call cannot be made.
  StreamEnd finish();

  void _process_thinking_delta(const qorv_core::Json& delta,
                               std::vector<qorv_core::Event>& events);
  void _process_text_delta(const qorv_core::Json& delta, std::vector<qorv_core::Event>& events);
  void _process_tool_call_delta(const qorv_core::Json& delta,
                                std::vector<qorv_core::Event>& events);

  // What was streamed so far, for the error of a call that cannot be assembled: the answer
  // text and every tool call with its raw argument text.
  std::string streamed_text() const;
  const qorv_core::Json& raw_tool_calls() const noexcept { return raw_tool_calls_; }

 private:
  const OutputMapper& mapper_;
  mixin::BlockAccumulator blocks_;
  qorv_inference::schema::StreamBuffer buffer_{};
  qorv_inference::schema::LMOutput output_{};
  qorv_inference::schema::LMOutput citation_output_{};
  qorv_core::Json raw_tool_calls_ = qorv_core::Json::array();
};

}  // namespace qorv_inference::lm_invoker::openai_chat_completions
