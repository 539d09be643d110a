/*
 * Gives output streamers their common start and end. The stored state doubles as the "initialized"
 * flag: initialize sets it, close clears it, and _validate_initialization tests it.
 */
#include "qorv_inference/realtime_session/output_streamer/output_streamer.hpp"

#include <utility>

#include "qorv_inference/realtime_session/yield.hpp"

namespace qorv_inference::realtime_session::output_streamer {

const qorv_core::Logger& BaseOutputStreamer::_logger() {
  static const qorv_core::Logger logger = qorv_core::LoggerManager().get_logger(
      "qorv_inference.realtime_session.output_streamer.output_streamer");
  return logger;
}

qorv_core::Task<void> BaseOutputStreamer::initialize(std::shared_ptr<schema::RealtimeState> state_) {
  co_await yield_once();
  state = std::move(state_);
  _logger().info("Starting '" + std::string(_class_name()) + "'. " + _additional_message());
}

qorv_core::Task<void> BaseOutputStreamer::handle(const schema::RealtimeEvent&) {
  throw qorv_core::NotImplementedError("");
  // Unreachable, but it makes this function a coroutine. Without it the body would be a plain
  // function that throws at the call instead of through the task.
  co_return;
}

qorv_core::Task<void> BaseOutputStreamer::close() {
  co_await yield_once();
  state.reset();
}

void BaseOutputStreamer::_validate_initialization() const {
  if (!state) throw NotInitializedError::for_class(_class_name());
}

}  // namespace qorv_inference::realtime_session::output_streamer
