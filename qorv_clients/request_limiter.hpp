// RequestLimiter: bounds the requests one client keeps in flight, as an HTTP client's
// connection pool bounds its connections: a call that fans out one request per input then
// waits for a free slot instead of opening a connection per input. Waiters are served in
// turn; one that is cancelled while waiting takes no slot.
//
//   qorv_clients::RequestLimiter limiter(qorv_clients::DEFAULT_MAX_CONNECTIONS);
//   qorv_clients::RequestLimiter::Slot slot = co_await limiter.acquire();
//   // ... send one request; the slot is free for the next waiter once `slot` is gone
#pragma once

#include <cstddef>
#include <optional>

#include "qorv_core/async_sync.hpp"
#include "qorv_core/task.hpp"

namespace qorv_clients {

// Requests one client keeps in flight at once unless told otherwise: the connection pool's
// size of the HTTP clients the providers' own libraries use.
inline constexpr std::size_t DEFAULT_MAX_CONNECTIONS = 100;

// Not thread-safe: its users run on one executor, as the client's requests do.
class RequestLimiter {
 public:
  // Held while a request is in flight; frees its slot when destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class RequestLimiter;
    explicit Slot(RequestLimiter* owner) : owner_(owner) {}
    RequestLimiter* owner_;
  };

  // At most `limit` slots taken at once; none: no limit. ValueError for a limit of 0.
  explicit RequestLimiter(std::optional<std::size_t> limit);
  RequestLimiter(const RequestLimiter&) = delete;
  RequestLimiter& operator=(const RequestLimiter&) = delete;

  // A free slot, after the earlier waiters have had theirs. CancelledError when cancelled
  // while waiting. The limiter must outlive the slot.
  qorv_core::Task<Slot> acquire();

  std::optional<std::size_t> limit() const noexcept { return limit_; }
  // Slots taken now, and the most taken at once so far (for tests and diagnostics).
  std::size_t in_use() const noexcept { return in_use_; }
  std::size_t peak() const noexcept { return peak_; }

 private:
  void release() noexcept;

  std::optional<std::size_t> limit_;
  std::size_t in_use_ = 0;
  std::size_t peak_ = 0;
  qorv_core::detail::WaitList waiters_;
};

}  // namespace qorv_clients
