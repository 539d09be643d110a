/*
 * Counts the slots taken and holds acquire() back while the count is at the limit; destroying the
 * Slot it returns calls release(), which lowers the count and wakes one waiter.
 */
#include "qorv_clients/request_limiter.hpp"

#include <algorithm>
#include <utility>

#include "qorv_core/exceptions.hpp"

namespace qorv_clients {

// The moved-from slot loses its owner, so one acquire() leads to just one release().
RequestLimiter::Slot::Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}

RequestLimiter::Slot::~Slot() {
  if (owner_) owner_->release();
}

RequestLimiter::RequestLimiter(std::optional<std::size_t> limit) : limit_(limit) {
  if (limit_ && *limit_ == 0) {
    throw qorv_core::ValueError("max_connections must be at least 1, or none for no limit.");
  }
}

qorv_core::Task<RequestLimiter::Slot> RequestLimiter::acquire() {
  // A woken waiter checks again: a newcomer may have taken the slot in between.
  while (limit_ && in_use_ >= *limit_) co_await waiters_.wait();
  ++in_use_;
  peak_ = std::max(peak_, in_use_);
  co_return Slot(this);
}

void RequestLimiter::release() noexcept {
  --in_use_;
  waiters_.notify_one();
}

}  // namespace qorv_clients
