// Stream assembly of the Chat Completions family: chunks in, block events out, one LMOutput
// at the end. Sans-I/O: fed one parsed chunk at a time, it returns the events to emit; the
// stream driver (lm_invoker/stream_driver.hpp) does the emitting and the awaiting.
//
//   namespace openai_chat_completions = qorv_inference::lm_invoker::openai_chat_completions;
//   openai_chat_completions::ChatCompletionsStreamAssembler assembler(mapper);
//   qorv_inference::schema::LMOutput output =
//       co_await qorv_inference::lm_invoker::drive_stream(chunks, assembler, streamer);
//
// Text and thinking deltas form one open block at a time. Tool calls are gathered by their
// index, however their fragments interleave (0, 1, 0, 1), and each is made when the stream
// ends; they stand in the output in the order their index first came, after the text that
// came before them.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "qorv_core/event.hpp"
#include "qorv_core/json.hpp"
#include "qorv_inference/lm_invoker/mixin/block_accumulator.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions/output.hpp"
#include "qorv_inference/lm_invoker/stream_driver.hpp"
#include "qorv_inference/schema/lm_output.hpp"
#include "qorv_inference/schema/stream_buffer.hpp"

namespace qorv_inference::lm_invoker::openai_chat_completions {

// What one chunk asks of the caller, in this order: the first-chunk mark, the events, then
// the error of the chunk (raised after the events before it went out).
using StreamStep = lm_invoker::StreamStep;
// The end of the stream: the end events of the open block, then the output.
using StreamEnd = lm_invoker::StreamEnd;

// Only the choice of index 0 is assembled: a request with "n" above 1 streams several
// choices through one connection, and joining their deltas would corrupt the answer.
class ChatCompletionsStreamAssembler {
 public:
  // `keep_chunks`: the output's metadata holds every chunk, as streamed, under
  // "raw_response".
  explicit ChatCompletionsStreamAssembler(const OutputMapper& mapper, bool keep_chunks = false);

  // One chunk: embedded error check (raised), first-chunk mark, the deltas of choice 0,
  // citations and analytics. A kept chunk is moved out of `chunk`.
  void feed(qorv_core::Json& chunk, StreamStep& step);
  StreamStep feed(const qorv_core::Json& chunk);
  // Closes the open block, makes the tool calls, normalises them and appends the collected
  // citations. Raises when a tool call cannot be made (no id or name, arguments that are not
  // a JSON object).
  StreamEnd finish();

  void _process_thinking_delta(const qorv_core::Json& delta,
                               std::vector<qorv_core::Event>& events);
  void _process_text_delta(const qorv_core::Json& delta, std::vector<qorv_core::Event>& events);
  void _process_tool_call_delta(const qorv_core::Json& delta,
                                std::vector<qorv_core::Event>& events);

  // What was streamed so far, for the error of a call that cannot be assembled: the answer
  // text and every tool call with its raw argument text, in the order the calls began.
  std::string streamed_text() const;
  qorv_core::Json raw_tool_calls() const;

 private:
  // A call gathered by its index; `position` is the output's size when its index first came.
  struct PendingCall {
    std::string key;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::string arguments;
    std::size_t position = 0;
  };

  void make_tool_calls();

  const OutputMapper& mapper_;
  mixin::BlockAccumulator blocks_;
  qorv_inference::schema::StreamBuffer buffer_{};
  qorv_inference::schema::LMOutput output_{};
  qorv_inference::schema::LMOutput citation_output_{};
  std::vector<PendingCall> calls_{};
  bool keep_chunks_ = false;
  qorv_core::Json chunks_ = qorv_core::empty_json_array();
};

}  // namespace qorv_inference::lm_invoker::openai_chat_completions
