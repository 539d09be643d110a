/*
 * Input events come from the application: push checks initialisation and queues the event at once,
 * while stream_input completes without producing anything.
 */
#include "qorv_inference/realtime_session/input_streamer/event_input_streamer.hpp"

#include <utility>

namespace qorv_inference::realtime_session::input_streamer {

void EventInputStreamer::push(schema::RealtimeEvent event) {
  _validate_initialization();
  input_queue->put_nowait(std::move(event));
}

qorv_core::Task<void> EventInputStreamer::stream_input() {
  co_return;
}

}  // namespace qorv_inference::realtime_session::input_streamer
