#include "qorv_inference/realtime_session/schema/realtime_state.hpp"

#include <utility>

namespace qorv_inference::realtime_session::schema {

RealtimeState::RealtimeState(bool interruption, RealtimeEventType console_mode,
                             std::any session_handler)
    : interruption_(interruption),
      console_mode_(console_mode),
      session_handler_(std::move(session_handler)) {}

qorv_core::Task<void> RealtimeState::set_interruption(bool value) {
  auto guard = co_await interruption_lock_.scoped_lock();
  interruption_ = value;
}

qorv_core::Task<bool> RealtimeState::get_interruption() {
  auto guard = co_await interruption_lock_.scoped_lock();
  co_return interruption_;
}

qorv_core::Task<void> RealtimeState::set_console_mode(RealtimeEventType value) {
  auto guard = co_await console_mode_lock_.scoped_lock();
  console_mode_ = value;
}

qorv_core::Task<RealtimeEventType> RealtimeState::get_console_mode() {
  auto guard = co_await console_mode_lock_.scoped_lock();
  co_return console_mode_;
}

qorv_core::Task<void> RealtimeState::set_session_handler(std::any value) {
  auto guard = co_await session_handler_lock_.scoped_lock();
  session_handler_ = std::move(value);
}

qorv_core::Task<std::any> RealtimeState::get_session_handler() {
  auto guard = co_await session_handler_lock_.scoped_lock();
  co_return session_handler_;
}

void RealtimeState::set_terminated() {
  if (!terminated_event_.is_set()) terminated_event_.set();
}

qorv_core::Task<void> RealtimeState::wait_terminated() { co_await terminated_event_.wait(); }

}  // namespace qorv_inference::realtime_session::schema
