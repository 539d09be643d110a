// Coroutine synchronisation on one executor: AsyncEvent, AsyncMutex and the wait list under them.
//
//   qorv_core::AsyncEvent ready;
//   co_await ready.wait();          // elsewhere: ready.set();
//   auto guard = co_await mutex.scoped_lock();
//
// None of these is thread-safe: all users run on one executor (one io_context thread or a strand).
// A waiting coroutine that is cancelled leaves its wait with CancelledError and takes nothing.
#pragma once

#include <cstddef>
#include <list>
#include <exception>
#include <memory>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/task.hpp"

namespace qorv_core {

// True when `error` is a cancellation: CancelledError, or Asio's operation_aborted. The one
// test of the whole SDK; the network layers raise nothing else for a cancelled operation.
bool is_cancellation(const std::exception_ptr& error);
// Rethrows a cancellation as CancelledError (the same object when it is one already).
[[noreturn]] void rethrow_as_cancelled(const std::exception_ptr& error);

namespace detail {

// FIFO of suspended coroutines. A notified waiter is resumed through its executor (never inline),
// so notify_* may be called from plain callbacks.
class WaitList {
 public:
  struct Waiter;

  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  // Waiters still suspended are released with CancelledError.
  ~WaitList();

  // Suspends until notified; CancelledError when cancelled first (and then not counted as
  // notified).
  Task<void> wait();
  // Wakes the oldest waiter; false when nobody waits.
  bool notify_one();
  void notify_all();
  bool empty() const noexcept { return waiters_.empty(); }
  std::size_t size() const noexcept { return waiters_.size(); }

 private:
  friend struct Waiter;
  // A list: an empty one allocates nothing, and every client holds a lock that is rarely
  // waited on (a deque allocates its first block when constructed).
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace detail

// One-shot flag that coroutines can wait for, like asyncio.Event.
class AsyncEvent {
 public:
  void set();
  void clear() noexcept { set_ = false; }
  bool is_set() const noexcept { return set_; }
  // Returns at once when set; otherwise waits for set().
  Task<void> wait();

 private:
  bool set_ = false;
  detail::WaitList waiters_;
};

// Non-recursive FIFO lock held across suspension points, like asyncio.Lock.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        mutex_ = std::exchange(o.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  Task<void> lock();
  bool try_lock() noexcept;
  // RuntimeError when not locked.
  void unlock();
  bool locked() const noexcept { return locked_; }
  // lock() with a guard that unlocks when destroyed.
  Task<Guard> scoped_lock();

 private:
  bool locked_ = false;
  detail::WaitList waiters_;
};

}  // namespace qorv_core
