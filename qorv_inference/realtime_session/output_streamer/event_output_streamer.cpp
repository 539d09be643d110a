/*
 * Translates realtime events into emitter events. Text goes out as fragments or activities and
 * audio as raw bytes, while other data types fall through without an emit. The console mode in the
 * shared state remembers who spoke last, and a change of speaker puts a start marker before the
 * fragment.
 */
#include "qorv_inference/realtime_session/output_streamer/event_output_streamer.hpp"

#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/schema/activity.hpp"
#include "qorv_inference/schema/events.hpp"

namespace qorv_inference::realtime_session::output_streamer {

using schema::RealtimeDataType;
using schema::RealtimeEventType;

const std::map<RealtimeEventType, std::string>& ROLE_MAP() {
  static const std::map<RealtimeEventType, std::string> map{
      {RealtimeEventType::INPUT, "user"}, {RealtimeEventType::OUTPUT, "assistant"}};
  return map;
}

EventOutputStreamer::EventOutputStreamer(std::shared_ptr<qorv_core::EventEmitter> event_emitter)
    : event_emitter(std::move(event_emitter)) {
  // Tests the member through this->, because the parameter of the same name has already been moved
  // from.
  if (!this->event_emitter) throw qorv_core::ValueError("event_emitter must not be None.");
}

qorv_core::Task<void> EventOutputStreamer::handle(const schema::RealtimeEvent& event) {
  _validate_initialization();
  if (event.data_type == RealtimeDataType::TEXT) {
    co_await _handle_text_event(event);
  } else if (event.data_type == RealtimeDataType::AUDIO) {
    co_await _handle_audio_event(event);
  }
}

qorv_core::Task<void> EventOutputStreamer::_handle_text_event(const schema::RealtimeEvent& event) {
  if (event.type == RealtimeEventType::INPUT || event.type == RealtimeEventType::OUTPUT) {
    co_await _handle_transcription_start(event.type);
    qorv_core::Event fragment;
    fragment.value = event.text();
    co_await event_emitter->emit(std::move(fragment));
  } else if (event.type == RealtimeEventType::ACTIVITY) {
    // Recording the activity as the mode makes the next fragment open with a marker again, even
    // from the same speaker: input, input, activity, input emits marker, fragment, fragment,
    // activity, marker, fragment.
    co_await state->set_console_mode(RealtimeEventType::ACTIVITY);
    const qorv_inference::schema::Activity activity(event.text(), event.metadata);
    auto activity_event = qorv_inference::schema::ActivityEvent::from_activity(std::nullopt, activity);
    co_await event_emitter->emit(std::move(activity_event));
  }
}

qorv_core::Task<void> EventOutputStreamer::_handle_audio_event(const schema::RealtimeEvent& event) {
  qorv_core::Event audio;
  audio.value = qorv_core::Event::bytes(event.bytes());
  // The type's text travels with the bytes so that a handler can tell audio from a text fragment.
  audio.value_type = std::string(qorv_core::enum_text(event.data_type));
  co_await event_emitter->emit(std::move(audio));
}

qorv_core::Task<void> EventOutputStreamer::_handle_transcription_start(RealtimeEventType event_type) {
  const auto mode = co_await state->get_console_mode();
  // The same speaker is still talking, so the run already has its marker.
  if (mode == event_type) co_return;
  co_await state->set_console_mode(event_type);
  qorv_core::Event marker;
  // An output event gives "assistant_transcription_start". The at() call throws for a type outside
  // the map, so callers may pass only INPUT or OUTPUT.
  marker.type = ROLE_MAP().at(event_type) + "_transcription_start";
  co_await event_emitter->emit(std::move(marker));
}

}  // namespace qorv_inference::realtime_session::output_streamer
