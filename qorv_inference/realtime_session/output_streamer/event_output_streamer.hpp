// EventOutputStreamer: hands a conversation's output to an application's event emitter.
//
//   namespace output_streamer = qorv_inference::realtime_session::output_streamer;
//   auto emitter = std::make_shared<qorv_core::EventEmitter>(handlers);
//   auto out = std::make_shared<output_streamer::EventOutputStreamer>(emitter);
//   std::vector<std::shared_ptr<output_streamer::BaseOutputStreamer>> outputs{out};
//   co_await session.start(std::nullopt, outputs);
//
// Transcription fragments become text events, each new speaker's run introduced by a
// "user_transcription_start" or "assistant_transcription_start" event; activities become
// activity events; audio passes through with value_type "audio"; images are dropped.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "qorv_core/event.hpp"
#include "qorv_inference/realtime_session/output_streamer/output_streamer.hpp"

namespace qorv_inference::realtime_session::output_streamer {

// Role text of a transcription's event type.
const std::map<schema::RealtimeEventType, std::string>& ROLE_MAP();

class EventOutputStreamer : public BaseOutputStreamer {
 public:
  explicit EventOutputStreamer(std::shared_ptr<qorv_core::EventEmitter> event_emitter);

  std::shared_ptr<qorv_core::EventEmitter> event_emitter;

  qorv_core::Task<void> handle(const schema::RealtimeEvent& event) override;
  std::string_view _class_name() const override { return "EventOutputStreamer"; }
  std::string _additional_message() const override {
    return "Output events will be emitted via the event emitter.";
  }

  qorv_core::Task<void> _handle_text_event(const schema::RealtimeEvent& event);
  qorv_core::Task<void> _handle_audio_event(const schema::RealtimeEvent& event);
  qorv_core::Task<void> _handle_transcription_start(schema::RealtimeEventType event_type);
};

}  // namespace qorv_inference::realtime_session::output_streamer
