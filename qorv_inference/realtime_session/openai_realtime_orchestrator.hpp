// [BETA] Defines the OpenAIRealtimeOrchestrator.
// It runs the loops of one OpenAI Realtime connection.
//
//   // inside the session's TaskGroup body, once the session update has gone out:
//   auto orchestrator = std::make_shared<qorv_inference::realtime_session::OpenAIRealtimeOrchestrator>(
//       connection, tg, input_queue, output_queue, inputs, outputs, state, logger);
//   co_await orchestrator->start();  // ends by cancellation at the termination activity
//
// Text input becomes a user message item followed by a response request; audio input (16 kHz
// from the input streamers) is resampled to the 24 kHz the service takes for "audio/pcm",
// with one resampler per connection, and appended as base64; the resampler's last block goes
// out when the input ends (the termination activity). The model's audio and the
// transcript of it go to the output queue, "response.done" as a text-complete activity. The
// end of the server's event stream, however it ends, queues the termination activity.
#pragma once

#include <memory>
#include <vector>

#include "qorv_clients/openai/realtime.hpp"
#include "qorv_core/json.hpp"
#include "qorv_inference/realtime_session/conversation.hpp"
#include "qorv_support/media/resampler.hpp"

namespace qorv_inference::realtime_session {

namespace openai_realtime {

// Defines valid keys in OpenAI Realtime Session.
struct Key {
  static constexpr const char* CONTENT = "content";
  static constexpr const char* INPUT_TEXT = "input_text";
  static constexpr const char* MODALITIES = "modalities";
  static constexpr const char* ROLE = "role";
  static constexpr const char* TEXT = "text";
  static constexpr const char* TYPE = "type";
};

// Defines valid input types in OpenAI Realtime Session.
struct InputType {
  static constexpr const char* MESSAGE = "message";
  static constexpr const char* USER = "user";
};

// Defines valid output types in OpenAI Realtime Session.
struct OutputType {
  static constexpr const char* OUTPUT_AUDIO = "response.output_audio.delta";
  static constexpr const char* OUTPUT_TEXT = "response.output_audio_transcript.delta";
  static constexpr const char* TEXT_DONE = "response.done";
};

}  // namespace openai_realtime

class OpenAIRealtimeOrchestrator : public BaseRealtimeOrchestrator {
 public:
  OpenAIRealtimeOrchestrator(std::shared_ptr<qorv_clients::openai::RealtimeConnection> connection,
                             qorv_core::TaskGroup& task_group,
                             std::shared_ptr<schema::RealtimeEventQueue> input_queue,
                             std::shared_ptr<schema::RealtimeEventQueue> output_queue,
                             InputStreamers input_streamers, OutputStreamers output_streamers,
                             std::shared_ptr<schema::RealtimeState> state, qorv_core::Logger logger);

  // One pass over the server events; the termination activity is queued however it ends.
  qorv_core::Task<void> _receive_model_output() override;
  // Strict base64; empty bytes (and the warning "Unable to decode audio payload.") when not.
  schema::RealtimeBytes _decode_audio(const qorv_core::Json& encoded_audio);

  std::shared_ptr<qorv_clients::openai::RealtimeConnection> connection;

 protected:
  qorv_core::Task<void> _send_event(const schema::RealtimeEvent& event) override;
  // Appends what the resampler still holds, so every sample that came in goes out.
  qorv_core::Task<void> _end_input() override;

 private:
  qorv_core::Task<void> receive_pass();
  qorv_core::Task<void> send_now(const schema::RealtimeEvent& event);
  qorv_core::Task<void> append(const std::string& pcm);
  // Made at the first audio input: one stream state for the whole connection.
  std::unique_ptr<qorv_support::media::PcmResampler> resampler_;
};

}  // namespace qorv_inference::realtime_session
