/*
 * Counts the calls in flight for one object and remembers the execution context they came from.
 * try_admit() raises the count and hands out an Admission, whose destructor lowers it through
 * leave().
 */
#include "qorv_core/loop_owner.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace qorv_core {

std::optional<LoopOwner::Admission> LoopOwner::try_admit(const boost::asio::any_io_executor& ex) {
  // The context's address serves as the loop's identity, so different executors of one io_context
  // count as the same loop.
  const void* context = &boost::asio::query(ex, boost::asio::execution::context);
  std::lock_guard<std::mutex> lock(mutex_);
  // The stored context matters only while calls are in flight. With two calls of loop A running,
  // loop B is refused until both have ended, and then takes over.
  if (in_flight_ > 0 && context_ != context) return std::nullopt;
  context_ = context;
  ++in_flight_;
  return Admission(this);
}

std::string LoopOwner::refusal(std::string_view what) {
  return std::string(what) +
         " is in use by another event loop: a call from this one would race the calls in "
         "flight there. Use one object per event loop, or call it from one loop at a time.";
}

// Runs once per admission, since a moved-from Admission has no owner. context_ may stay stale, as
// a zero count makes try_admit() ignore it.
void LoopOwner::leave() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  --in_flight_;
}

}  // namespace qorv_core
