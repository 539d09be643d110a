// RealtimeState: what the concurrent tasks of one realtime conversation share.
//
//   using qorv_inference::realtime_session::schema::RealtimeState;
//   auto state = std::make_shared<RealtimeState>();
//   co_await state->set_interruption(true);
//   bool dropping = co_await state->get_interruption();
//   state->set_terminated();  // one way: never cleared
//   co_await state->wait_terminated();
//
// Every field has its own asynchronous lock; all users run on the conversation's executor.
#pragma once

#include <any>

#include "qorv_core/async_queue.hpp"
#include "qorv_core/async_sync.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/realtime_session/schema/realtime_event.hpp"

namespace qorv_inference::realtime_session::schema {

// The unbounded FIFO between producers and the one consumer of each conversation queue.
using RealtimeEventQueue = qorv_core::AsyncQueue<RealtimeEvent>;

class RealtimeState {
 public:
  explicit RealtimeState(bool interruption = false,
                         RealtimeEventType console_mode = RealtimeEventType::ACTIVITY,
                         std::any session_handler = {});
  RealtimeState(const RealtimeState&) = delete;
  RealtimeState& operator=(const RealtimeState&) = delete;

  qorv_core::Task<void> set_interruption(bool value);
  qorv_core::Task<bool> get_interruption();
  qorv_core::Task<void> set_console_mode(RealtimeEventType value);
  qorv_core::Task<RealtimeEventType> get_console_mode();
  // The provider's resumption handle; empty (none) until a provider stores one.
  qorv_core::Task<void> set_session_handler(std::any value);
  qorv_core::Task<std::any> get_session_handler();

  void set_terminated();
  bool get_terminated() const noexcept { return terminated_event_.is_set(); }
  // Returns at once when already terminated.
  qorv_core::Task<void> wait_terminated();

  // The locks, for callers (and tests) that must hold one across their own steps.
  qorv_core::AsyncMutex& _interruption_lock() noexcept { return interruption_lock_; }
  qorv_core::AsyncMutex& _console_mode_lock() noexcept { return console_mode_lock_; }
  qorv_core::AsyncMutex& _session_handler_lock() noexcept { return session_handler_lock_; }

 private:
  bool interruption_;
  RealtimeEventType console_mode_;
  std::any session_handler_;
  qorv_core::AsyncMutex interruption_lock_;
  qorv_core::AsyncMutex console_mode_lock_;
  qorv_core::AsyncMutex session_handler_lock_;
  qorv_core::AsyncEvent terminated_event_;
};

}  // namespace qorv_inference::realtime_session::schema
