// A bounded, cancellable wait on work the provider does in its own time (a batch job, a
// file being processed, a long-running operation, a video task): a check coroutine polled
// at an interval until it reports done.
//
//   qorv_clients::PollOptions options;
//   options.interval = std::chrono::seconds(2);
//   options.max_checks = 100;
//   options.deadline = attempt_deadline;
//   std::function<qorv_core::Task<bool>()> check = [&]() -> qorv_core::Task<bool> {
//     job = co_await client.batches_retrieve(id);
//     co_return job["status"] != "in_progress";
//   };
//   std::size_t checks = co_await qorv_clients::poll_until(check, options);
//
// Each cycle checks, then pauses (with `pause_first`, pauses, then checks). A check the limit
// would pass ends the wait with the limit's error (after the last pause, before any further
// check); a deadline ends it with qorv_core::TimeoutError, no pause running past it and no
// check starting after it. With neither a limit nor a deadline the wait stops after
// DEFAULT_POLL_CAP. Cancelling the awaiting coroutine ends the wait at once, mid-pause too,
// with qorv_core::CancelledError; a check's own error leaves unchanged.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>

#include "qorv_core/task.hpp"

namespace qorv_clients {

// How long a wait with neither a limit nor a deadline polls: two days, past the one-day
// window the providers give a batch job, so a job that never ends cannot hold a caller
// forever.
inline constexpr std::chrono::hours DEFAULT_POLL_CAP{48};

struct PollOptions {
  using Clock = std::chrono::steady_clock;

  Clock::duration interval = std::chrono::seconds(1);
  // Most checks; none: no limit of its own. 0 refuses at once.
  std::optional<std::size_t> max_checks{};
  // The attempt's deadline; none: no deadline of its own.
  std::optional<Clock::time_point> deadline{};
  // Pause before the first check too (the caller has just seen the state).
  bool pause_first = false;
  // The error when max_checks are used up; none: qorv_core::RuntimeError saying so.
  std::function<std::exception_ptr(std::size_t checks)> limit_error{};
  // The pause and the clock; none: qorv_core::sleep_for and steady_clock (tests set theirs).
  std::function<qorv_core::Task<void>(Clock::duration)> sleep{};
  std::function<Clock::time_point()> now{};
};

// Polls `check` until it returns true; gives the number of checks made.
qorv_core::Task<std::size_t> poll_until(std::function<qorv_core::Task<bool>()> check,
                                        PollOptions options);

}  // namespace qorv_clients
