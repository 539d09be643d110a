// EventInputStreamer: input events pushed by the application itself.
//
//   namespace rs = qorv_inference::realtime_session;
//   using rs::schema::RealtimeEvent;
//   auto pushed = std::make_shared<rs::input_streamer::EventInputStreamer>();
//   // once the conversation has initialised it, from code on its executor (the last ends it):
//   pushed->push(RealtimeEvent::input_text("Hello"));
//   pushed->push(RealtimeEvent::activity(rs::schema::RealtimeActivityType::TERMINATION));
#pragma once

#include "qorv_inference/realtime_session/input_streamer/input_streamer.hpp"

namespace qorv_inference::realtime_session::input_streamer {

class EventInputStreamer : public BaseInputStreamer {
 public:
  EventInputStreamer() = default;

  // Does nothing: events arrive through push.
  qorv_core::Task<void> stream_input() override;
  // Puts `event` on the input queue without waiting; NotInitializedError before initialize or
  // after close. Never suspends; call it on the conversation's executor.
  void push(schema::RealtimeEvent event);

  std::string_view _class_name() const override { return "EventInputStreamer"; }
  std::string _additional_message() const override { return "Awaiting pushed input events."; }
};

}  // namespace qorv_inference::realtime_session::input_streamer
