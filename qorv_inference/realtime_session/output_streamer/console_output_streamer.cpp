/*
 * Prints a conversation's text by giving EventOutputStreamer an emitter with a print handler. Its
 * handle passes on text events alone, so audio bytes never reach that handler.
 */
#include "qorv_inference/realtime_session/output_streamer/console_output_streamer.hpp"

namespace qorv_inference::realtime_session::output_streamer {

ConsoleOutputStreamer::ConsoleOutputStreamer()
    : EventOutputStreamer(
          std::make_shared<qorv_core::EventEmitter>(qorv_core::EventEmitter::with_print_handler())) {}

qorv_core::Task<void> ConsoleOutputStreamer::handle(const schema::RealtimeEvent& event) {
  _validate_initialization();
  if (event.data_type == schema::RealtimeDataType::TEXT) co_await _handle_text_event(event);
}

}  // namespace qorv_inference::realtime_session::output_streamer
