// Anthropic message stream events -> block events for the caller, and the final LMOutput.
// Sans-I/O: fed one parsed event at a time. It accumulates the message as the provider's
// own stream reader does (text, thinking, signature, citation and input-JSON deltas, each by
// its block's index, so blocks whose deltas interleave keep apart) and hands each finished
// block to the same processors as the standard path (output.hpp), in the order the blocks
// began, so the streamed output equals the standard output of the same message.
//
//   anthropic::StreamAssembler assembler(settings);
//   qorv_inference::schema::LMOutput output = co_await lm_invoker::drive_stream(events, assembler,
//   streamer);
//
// A tool input that the model was cut off inside (stop reason "max_tokens") is read as the
// provider's client reads it: what the cut left unfinished is left out.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qorv_core/event.hpp"
#include "qorv_core/json.hpp"
#include "qorv_inference/lm_invoker/anthropic/output.hpp"
#include "qorv_inference/lm_invoker/stream_driver.hpp"
#include "qorv_inference/schema/lm_output.hpp"

namespace qorv_inference::lm_invoker::anthropic {

// What one stream event asks of the caller, in this order: the first-chunk mark (every event
// counts as a chunk; the streamer keeps only the first), then the events.
using StreamStep = lm_invoker::StreamStep;

class StreamAssembler {
 public:
  explicit StreamAssembler(OutputSettings settings = {});

  // Raises the provider's error for an "error" event; ProviderError
  // "anthropic.APIResponseValidationError" for a tool input that is not JSON (at its block's
  // stop; one cut off is taken as far as it goes and refused at "message_stop" unless the
  // stop reason is "max_tokens"), a block event before "message_start", a second
  // "message_start" and a stop of a block never started; and what the block processors raise
  // (a structured output that does not validate). Events after "message_stop" change nothing.
  StreamStep feed(const qorv_core::Json& event);
  // The same, into `step`, which is emptied first and keeps its room for the next event.
  void feed(const qorv_core::Json& event, StreamStep& step);

  // True once "message_stop" was fed.
  bool finished() const noexcept { return finished_; }
  // The message accumulated so far, shaped as a non-streamed response.
  const qorv_core::Json& message() const noexcept { return message_; }

  // The post-processed output, once. Raises ProviderError "anthropic.APIConnectionError"
  // unless "message_stop" came: a stream cut before its end holds no complete answer.
  qorv_inference::schema::LMOutput finish();

 private:
  OutputSettings settings_;
  qorv_core::Json message_;
  qorv_inference::schema::LMOutput output_{};
  // The id of the block started last, for a delta that names no started block.
  std::string block_id_{};
  // Per started block, by index: its id and whether it stopped.
  std::vector<std::string> block_ids_{};
  std::vector<bool> stopped_{};
  // Blocks before this index are in the output.
  std::size_t processed_ = 0;
  // The raw input JSON of each tool block by index, parsed at the block's stop.
  std::map<std::size_t, std::string> json_buffers_{};
  // The first tool block whose input was cut off inside (read as far as it goes).
  std::optional<std::size_t> cut_input_{};
  bool started_ = false;
  bool finished_ = false;

  // The accumulated block an event's "index" names; none when it names no started block.
  qorv_core::Json* block_at(const qorv_core::Json& event, std::size_t* index = nullptr);
  void start_block(const qorv_core::Json& event, StreamStep& step);
  void apply_delta(const qorv_core::Json& event, StreamStep& step);
  void stop_block(const qorv_core::Json& event, StreamStep& step);
  void apply_message_delta(const qorv_core::Json& event);
  // The stopped blocks, in index order, up to the first that has not stopped; with `all`,
  // every stopped block.
  void process_stopped(bool all);
  void stop_message();
};

}  // namespace qorv_inference::lm_invoker::anthropic
