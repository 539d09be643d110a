// with_timeout: the bounded operation runs as a cancellable child of the caller.
#include "qorv_core/timeout.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <vector>

#include "qorv_core/async_detail.hpp"
#include "qorv_core/async_sync.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_support/net/deadline.hpp"
#include "qorv_support/net/reactor.hpp"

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

namespace {

using Clock = std::chrono::steady_clock;
class DeadlineWatch;

// What a bounded run shares with its deadline and the caller's cancellation. The child's own
// thread holds the signal's slot. Its flags are touched only on the child's executor; its
// place in the watch's list only under the watch's lock. The deadline it publishes is part of
// it (one allocation per run), so a layer that keeps that deadline keeps the run's memory:
// nothing here may need its context when it is destroyed (see Listing).
struct Bounded : std::enable_shared_from_this<Bounded> {
  Bounded(asio::any_io_executor e, Clock::time_point deadline, Clock::time_point published)
      : ex(std::move(e)), at(deadline), deadline(published) {}
  Bounded(const Bounded&) = delete;
  Bounded& operator=(const Bounded&) = delete;

  asio::any_io_executor ex;
  Clock::time_point at;
  // What the layers under the child read (the earlier of this deadline and an enclosing one).
  qorv_support::net::Deadline deadline;
  asio::cancellation_signal signal;
  asio::cancellation_slot caller;
  bool body_done = false;  // the bounded coroutine has ended: nothing more to cancel
  bool timed_out = false;
  bool outside = false;
  void cancel() {
    if (!body_done) signal.emit(asio::cancellation_type::terminal);
  }
  void expire() {
    if (body_done) return;
    timed_out = true;
    cancel();
  }

  DeadlineWatch* home = nullptr;  // set when listed, cleared when its run has left the watch
  // Under the watch's lock:
  bool listed = false;
  Bounded* prev = nullptr;
  Bounded* next = nullptr;
};

// One per execution context: one timer watches the deadlines of the runs in flight, instead
// of a timer armed and cancelled per run (a cancelled wait's completion goes once round the
// event loop, and arming takes the reactor's lock). It is set for the nearest deadline, and
// at most MAX_SLEEP ahead, and stopped when the last run ends, so that it never keeps the
// caller's event loop alive after the last run: a new run re-arms it only when its deadline
// is nearer than that. A
// deadline is met as late as the event loop runs a due timer, no later. Runs of several
// threads of one context share it, hence the lock.
class DeadlineWatch final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  static constexpr Clock::duration MAX_SLEEP = std::chrono::milliseconds(50);
  explicit DeadlineWatch(asio::execution_context& ctx) : service(ctx) {}

  // The watch of `ex`'s context with its reactor open; null while no descriptor is free for
  // it. Once open the reactor stays, so a context is asked once.
  // Each thread remembers the last context it found a watch for: the context's service
  // look-up takes the registry's lock on every attempt. A watch bumps the epoch as it goes, so
  // a context later made at the same address is never given the old one.
  static DeadlineWatch* of(const asio::any_io_executor& ex) {
    asio::execution_context& ctx = asio::query(ex, asio::execution::context);
    struct Last {
      asio::execution_context* ctx = nullptr;
      DeadlineWatch* watch = nullptr;
      std::uint64_t epoch = 0;
    };
    thread_local Last last;
    const std::uint64_t epoch = epoch_.load(std::memory_order_acquire);
    if (last.ctx == &ctx && last.epoch == epoch) return last.watch;
    auto& watch = asio::use_service<DeadlineWatch>(ctx);
    if (!watch.reactor_open_.load(std::memory_order_acquire)) {
      if (qorv_support::net::open_reactor(ex)) return nullptr;
      watch.reactor_open_.store(true, std::memory_order_release);
    }
    last = Last{&ctx, &watch, epoch};
    return &watch;
  }

  ~DeadlineWatch() override { epoch_.fetch_add(1, std::memory_order_acq_rel); }

  void add(Bounded& b) {
    b.home = this;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    b.listed = true;
    b.prev = nullptr;
    b.next = head_;
    if (head_) head_->prev = &b;
    head_ = &b;
    if (ticking_ && wake_ <= b.at) return;
    if (!ticker_) ticker_.emplace(b.ex);
    arm(ticking_ ? b.at : std::min(b.at, Clock::now() + MAX_SLEEP));
  }

  // The last run out stops the timer: an armed wait would hold the caller's event loop (its
  // run() would return only when the wait ends).
  void remove(Bounded& b) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool listed = b.listed;
    unlink(b);
    if (listed && !head_) stop_ticking();
  }

  // A run that has ended, on a thread running its executor. The last one out stops the timer
  // once the handlers now ready have run, unless a run has come in by then: a caller that
  // makes one call after another then keeps the armed wait, instead of cancelling it (its
  // cancelled completion a round of the loop, and two timerfd calls) and arming it again,
  // while a one-shot program's run() still ends as its handlers do.
  void leave(Bounded& b) {
    bool check = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const bool listed = b.listed;
      unlink(b);
      if (listed && !head_ && ticking_ && !stop_pending_) check = stop_pending_ = true;
    }
    if (!check) return;
    // On a plain io_context executor (the common case) the check is queued through it directly:
    // through the type-erased one, defer's property conversions cost more than the check.
    if (const auto* io = b.ex.target<asio::io_context::executor_type>()) {
      asio::defer(*io, [this] { stop_if_idle(); });
    } else {
      asio::defer(b.ex, [this] { stop_if_idle(); });
    }
  }

 private:
  void shutdown() override {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    ticking_ = false;
    ticker_.reset();
    while (head_) unlink(*head_);
  }

  // Under the lock.
  void stop_ticking() {
    if (!ticking_) return;
    ticking_ = false;
    ++generation_;
    ticker_->cancel();
  }

  void stop_if_idle() {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_pending_ = false;
    if (!stopped_ && !head_) stop_ticking();
  }

  void unlink(Bounded& b) {
    if (!b.listed) return;
    if (b.prev) b.prev->next = b.next;
    else head_ = b.next;
    if (b.next) b.next->prev = b.prev;
    b.prev = b.next = nullptr;
    b.listed = false;
  }

  // Under the lock. Re-arming aborts the earlier wait; a wait that had completed already
  // (its handler queued) is told apart by its generation.
  void arm(Clock::time_point wake) {
    ticking_ = true;
    wake_ = wake;
    const std::uint64_t generation = ++generation_;
    ticker_->expires_at(wake);
    ticker_->async_wait([this, generation](boost::system::error_code ec) {
      if (!ec) on_tick(generation);
    });
  }

  void on_tick(std::uint64_t generation) {
    std::vector<std::shared_ptr<Bounded>> due;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_ || generation != generation_) return;
      const auto now = Clock::now();
      auto nearest = Clock::time_point::max();
      for (Bounded* b = head_; b;) {
        Bounded* next = b->next;
        if (b->at <= now) {
          unlink(*b);
          // Null while its last owner is destroying it (it then unlists itself).
          if (auto alive = b->weak_from_this().lock()) due.push_back(std::move(alive));
        } else {
          nearest = std::min(nearest, b->at);
        }
        b = next;
      }
      if (head_) {
        arm(std::min(nearest, now + MAX_SLEEP));
      } else {
        ticking_ = false;
      }
    }
    // Cancellation is emitted on the run's own executor.
    for (auto& b : due) asio::dispatch(b->ex, [b] { b->expire(); });
  }

  std::mutex mutex_;
  Bounded* head_ = nullptr;
  std::optional<asio::steady_timer> ticker_;
  Clock::time_point wake_{};
  std::uint64_t generation_ = 0;
  bool ticking_ = false;
  bool stopped_ = false;
  bool stop_pending_ = false;  // a stop_if_idle is queued
  std::atomic<bool> reactor_open_{false};
  static inline std::atomic<std::uint64_t> epoch_{0};  // watches ended so far
};

// Owns a run for its completion, and takes the run off its watch should that completion be
// dropped unrun (its context shutting down with the run pending), while the watch still lives.
class Listing {
 public:
  explicit Listing(std::shared_ptr<Bounded> b) noexcept : b_(std::move(b)) {}
  Listing(Listing&&) noexcept = default;
  Listing& operator=(Listing&&) = delete;
  ~Listing() {
    if (b_ && b_->home) b_->home->remove(*b_);
  }
  Bounded& operator*() const noexcept { return *b_; }

 private:
  std::shared_ptr<Bounded> b_;
};

// The bounded coroutine, in its own Asio coroutine thread, its deadline published for the
// layers under it. Whatever cancellation it left unobserved ends with it: co_spawn's last
// steps await too, and would raise it outside any handler.
Task<void> bounded_body(std::shared_ptr<Bounded> b, Task<void> op) {
  std::exception_ptr error;
  {
    auto cs = co_await asio::this_coro::cancellation_state;
    qorv_support::net::DeadlineScope published(
        cs.slot(), std::shared_ptr<const qorv_support::net::Deadline>(b, &b->deadline));
    try {
      co_await std::move(op);
    } catch (...) {
      error = std::current_exception();
    }
  }
  b->deadline.end();
  b->body_done = true;
  QORV_CANCELLATION_OBSERVED();
  if (error) std::rethrow_exception(error);
}

// A limit already passed: raised where the run is awaited, as from the work itself.
Task<void> already_timed_out(double seconds) {
  throw TimeoutError(timed_out_message(seconds));
  co_return;
}

// What the awaiting coroutine would do after its wait, done before it resumes: the caller's
// cancellation it forwarded to the child counts as observed, so its clean-up may await again.
// The handler is the awaiting coroutine's own thread, whose state that is.
template <typename Handler>
void observe_forwarded_cancellation(Handler& handler) {
  handler.get_cancellation_state().clear();
}

// Why the child ended, as the caller learns it: whatever the layer underneath raised for the
// cancellation it received, its own deadline or a cancellation from outside.
std::exception_ptr bounded_outcome(const Bounded& b, std::exception_ptr error, double seconds,
                           bool* own_timeout) {
  if (!error || !is_cancellation(error)) return error;
  try {
    if (b.timed_out && !b.outside) {
      if (own_timeout) *own_timeout = true;
      throw TimeoutError(timed_out_message(seconds));
    }
    rethrow_as_cancelled(error);
  } catch (...) {
    return std::current_exception();
  }
  return error;
}

// The child is awaited as one operation of the caller: it completes the caller's wait
// directly (no owner's wait, no extra round through the event loop, and no coroutine of the
// bound between the caller and the child). A cancellation of the caller is forwarded to the
// child, which still runs to its end before the caller resumes.
struct StartBounded {
  Task<void> op;
  double seconds;
  Clock::time_point at;
  bool* own_timeout;

  template <typename Handler>
  void operator()(Handler handler) {
    const asio::any_io_executor ex = asio::get_associated_executor(handler);
    // Watching the deadline needs the loop's reactor (a timer); without descriptors to build
    // it nothing under the deadline can wait on I/O either, so the work runs as it is and
    // fails at its first socket with that layer's own error (a failed connect), not with
    // this one's.
    DeadlineWatch* const home = DeadlineWatch::of(ex);
    if (!home) {
      asio::co_spawn(ex, std::move(op), std::move(handler));
      return;
    }
    DeadlineWatch& watch = *home;
    auto caller = asio::get_associated_cancellation_slot(handler);
    // Under an enclosing deadline that falls first, the layers below wait for that one.
    Clock::time_point published = at;
    if (auto outer = qorv_support::net::deadline_of(caller); outer && outer->in_force()) {
      published = std::min(published, outer->at());
    }
    auto b = std::make_shared<Bounded>(ex, at, published);
    if (caller.is_connected()) {
      b->caller = caller;
      caller.assign([b](asio::cancellation_type) {
        b->outside = true;
        b->cancel();
      });
    }
    auto done = [run = Listing(b), &watch, seconds = seconds, own_timeout = own_timeout,
                 handler = std::move(handler)](std::exception_ptr error) mutable {
      Bounded& r = *run;
      if (r.caller.is_connected()) r.caller.clear();
      watch.leave(r);
      r.home = nullptr;  // unlisted: nothing is left for Listing to do
      if (r.outside) observe_forwarded_cancellation(handler);
      std::move(handler)(bounded_outcome(r, std::move(error), seconds, own_timeout));
    };
    // Runs inline up to the child's first wait; that stretch counts against the deadline.
    // On a plain io_context executor (the common case) the child's completion is tracked and
    // dispatched through that executor itself: through the type-erased one, each step converts
    // its properties first.
    if (const auto* io = b->ex.target<asio::io_context::executor_type>()) {
      asio::co_spawn(b->ex, bounded_body(b, std::move(op)),
                     asio::bind_cancellation_slot(b->signal.slot(),
                                                  asio::bind_executor(*io, std::move(done))));
    } else {
      asio::co_spawn(b->ex, bounded_body(b, std::move(op)),
                     asio::bind_cancellation_slot(b->signal.slot(), std::move(done)));
    }
    if (b->body_done) return;
    if (Clock::now() >= b->at) {
      // Already past it: end the work at this first wait, before anything it waits for
      // completes.
      b->expire();
      return;
    }
    watch.add(*b);
  }
};

}  // namespace

// Not a coroutine: the bound adds no frame of its own between the caller and the child.
Task<void> run_until(Task<void> op, std::optional<double> seconds, Deadline deadline,
                     bool* own_timeout) {
  if (own_timeout) *own_timeout = false;
  if (!seconds || !deadline) return op;
  if (*seconds <= 0 || std::chrono::steady_clock::now() >= *deadline) {
    if (own_timeout) *own_timeout = true;
    return already_timed_out(*seconds);
  }
  install_cancellation_errors();
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      StartBounded{std::move(op), *seconds, *deadline, own_timeout}, asio::use_awaitable);
}

}  // namespace detail
}  // namespace qorv_core
