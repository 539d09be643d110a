/*
 * Suspends the calling coroutine and posts its resumption to its own executor, so that handlers
 * already queued there can run first.
 */
#include "qorv_inference/realtime_session/yield.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qorv_inference::realtime_session {

qorv_core::Task<void> yield_once() {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

}  // namespace qorv_inference::realtime_session
