// [BETA] Defines the PipecatRealtimeOrchestrator.
// It runs the loops of one Pipecat agent's WebSocket connection.
//
//   // inside the session's TaskGroup body, once the connection is open:
//   auto orchestrator = std::make_shared<qorv_inference::realtime_session::PipecatRealtimeOrchestrator>(
//       connection, tg, input_queue, output_queue, inputs, outputs, state, logger);
//   co_await orchestrator->start();  // ends by cancellation at the termination activity
//
// Every binary WebSocket message, either way, is one serialized `pipecat.Frame`
// (qorv_inference/realtime_session/protocol/frames.proto). Microphone audio goes out as audio
// frames at 16 kHz mono, at most MAX_AUDIO_FRAME_BYTES each; the agent's audio (converted to
// 24 kHz mono through one streaming resampler), text, transcriptions, messages and
// interruptions come back as events. The end of the agent's stream queues the termination.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "qorv_core/task.hpp"
#include "qorv_inference/realtime_session/conversation.hpp"

namespace qorv_support::websocket {
class Connection;
}

namespace pipecat {
class Frame;
class AudioRawFrame;
}  // namespace pipecat

namespace qorv_inference::realtime_session {

namespace pipecat {

// The members of the Frame message's oneof `frame`: the kinds of frame an agent sends.
struct OutputType {
  static constexpr const char* AUDIO = "audio";
  static constexpr const char* INTERRUPTION = "interruption";
  static constexpr const char* MESSAGE = "message";
  static constexpr const char* TEXT = "text";
  static constexpr const char* TRANSCRIPTION = "transcription";
};

class AudioConverter;

// The most audio one frame to the agent carries: one input chunk (100 ms at 16 kHz mono), so
// a frame and its format always travel in one WebSocket frame.
inline constexpr std::size_t MAX_AUDIO_FRAME_BYTES = 3200;

}  // namespace pipecat

class PipecatRealtimeOrchestrator : public BaseRealtimeOrchestrator {
 public:
  PipecatRealtimeOrchestrator(std::shared_ptr<qorv_support::websocket::Connection> websocket,
                              qorv_core::TaskGroup& task_group,
                              std::shared_ptr<schema::RealtimeEventQueue> input_queue,
                              std::shared_ptr<schema::RealtimeEventQueue> output_queue,
                              InputStreamers input_streamers, OutputStreamers output_streamers,
                              std::shared_ptr<schema::RealtimeState> state,
                              qorv_core::Logger logger);
  ~PipecatRealtimeOrchestrator() override;

  std::shared_ptr<qorv_support::websocket::Connection> websocket;

  // Reads the agent's messages until the stream ends; the termination activity is queued
  // however it ends (then an error, or the cancellation, goes on).
  qorv_core::Task<void> _receive_model_output() override;
  // One decoded frame to the queues.
  qorv_core::Task<void> _process_model_output(const ::pipecat::Frame& frame);
  // The frame's audio as 24 kHz mono PCM; none for an unsupported channel count.
  std::optional<schema::RealtimeBytes> _convert_output_audio(const ::pipecat::AudioRawFrame& audio);

 protected:
  qorv_core::Task<void> _send_event(const schema::RealtimeEvent& event) override;

 private:
  // Queues what the resampler still holds of the agent's audio.
  void end_output_audio();
  // One streaming resampler per connection (a new stream when the agent's format changes).
  std::unique_ptr<pipecat::AudioConverter> converter_;
};

}  // namespace qorv_inference::realtime_session
