// Private to qorv_core's .cpp files: one cancellable child coroutine and the owner's wait on it.
// Includes Asio; never include it from a public header.
#pragma once

#include <boost/asio.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "qorv_core/task.hpp"
#include "qorv_support/net/deadline.hpp"

namespace qorv_core::detail {

// Makes the network layers raise our CancelledError (also done at start-up; this keeps the
// installing file linked into every program that bounds or cancels work).
void install_cancellation_errors() noexcept;

// A stored completion handler of signature void(error_code). Call it through resume(), which
// takes it out first, so the handler may destroy whatever holds it.
class ErasedHandler {
 public:
  virtual ~ErasedHandler() = default;
  template <typename H>
  static std::unique_ptr<ErasedHandler> make(H&& handler) {
    struct Impl final : ErasedHandler {
      explicit Impl(H&& h) : h_(std::move(h)) {}
      void invoke(boost::system::error_code ec) override { std::move(h_)(ec); }
      std::decay_t<H> h_;
    };
    return std::make_unique<Impl>(std::forward<H>(handler));
  }
  static void resume(std::unique_ptr<ErasedHandler>& slot, boost::system::error_code ec) {
    if (auto h = std::move(slot)) h->invoke(ec);
  }

 private:
  virtual void invoke(boost::system::error_code ec) = 0;
};

// A coroutine running in its own Asio coroutine thread, cancellable like an asyncio task. A
// cancellation request is emitted on the thread's signal at once and stays recorded in the
// thread's cancellation state until a wait observes it: the operation the child waits on is
// aborted, and when that operation had already completed (its handler not yet run) the child's
// next co_await raises instead, so no request is lost. The waits that observe a cancellation
// clear the record, so clean-up code after it can still await. A request made before the child
// has started keeps it from starting.
class Child : public std::enable_shared_from_this<Child> {
 public:
  using OnDone = std::function<void(std::exception_ptr)>;

  explicit Child(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Runs `task`; `deferred` posts the start (children start in spawn order, after the spawner
  // next waits). `on_done` runs once, in the child's own thread, when the task has ended.
  void start(Task<void> task, OnDone on_done, bool deferred);
  void request_cancel();
  // The deadline its spawner runs under, published for the layers under the child (set
  // before start).
  void inherit_deadline(std::shared_ptr<const qorv_support::net::Deadline> d) {
    deadline_ = std::move(d);
  }

  bool finished() const noexcept { return finished_; }
  bool cancel_requested() const noexcept { return requested_; }
  // The child ended by cancellation (`is_cancellation`): CancelledError, or an aborted Asio
  // operation.
  bool ended_by_cancellation(const std::exception_ptr& error) const;

 private:
  static Task<void> body(std::shared_ptr<Child> self, Task<void> task);
  void finish(std::exception_ptr error);

  boost::asio::any_io_executor ex_;
  boost::asio::cancellation_signal signal_;
  std::shared_ptr<const qorv_support::net::Deadline> deadline_;
  OnDone on_done_;
  bool running_ = false;
  bool finished_ = false;
  bool pending_ = false;
  bool requested_ = false;
};

// Clears the awaiting coroutine's record of a cancellation it has observed, so that it may
// await again. Inline in the coroutine itself: awaiting a helper coroutine would itself raise
// the recorded cancellation.
#define QORV_CANCELLATION_OBSERVED() (co_await ::boost::asio::this_coro::cancellation_state).clear()

// The owner's wait for its children: completes only through open(). A cancellation of the
// waiting coroutine calls `on_cancel` and keeps waiting, so the owner can cancel its children
// and still wait for them to finish.
class OwnerWait {
 public:
  OwnerWait() = default;
  OwnerWait(const OwnerWait&) = delete;
  OwnerWait& operator=(const OwnerWait&) = delete;
  // The owner's frame holds this, so a wait still pending dies with its waiter.
  ~OwnerWait() = default;

  // Once `on_cancel` has run, the cancellation counts as observed (forwarded to the children).
  Task<void> wait(std::function<void()> on_cancel);
  void open();
  bool is_open() const noexcept { return open_; }

 private:
  struct Pending;
  std::shared_ptr<Pending> pending_;
  bool open_ = false;
};

}  // namespace qorv_core::detail
