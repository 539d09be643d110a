// [BETA] Defines the LiveKitRealtimeOrchestrator.
// It runs the loops of one conversation in a LiveKit room.
//
//   // inside the session's TaskGroup body, once the room is connected:
//   auto orchestrator = std::make_shared<qorv_inference::realtime_session::LiveKitRealtimeOrchestrator>(
//       room, tg, input_queue, output_queue, inputs, outputs, state, logger);
//   co_await orchestrator->start();  // ends by cancellation at the termination activity
//
// The caller's audio goes out through the microphone track "input_audio"; text input is
// logged and dropped. The agent's audio tracks pass the noise gate and are resampled to
// 24 kHz, one resampler per track; the "lk.transcription" text streams become output text
// (the agent's, followed by a text-complete activity) or input text (the caller's own).
#pragma once

#include <memory>
#include <span>
#include <string>

#include "qorv_core/task.hpp"
#include "qorv_inference/realtime_session/conversation.hpp"
#include "qorv_inference/realtime_session/livekit/audio.hpp"
#include "qorv_inference/realtime_session/livekit/room.hpp"

namespace qorv_inference::realtime_session {

class FloatResampler;

namespace livekit {

// Defines valid keys in LiveKit Realtime Session.
struct Key {
  static constexpr const char* INPUT_AUDIO = "input_audio";
  static constexpr const char* LK_TRANSCRIPTION = "lk.transcription";
  static constexpr const char* LK_TRANSCRIPTION_FINAL = "lk.transcription_final";
  static constexpr const char* TRACK_SUBSCRIBED = "track_subscribed";
  static constexpr const char* TRUE = "true";
};

}  // namespace livekit

class LiveKitRealtimeOrchestrator : public BaseRealtimeOrchestrator {
 public:
  LiveKitRealtimeOrchestrator(std::shared_ptr<livekit::Room> room, qorv_core::TaskGroup& task_group,
                              std::shared_ptr<schema::RealtimeEventQueue> input_queue,
                              std::shared_ptr<schema::RealtimeEventQueue> output_queue,
                              InputStreamers input_streamers, OutputStreamers output_streamers,
                              std::shared_ptr<schema::RealtimeState> state,
                              qorv_core::Logger logger);

  std::shared_ptr<livekit::Room> room;
  std::shared_ptr<livekit::AudioSource> _audio_source;

  // Publishes the microphone track, then registers the track and text-stream handlers.
  qorv_core::Task<void> _setup_room();
  void _on_audio_output(std::shared_ptr<livekit::Track> track,
                        std::shared_ptr<livekit::RemoteTrackPublication> publication,
                        std::shared_ptr<livekit::RemoteParticipant> participant);
  void _on_text_output(std::shared_ptr<livekit::TextStreamReader> reader,
                       std::string participant_identity);
  qorv_core::Task<void> _process_audio_output(std::shared_ptr<livekit::AudioStream> audio_stream);
  qorv_core::Task<void> _process_text_output(std::shared_ptr<livekit::TextStreamReader> reader,
                                             std::string identity);
  // The noise gate and the PCM conversion of livekit/audio.hpp.
  static bool _is_noise_audio(const livekit::AudioFrameEvent& audio_event);
  static schema::RealtimeBytes _resample_audio(FloatResampler& resampler,
                                               const schema::RealtimeBytes& audio);
  static schema::RealtimeBytes _to_pcm16(std::span<const float> samples);

 protected:
  qorv_core::Task<void> _setup() override;
  qorv_core::Task<void> _send_event(const schema::RealtimeEvent& event) override;
  bool _has_receive_task() const override { return false; }
  bool _filters_interruptions() const override { return false; }
};

}  // namespace qorv_inference::realtime_session
