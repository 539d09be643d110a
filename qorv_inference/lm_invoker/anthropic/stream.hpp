// Anthropic message stream events -> block events for the caller, and the final LMOutput.
// Sans-I/O: fed one parsed event at a time. It accumulates the message as the provider's
// own stream reader does (text, thinking, signature, citation and input-JSON deltas) and
// hands each finished block to the same processors as the standard path (output.hpp), so
// the streamed output equals the standard output of the same message.
//
//   anthropic::StreamAssembler assembler(settings);
//   while (true) {
//     std::optional<qorv_core::Json> event = co_await events.next();
//     if (!event) break;
//     anthropic::StreamStep step = assembler.feed(*event);   // raises an "error" event
//     if (step.mark_first_chunk) streamer.mark_first_chunk();
//     for (auto& e : step.events) co_await streamer.emit(std::move(e));
//   }
//   qs::LMOutput output = assembler.finish();   // raises when "message_stop" never came
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qorv_core/event.hpp"
#include "qorv_core/json.hpp"
#include "qorv_inference/lm_invoker/anthropic/output.hpp"
#include "qorv_inference/schema/lm_output.hpp"

namespace qorv_inference::lm_invoker::anthropic {

// What one stream event asks of the caller, in this order.
struct StreamStep {
  // Every event counts as a chunk; the streamer keeps only the first mark.
  bool mark_first_chunk = false;
  std::vector<qorv_core::Event> events{};
};

class StreamAssembler {
 public:
  explicit StreamAssembler(OutputSettings settings = {});

  // Raises the provider's error for an "error" event; ProviderError
  // "anthropic.APIResponseValidationError" for a tool input that is not JSON at its block's
  // stop, a block event before "message_start", a second "message_start" and a stop of a
  // block never started; and what the block processors raise (a structured output that does
  // not validate). Events after "message_stop" change nothing.
  StreamStep feed(const qorv_core::Json& event);
  // The same, into `step`, which is emptied first and keeps its room for the next event.
  void feed(const qorv_core::Json& event, StreamStep& step);

  // True once "message_stop" was fed.
  bool finished() const noexcept { return finished_; }
  // The message accumulated so far, shaped as a non-streamed response.
  const qorv_core::Json& message() const noexcept { return message_; }

  // The post-processed output, once. Raises ProviderError "anthropic.APIConnectionError"
  // unless "message_stop" came: a stream cut before its end holds no complete answer.
  qs::LMOutput finish();

 private:
  OutputSettings settings_;
  qorv_core::Json message_;
  qs::LMOutput output_{};
  std::string block_id_{};
  // The raw input JSON of each tool block by index, parsed at the block's stop.
  std::map<std::size_t, std::string> json_buffers_{};
  bool started_ = false;
  bool finished_ = false;

  // The accumulated block an event's "index" names; none when it names no started block.
  qorv_core::Json* block_at(const qorv_core::Json& event, std::size_t* index = nullptr);
  void start_block(const qorv_core::Json& event, StreamStep& step);
  void apply_delta(const qorv_core::Json& event, StreamStep& step);
  void stop_block(const qorv_core::Json& event, StreamStep& step);
  void apply_message_delta(const qorv_core::Json& event);
};

}  // namespace qorv_inference::lm_invoker::anthropic
