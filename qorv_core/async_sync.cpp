// Wait list, event, mutex, and the child-coroutine machinery shared by the task group and
// time-outs.
#include "qorv_core/async_sync.hpp"

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>

#include "qorv_core/async_detail.hpp"
#include "qorv_support/net/cancellation.hpp"

namespace qorv_core {

namespace asio = boost::asio;
using boost::system::error_code;
using AwaitToken = decltype(asio::as_tuple(asio::use_awaitable));

namespace {
CancelledError cancelled_error() { return CancelledError("cancelled"); }

// The network layers raise our CancelledError for a cancelled operation. Installed during
// static initialisation, and again by every child started (this file is linked whenever the
// structured concurrency is used).
std::exception_ptr make_cancelled(const std::string& message) {
  return std::make_exception_ptr(CancelledError(message.empty() ? "cancelled" : message));
}
const bool cancelled_factory_installed = [] {
  qorv_support::net::install_cancelled_factory(&make_cancelled);
  return true;
}();
}  // namespace

bool is_cancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const CancelledError&) {
    return true;
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

void rethrow_as_cancelled(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    throw CancelledError(e.what());
  } catch (...) {
  }
  throw CancelledError("cancelled");
}

namespace detail {

void install_cancellation_errors() noexcept {
  (void)cancelled_factory_installed;
  qorv_support::net::install_cancelled_factory(&make_cancelled);
}

struct WaitList::Waiter {
  std::unique_ptr<ErasedHandler> handler;
  asio::any_io_executor ex;
  asio::cancellation_slot slot;
  WaitList* list = nullptr;
  bool done = false;
  bool cancelled = false;  // ended by the waiting coroutine's cancellation

  // Resumes the coroutine through its executor, never inline.
  static void complete(const std::shared_ptr<Waiter>& w, error_code ec) {
    w->done = true;
    asio::post(w->ex, [w, ec]() mutable {
      ErasedHandler::resume(w->handler, ec);
    });
  }
};

WaitList::~WaitList() {
  for (auto& w : waiters_) {
    if (w->done) continue;
    if (w->slot.is_connected()) w->slot.clear();
    w->list = nullptr;
    Waiter::complete(w, asio::error::operation_aborted);
  }
}

Task<void> WaitList::wait() {
  auto w = std::make_shared<Waiter>();
  w->ex = co_await asio::this_coro::executor;
  w->list = this;
  waiters_.push_back(w);
  AwaitToken await_token;  // async_initiate takes the token as an lvalue
  // A named initiation: GCC 12 destroys some temporaries of a co_await expression twice.
  auto initiation = [w](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        w->handler = ErasedHandler::make(std::move(handler));
        if (w->done) {  // released while being set up
          Waiter::complete(w, asio::error::operation_aborted);
          return;
        }
        if (slot.is_connected()) {
          w->slot = slot;
          slot.assign([w](asio::cancellation_type) {
            if (w->done) return;
            if (w->list) {
              w->list->waiters_.remove(w);
            }
            w->cancelled = true;
            Waiter::complete(w, asio::error::operation_aborted);
          });
        }
      };
  auto [ec] = co_await asio::async_initiate<AwaitToken, void(error_code)>(std::move(initiation),
                                                               await_token);
  if (w->cancelled) QORV_CANCELLATION_OBSERVED();
  if (ec) throw cancelled_error();
}

bool WaitList::notify_one() {
  if (waiters_.empty()) return false;
  auto w = std::move(waiters_.front());
  waiters_.pop_front();
  // Clearing the slot tells a pending cancellation that this wait can no longer take it.
  if (w->slot.is_connected()) w->slot.clear();
  Waiter::complete(w, {});
  return true;
}

void WaitList::notify_all() {
  while (notify_one()) {
  }
}

// --- Child ---------------------------------------------------------------------------------

void Child::start(Task<void> task, OnDone on_done, bool deferred) {
  install_cancellation_errors();
  on_done_ = std::move(on_done);
  auto launch = [self = shared_from_this(), task = std::move(task)]() mutable {
    if (self->pending_) {  // cancelled before it ran: the body never starts
      self->pending_ = false;
      self->finish(std::make_exception_ptr(cancelled_error()));
      return;
    }
    asio::co_spawn(self->ex_, body(self, std::move(task)),
                   asio::bind_cancellation_slot(self->signal_.slot(),
                                                [self](std::exception_ptr) {}));
  };
  if (deferred) {
    asio::post(ex_, std::move(launch));
  } else {
    launch();
  }
}

Task<void> Child::body(std::shared_ptr<Child> self, Task<void> task) {
  // Only from here may the signal be emitted: co_spawn's own entry steps must never see a
  // recorded cancellation, which they would raise outside any handler.
  self->running_ = true;
  std::exception_ptr error;
  if (self->pending_) {  // cancelled between co_spawn and this first step
    self->pending_ = false;
    error = std::make_exception_ptr(cancelled_error());
  } else {
    std::optional<qorv_support::net::DeadlineScope> published;
    if (self->deadline_) {
      auto cs = co_await asio::this_coro::cancellation_state;
      published.emplace(cs.slot(), self->deadline_);
    }
    try {
      co_await std::move(task);
    } catch (...) {
      error = std::current_exception();
    }
  }
  self->running_ = false;
  // Whatever the task left unobserved ends with it (co_spawn's last step awaits too).
  QORV_CANCELLATION_OBSERVED();
  self->finish(error);
}

void Child::finish(std::exception_ptr error) {
  finished_ = true;
  auto done = std::move(on_done_);
  on_done_ = nullptr;
  if (done) done(error);
}

bool Child::ended_by_cancellation(const std::exception_ptr& error) const {
  return is_cancellation(error);
}

void Child::request_cancel() {
  if (finished_) return;
  requested_ = true;
  if (!running_) {  // not launched yet: the launch sees pending_
    pending_ = true;
    return;
  }
  // The thread's cancellation state (attached to this signal since co_spawn) records the
  // request even when no operation takes it now: an operation that completed but whose handler
  // has not run yet ignores the signal, and the child's next co_await then raises it. Emitted
  // before the body's first step, it is raised by the task's first co_await.
  signal_.emit(asio::cancellation_type::terminal);
}

// --- OwnerWait -----------------------------------------------------------------------------

struct OwnerWait::Pending {
  std::unique_ptr<ErasedHandler> handler;
  asio::any_io_executor ex;
  asio::cancellation_slot slot;
  std::function<void()> on_cancel;
  bool in_cancel = false;
  bool done = false;
  bool forwarded = false;  // on_cancel ran: the owner observed its cancellation
};

Task<void> OwnerWait::wait(std::function<void()> on_cancel) {
  if (open_) co_return;
  auto p = std::make_shared<Pending>();
  p->ex = co_await asio::this_coro::executor;
  p->on_cancel = std::move(on_cancel);
  pending_ = p;
  AwaitToken await_token;
  // A named initiation: GCC 12 destroys some temporaries of a co_await expression twice.
  auto initiation = [p](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        p->handler = ErasedHandler::make(std::move(handler));
        if (slot.is_connected()) {
          p->slot = slot;
          slot.assign([p](asio::cancellation_type) {
            if (p->done || !p->on_cancel) return;
            p->in_cancel = true;
            p->forwarded = true;
            p->on_cancel();
            p->in_cancel = false;
          });
        }
      };
  co_await asio::async_initiate<AwaitToken, void(error_code)>(std::move(initiation),
                                                               await_token);
  if (p->forwarded) QORV_CANCELLATION_OBSERVED();
}

void OwnerWait::open() {
  if (open_) return;
  open_ = true;
  auto p = std::move(pending_);
  if (!p || p->done) return;
  p->done = true;
  if (p->slot.is_connected() && !p->in_cancel) p->slot.clear();
  asio::post(p->ex, [p]() mutable {
    ErasedHandler::resume(p->handler, error_code{});
  });
}

}  // namespace detail

// --- AsyncEvent, AsyncMutex ----------------------------------------------------------------

void AsyncEvent::set() {
  set_ = true;
  waiters_.notify_all();
}

Task<void> AsyncEvent::wait() {
  if (set_) co_return;
  co_await waiters_.wait();
}

bool AsyncMutex::try_lock() noexcept {
  if (locked_) return false;
  locked_ = true;
  return true;
}

Task<void> AsyncMutex::lock() {
  if (!locked_ && waiters_.empty()) {
    locked_ = true;
    co_return;
  }
  // Ownership is handed over by unlock(): a woken waiter already holds the lock.
  co_await waiters_.wait();
}

void AsyncMutex::unlock() {
  if (!locked_) throw RuntimeError("Lock is not acquired.");
  if (!waiters_.notify_one()) locked_ = false;
}

Task<AsyncMutex::Guard> AsyncMutex::scoped_lock() {
  co_await lock();
  co_return Guard(this);
}

}  // namespace qorv_core
