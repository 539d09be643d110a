// The deadline a coroutine runs under, for the layers that bound their own waits.
//
//   auto cs = co_await boost::asio::this_coro::cancellation_state;
//   auto d = qorv_support::net::deadline_of(cs.slot());  // shared_ptr<const Deadline>
//   if (d && d->ends_before(std::chrono::steady_clock::now() + wait_limit)) {
//     // the deadline's owner ends this wait (by cancellation) no later than the limit would
//   }
//
// Whoever ends work when a deadline passes (qorv_core's time-outs, and so a retry's attempt)
// registers it for the coroutine thread it bounds, keyed by that thread's cancellation slot.
// A network layer whose own limit would end a wait no earlier than that deadline leaves the
// wait to it, so a caller sees the deadline's error alone, never the race of two clocks.
#pragma once

#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace qorv_support::net {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Deadline(Clock::time_point at) noexcept : at_(at) {}

  Clock::time_point at() const noexcept { return at_; }
  // True while the owner still bounds its work by it (a stream read after the owner ended is
  // no longer ended at the deadline).
  bool in_force() const noexcept { return !ended_.load(std::memory_order_acquire); }
  // True when it is in force and falls no later than `point`: work bounded by `point` ends
  // by the deadline first (or at the same moment).
  bool ends_before(Clock::time_point point) const noexcept { return in_force() && at_ <= point; }
  void end() noexcept { ended_.store(true, std::memory_order_release); }

 private:
  Clock::time_point at_;
  std::atomic<bool> ended_{false};
};

// Registers `deadline` for the coroutine thread whose own cancellation slot is `slot`
// (`(co_await this_coro::cancellation_state).slot()` inside it) while the scope lives. An
// unconnected slot or a null deadline registers nothing. Safe from any thread.
class DeadlineScope {
 public:
  DeadlineScope(const boost::asio::cancellation_slot& slot,
                std::shared_ptr<const Deadline> deadline);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  std::uintptr_t key_ = 0;
};

// The deadline registered for the thread whose cancellation slot is `slot`; null when none.
std::shared_ptr<const Deadline> deadline_of(const boost::asio::cancellation_slot& slot);

}  // namespace qorv_support::net
