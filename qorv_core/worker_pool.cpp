// The worker pool, asyncify's hand-over and syncify's private loop.
#include "qorv_core/worker_pool.hpp"

#include <algorithm>
#include <boost/asio.hpp>
#include <thread>

#include "qorv_core/async_detail.hpp"
#include "qorv_core/exceptions.hpp"

namespace qorv_core {

namespace asio = boost::asio;
using boost::system::error_code;
using AwaitToken = decltype(asio::as_tuple(asio::use_awaitable));

namespace {
// Marks pool threads, which may block in syncify although they run an Asio scheduler.
thread_local bool in_worker_thread = false;
}  // namespace

asio::thread_pool& worker_pool() {
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

namespace detail {

namespace {
struct BlockingCall {
  std::unique_ptr<detail::ErasedHandler> handler;
  asio::any_io_executor ex;  // tracks work: the caller's loop waits for the job
  asio::cancellation_slot slot;
  std::exception_ptr error;
  bool completed = false;  // touched on the caller's executor only

  static void resume(const std::shared_ptr<BlockingCall>& call, error_code ec) {
    if (call->completed) return;
    call->completed = true;
    detail::ErasedHandler::resume(call->handler, ec);
  }
};
}  // namespace

Task<void> run_blocking(std::function<void()> job) {
  auto call = std::make_shared<BlockingCall>();
  call->ex = asio::prefer(co_await asio::this_coro::executor,
                          asio::execution::outstanding_work.tracked);
  AwaitToken await_token;  // async_initiate takes the token as an lvalue
  // A named initiation: GCC 12 destroys some temporaries of a co_await expression twice.
  auto initiation = [call, &job](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        call->handler = detail::ErasedHandler::make(std::move(handler));
        if (slot.is_connected()) {
          call->slot = slot;
          slot.assign([call](asio::cancellation_type) {
            if (call->completed) return;
            asio::post(call->ex, [call] {
              BlockingCall::resume(call, asio::error::operation_aborted);
            });
          });
        }
        asio::post(worker_pool(), [call, job = std::move(job)]() mutable {
          in_worker_thread = true;
          try {
            job();
          } catch (...) {
            call->error = std::current_exception();
          }
          in_worker_thread = false;
          job = nullptr;  // the callable's state dies on the worker, not on the loop
          asio::post(call->ex, [call] {
            if (call->completed) return;
            if (call->slot.is_connected()) call->slot.clear();
            BlockingCall::resume(call, {});
          });
        });
      };
  auto [ec] = co_await asio::async_initiate<AwaitToken, void(error_code)>(std::move(initiation),
                                                               await_token);
  if (ec) {
    QORV_CANCELLATION_OBSERVED();
    throw CancelledError("cancelled");
  }
  if (call->error) std::rethrow_exception(call->error);
}

void run_sync(Task<void> task) {
  if (asio::detail::thread_context::top_of_thread_call_stack() != nullptr && !in_worker_thread) {
    throw RuntimeError(
        "syncify() cannot be called from a thread that is running an event loop; await the "
        "coroutine instead.");
  }
  asio::io_context loop;
  std::exception_ptr error;
  asio::co_spawn(loop, std::move(task), [&error](std::exception_ptr e) { error = e; });
  loop.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace detail
}  // namespace qorv_core
