// with_timeout: the bounded operation runs as a cancellable child of the caller.
#include "qorv_core/timeout.hpp"

#include <sstream>

#include "qorv_core/async_detail.hpp"
#include "qorv_core/async_sync.hpp"

namespace qorv_core {

namespace asio = boost::asio;

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) {
    QORV_CANCELLATION_OBSERVED();
    throw CancelledError("cancelled");
  }
}

namespace detail {
namespace {
std::string timed_out_message(double seconds) {
  std::ostringstream out;
  out << "Operation timed out after " << seconds << " seconds.";
  return out.str();
}
}  // namespace

Deadline deadline_after(std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  if (!(*seconds > 0)) return now;
  // Saturate: a limit of years must not overflow the clock.
  const auto latest = std::chrono::steady_clock::time_point::max();
  if (*seconds >= std::chrono::duration<double>(latest - now).count()) return latest;
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(*seconds));
}

Task<void> run_with_timeout(Task<void> op, std::optional<double> seconds) {
  return run_until(std::move(op), seconds, deadline_after(seconds), nullptr);
}

Task<void> run_with_timeout(Task<void> op, std::optional<double> seconds, bool* own_timeout) {
  return run_until(std::move(op), seconds, deadline_after(seconds), own_timeout);
}

Task<void> run_until(Task<void> op, std::optional<double> seconds, Deadline deadline,
                     bool* own_timeout) {
  if (own_timeout) *own_timeout = false;
  if (!seconds || !deadline) {
    co_await std::move(op);
    co_return;
  }
  if (*seconds <= 0 || std::chrono::steady_clock::now() >= *deadline) {
    if (own_timeout) *own_timeout = true;
    throw TimeoutError(timed_out_message(*seconds));
  }

  struct Shared {
    OwnerWait done;
    std::exception_ptr error;
    bool timed_out = false;
    bool outside = false;
  };
  auto ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>();
  auto child = std::make_shared<Child>(ex);
  asio::steady_timer timer(ex, *deadline);
  // Runs inline up to the child's first wait; that stretch counts against the deadline.
  child->start(
      std::move(op),
      [shared](std::exception_ptr error) {
        shared->error = error;
        shared->done.open();
      },
      /*deferred=*/false);
  if (!child->finished() && std::chrono::steady_clock::now() >= *deadline) {
    // Already past it: end the work at this first wait, before anything it waits for completes.
    shared->timed_out = true;
    child->request_cancel();
  } else {
    timer.async_wait([shared, child](boost::system::error_code ec) {
      if (ec || child->finished()) return;
      shared->timed_out = true;
      child->request_cancel();
    });
  }
  std::function<void()> on_outside_cancel = [shared, child] {  // named: see TaskGroup::run
    shared->outside = true;
    child->request_cancel();
  };
  co_await shared->done.wait(std::move(on_outside_cancel));
  timer.cancel();

  if (!shared->error) co_return;
  // Whatever the layer underneath raised for the cancellation it received, the caller learns
  // why it was cancelled: its own deadline, or a cancellation from outside.
  if (child->ended_by_cancellation(shared->error)) {
    if (shared->timed_out && !shared->outside) {
      if (own_timeout) *own_timeout = true;
      throw TimeoutError(timed_out_message(*seconds));
    }
    rethrow_as_cancelled(shared->error);
  }
  std::rethrow_exception(shared->error);
}

}  // namespace detail
}  // namespace qorv_core
