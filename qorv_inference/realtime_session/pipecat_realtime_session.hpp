// [BETA] Defines a realtime session module to interact with Pipecat agents.
//
//   #include "qorv_inference/realtime_session/input_streamer/file_input_streamer.hpp"
//   qorv_inference::realtime_session::PipecatRealtimeSession session("ws://127.0.0.1:8765/ws");
//   auto question = std::make_shared<
//       qorv_inference::realtime_session::input_streamer::FileInputStreamer>("question.wav");
//   qorv_inference::realtime_session::InputStreamers inputs{question};
//   co_await session.start(inputs, std::nullopt);
//
// One conversation is one WebSocket connection to `websocket_url`, whose messages are
// serialized `pipecat.Frame`s (the orchestrator's, pipecat_realtime_orchestrator.hpp):
// microphone audio goes out at 16 kHz mono; the agent's audio (converted to 24 kHz mono),
// text, transcriptions, messages and interruptions come back as events. The conversation ends
// when an input streamer or the agent's end of the stream puts the termination activity on
// the input queue; the connection is closed after the conversation's tasks.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "qorv_core/retry.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/realtime_session/pipecat_realtime_orchestrator.hpp"
#include "qorv_inference/realtime_session/realtime_session.hpp"

namespace qorv_inference::realtime_session {

// The largest incoming WebSocket message the session's connection accepts, in bytes.
inline constexpr std::size_t PIPECAT_MAX_FRAME_SIZE = 16777216;

class PipecatRealtimeSession : public BaseRealtimeSession {
 public:
  // Logs the beta notice, then ImportError (extra "pipecat") when this build lacks the
  // WebSocket client or the audio conversion. The URL is checked only when `start` connects.
  explicit PipecatRealtimeSession(std::string websocket_url,
                                  std::optional<qorv_core::RetryConfig> retry_config = std::nullopt);

  std::string websocket_url;

  qorv_core::Task<void> _start(InputStreamers input_streamers, OutputStreamers output_streamers,
                               std::shared_ptr<schema::RealtimeState> state) override;

 private:
  // The realtime component's (the constructor's body after the base's, and `_start`'s).
  friend struct RealtimeComponent;
  void initialize(std::string websocket_url);
  qorv_core::Task<void> start_conversation(InputStreamers input_streamers,
                                           OutputStreamers output_streamers,
                                           std::shared_ptr<schema::RealtimeState> state);
};

}  // namespace qorv_inference::realtime_session
