// Responses API stream events -> block and activity events, and the final response.
// Sans-I/O: fed one parsed event at a time; the stream driver (lm_invoker/stream_driver.hpp)
// does the emitting and the awaiting.
//
//   namespace openai = qorv_inference::lm_invoker::openai;
//   openai::ResponsesStreamAssembly assembly(map_response);   // the invoker's output mapping
//   qorv_inference::schema::LMOutput output =
//       co_await qorv_inference::lm_invoker::drive_stream(events, assembly, streamer);
//
// Function calls need no assembly here: the terminal event's response holds each whole
// call, in output order, however their argument deltas interleaved.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qorv_core/event.hpp"
#include "qorv_core/json.hpp"
#include "qorv_inference/lm_invoker/stream_driver.hpp"
#include "qorv_inference/schema/lm_output.hpp"
#include "qorv_inference/utils/openai.hpp"

namespace qorv_inference::lm_invoker::openai {

// The error a failed response or an "error" event stands for: message, code and status
// code read from `error` (a mapping, or null for the provider's default message).
utils::EmbeddedProviderError build_embedded_error(const qorv_core::Json& error);

// What one stream event asks of the caller, in this order.
struct StreamStep : lm_invoker::StreamStep {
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
  // The same, into `step`, which is emptied first and keeps its room for the next event.
  void feed(const qorv_core::Json& event, StreamStep& step);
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

// The family's assembler for the stream driver: the events of StreamAssembler, and the final
// response mapped into the output by `map_response` (the invoker's output mapping; what it
// raises ends the call once the event's own events went out).
class ResponsesStreamAssembly {
 public:
  using MapResponse =
      std::function<void(const qorv_core::Json& response, qorv_inference::schema::LMOutput&)>;
  explicit ResponsesStreamAssembly(MapResponse map_response)
      : map_response_(std::move(map_response)) {}

  void feed(const qorv_core::Json& event, lm_invoker::StreamStep& step);
  // Raises like StreamAssembler::finish for a stream cut before its terminal event.
  qorv_inference::schema::LMOutput finish();

 private:
  StreamAssembler events_{};
  StreamStep step_{};
  MapResponse map_response_;
  qorv_inference::schema::LMOutput output_{};
};

}  // namespace qorv_inference::lm_invoker::openai
