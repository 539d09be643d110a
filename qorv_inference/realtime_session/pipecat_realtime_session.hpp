// [BETA] Defines a realtime session module to interact with Pipecat agents.
//
//   #include "qorv_inference/realtime_session/input_streamer/file_input_streamer.hpp"
//   qorv_inference::realtime_session::PipecatRealtimeSession session("ws://127.0.0.1:8765/ws");
//   auto question = std::make_shared<
//       qorv_inference::realtime_session::input_streamer::FileInputStreamer>("question.wav");
//   qorv_inference::realtime_session::InputStreamers inputs{question};
//   co_await session.start(inputs, std::nullopt);
//
// Every binary WebSocket message, either way, is one serialized `pipecat.Frame`
// (qorv_inference/realtime_session/protocol/frames.proto). Microphone audio goes out as audio
// frames at 16 kHz mono; the agent's audio (converted to 24 kHz mono), text, transcriptions,
// messages and interruptions come back as events. The conversation ends when an input
// streamer or the agent's end of the stream puts the termination activity on the input queue.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "qorv_core/retry.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/realtime_session/conversation.hpp"
#include "qorv_inference/realtime_session/realtime_session.hpp"

namespace qorv_support::websocket {
class Connection;
}

namespace pipecat {
class Frame;
class AudioRawFrame;
}  // namespace pipecat

namespace qorv_inference::realtime_session {

// The largest incoming WebSocket message the session's connection accepts, in bytes.
inline constexpr std::size_t PIPECAT_MAX_FRAME_SIZE = 16777216;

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
