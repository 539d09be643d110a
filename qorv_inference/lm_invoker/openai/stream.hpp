// Responses API stream events -> block and activity events, and the final response.
// Sans-I/O: fed one parsed event at a time; the invoker does the emitting and the awaiting.
//
//   openai::StreamAssembler assembler;
//   while (auto event = co_await events.next()) {
//     openai::StreamStep step = assembler.feed(*event);   // raises embedded errors
//     if (step.mark_first_chunk) streamer.mark_first_chunk();
//     for (auto& e : step.events) co_await streamer.emit(std::move(e));
//     if (step.final_response) fill(output, *step.final_response);
//   }
//   assembler.finish();   // raises when the stream ended before its terminal event
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qorv_core/event.hpp"
#include "qorv_core/json.hpp"
#include "qorv_inference/utils/openai.hpp"

namespace qorv_inference::lm_invoker::openai {

// The error a failed response or an "error" event stands for: message, code and status
// code read from `error` (a mapping, or null for the provider's default message).
utils::EmbeddedProviderError build_embedded_error(const qorv_core::Json& error);

// What one stream event asks of the caller, in this order.
struct StreamStep {
  bool mark_first_chunk = false;
  std::vector<qorv_core::Event> events{};
  // The response of "response.completed" or "response.incomplete", to be mapped.
  std::optional<qorv_core::Json> final_response{};
};

// The activity event of a finished output item (web search, MCP tool listing, MCP call);
// none for other items. MCP call arguments that are not JSON raise the JSON error.
std::optional<qorv_core::Event> stream_activity(const qorv_core::Json& item);

class StreamAssembler {
 public:
  // Raises the embedded error of an "error" or "response.failed" event.
  StreamStep feed(const qorv_core::Json& event);
  // True once a terminal event ("response.completed", "response.incomplete") was fed.
  bool finished() const noexcept { return finished_; }
  // Raises ProviderError "openai.APIConnectionError" unless finished: a stream cut before
  // its terminal event holds no complete answer.
  void finish() const;

 private:
  // One open block per kind, so interleaved kinds keep their own ids.
  std::string text_id_{};
  std::string thinking_id_{};
  std::string code_id_{};
  bool finished_ = false;
  // Reasoning text may stream without its part being announced first.
  bool reasoning_text_open_ = false;

  void open_reasoning_text(StreamStep& step);
};

}  // namespace qorv_inference::lm_invoker::openai
