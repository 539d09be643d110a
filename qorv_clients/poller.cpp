#include "qorv_clients/poller.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/timeout.hpp"

namespace qorv_clients {

namespace {

using Clock = PollOptions::Clock;

std::string checks_text(std::size_t checks) {
  return std::to_string(checks) + (checks == 1 ? " check" : " checks");
}

}  // namespace

qorv_core::Task<std::size_t> poll_until(std::function<qorv_core::Task<bool>()> check,
                                        PollOptions options) {
  std::function<Clock::time_point()> now = options.now;
  if (!now) now = [] { return Clock::now(); };
  std::function<qorv_core::Task<void>(Clock::duration)> sleep = options.sleep;
  if (!sleep) sleep = [](Clock::duration d) { return qorv_core::sleep_for(d); };

  std::optional<Clock::time_point> deadline = options.deadline;
  const bool capped = !options.max_checks && !deadline;
  if (capped) deadline = now() + DEFAULT_POLL_CAP;
  auto past_deadline = [&](std::size_t checks) {
    if (capped) {
      return qorv_core::TimeoutError("Polling stopped after " +
                                     std::to_string(DEFAULT_POLL_CAP.count()) + " hours (" +
                                     checks_text(checks) + ") without the work finishing.");
    }
    return qorv_core::TimeoutError("Polling reached its deadline after " + checks_text(checks) +
                                   " without the work finishing.");
  };

  std::size_t checks = 0;
  bool pause = options.pause_first;
  for (;;) {
    if (pause) {
      Clock::duration wait = options.interval;
      if (deadline) {
        const Clock::duration left = *deadline - now();
        if (left <= Clock::duration::zero()) throw past_deadline(checks);
        wait = std::min(wait, left);
      }
      co_await sleep(wait);
    }
    pause = true;
    if (deadline && now() >= *deadline) throw past_deadline(checks);
    if (options.max_checks && checks >= *options.max_checks) {
      if (options.limit_error) {
        if (std::exception_ptr error = options.limit_error(checks)) std::rethrow_exception(error);
      }
      throw qorv_core::RuntimeError("Polling stopped at its limit of " + checks_text(checks) +
                                    " without the work finishing.");
    }
    ++checks;
    if (co_await check()) co_return checks;
  }
}

}  // namespace qorv_clients
