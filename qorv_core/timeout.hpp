// Time-outs and sleeping that really cancel what they bound.
//
//   auto body = co_await qorv_core::with_timeout(read_response(socket), 30.0);  // TimeoutError
//   co_await qorv_core::sleep_for(std::chrono::milliseconds(200));
//
// On expiry the bounded coroutine is cancelled (its pending socket read is aborted, so the peer
// sees the connection close once the coroutine's objects are gone), with_timeout waits for it
// to finish, then raises TimeoutError, whatever error the cancelled layer raised. A cancellation
// from outside cancels it the same way and raises CancelledError instead, so the two stay
// distinguishable. A deadline that falls between an operation's completion and its handler still
// ends the bounded coroutine, at its next co_await. The deadline is fixed when with_timeout is
// called: work the bounded coroutine does before its first wait counts, and a deadline already
// passed when it first waits ends it at that wait.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/task.hpp"

namespace qorv_core {

// Cancellable pause; CancelledError when cancelled.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

namespace detail {
template <typename T>
Task<void> store_into(Task<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;
// Now plus `seconds`; none without a limit.
Deadline deadline_after(std::optional<double> seconds);
// `seconds` is the limit as given (for the message), `deadline` the point it was fixed at.
Task<void> run_until(Task<void> op, std::optional<double> seconds, Deadline deadline,
                     bool* own_timeout);
// The deadline is fixed at this call.
Task<void> run_with_timeout(Task<void> op, std::optional<double> seconds);
// Also tells whether the TimeoutError raised (if any) is this call's own deadline.
Task<void> run_with_timeout(Task<void> op, std::optional<double> seconds, bool* own_timeout);

template <typename T>
Task<T> with_deadline(Task<T> op, std::optional<double> seconds, Deadline deadline) {
  if constexpr (std::is_void_v<T>) {
    co_await run_until(std::move(op), seconds, deadline, nullptr);
  } else {
    std::optional<T> out;
    co_await run_until(store_into(std::move(op), out), seconds, deadline, nullptr);
    co_return std::move(*out);
  }
}

}  // namespace detail

// Awaits `op` for at most `seconds` (none: no limit). A non-positive limit raises TimeoutError
// without starting `op`. Should `op` complete despite the cancellation, its result is returned;
// should it fail with another error, that error propagates.
// The deadline is published to the layers under `op` (qorv_support::net::deadline_of): a
// network layer whose own time-out would end a wait no earlier leaves that wait to it, so
// the caller sees this TimeoutError alone. A context's deadlines share one timer, set for
// the nearest of them.
// Not a coroutine itself, so that the deadline is taken at the call, not at the first await.
template <typename T>
Task<T> with_timeout(Task<T> op, std::optional<double> seconds) {
  return detail::with_deadline<T>(std::move(op), seconds, detail::deadline_after(seconds));
}

}  // namespace qorv_core
