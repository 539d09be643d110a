// Unbounded FIFO queue between coroutines of one executor, like asyncio.Queue without a bound.
//
//   qorv_core::AsyncQueue<std::string> q;
//   q.put_nowait("ready");                // from a coroutine or a plain callback
//   std::string next = co_await q.get();  // waits while empty; CancelledError when cancelled
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "qorv_core/async_sync.hpp"

namespace qorv_core {

template <typename T>
class AsyncQueue {
 public:
  void put_nowait(T item) {
    items_.push_back(std::move(item));
    getters_.notify_one();
  }

  Task<T> get() {
    while (items_.empty()) co_await getters_.wait();
    T item = std::move(items_.front());
    items_.pop_front();
    // Another item may be waiting for a getter that queued behind a cancelled one.
    if (!items_.empty()) getters_.notify_one();
    co_return item;
  }

  std::optional<T> get_nowait() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }

 private:
  std::deque<T> items_;
  detail::WaitList getters_;
};

}  // namespace qorv_core
