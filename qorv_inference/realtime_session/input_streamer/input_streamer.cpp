/*
 * Holds the part the input streamers share: initialize stores the conversation's state and queue,
 * close drops them, and the checks look at whether they are still there. The coroutines
 * initialize, close and _check_termination yield once before they touch the members, so other
 * tasks can run in between.
 */
#include "qorv_inference/realtime_session/input_streamer/input_streamer.hpp"

#include <utility>

#include "qorv_inference/realtime_session/yield.hpp"

namespace qorv_inference::realtime_session::input_streamer {

const qorv_core::Logger& BaseInputStreamer::_logger() {
  static const qorv_core::Logger logger = qorv_core::LoggerManager().get_logger(
      "qorv_inference.realtime_session.input_streamer.input_streamer");
  return logger;
}

qorv_core::Task<void> BaseInputStreamer::initialize(
    std::shared_ptr<schema::RealtimeState> state_,
    std::shared_ptr<schema::RealtimeEventQueue> input_queue_) {
  co_await yield_once();
  state = std::move(state_);
  input_queue = std::move(input_queue_);
  _logger().info("Starting '" + std::string(_class_name()) + "'. " + _additional_message());
}

qorv_core::Task<void> BaseInputStreamer::stream_input() {
  // The co_return makes this a coroutine, so the error is raised when the task is awaited, not at
  // the call.
  throw qorv_core::NotImplementedError("");
  co_return;
}

qorv_core::Task<void> BaseInputStreamer::close() {
  co_await yield_once();
  state.reset();
  input_queue.reset();
}

void BaseInputStreamer::_validate_initialization() const {
  if (!input_queue || !state) throw NotInitializedError::for_class(_class_name());
}

qorv_core::Task<void> BaseInputStreamer::_check_termination() {
  co_await yield_once();
  // A close that ran during the yield has dropped the state: a closed streamer stops too.
  if (!state || state->get_terminated()) throw qorv_core::CancelledError("");
}

}  // namespace qorv_inference::realtime_session::input_streamer
