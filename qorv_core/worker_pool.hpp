// Blocking work off the event loop, and coroutines from blocking code.
//
//   auto read_size = qorv_core::asyncify([](std::string path) { return path.size(); });
//   std::size_t size = co_await read_size(std::string("a.txt"));  // runs on the worker pool
//   auto count = qorv_core::syncify([]() -> qorv_core::Task<int> { co_return 3; });
//   int n = count();  // from plain (non-loop) code only
//
// asyncify runs the callable on qorv_core's worker pool; the awaiting coroutine resumes on its
// own executor. Cancelling the awaiting coroutine raises CancelledError at once; the callable
// cannot be interrupted and finishes on its thread, its result discarded (the caller's
// io_context keeps running until it has). syncify runs the coroutine on a private event loop in
// the calling thread and refuses (RuntimeError) on a thread that runs an event loop, which it
// would block or deadlock; worker-pool threads may use it.
#pragma once

#include <functional>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "qorv_core/task.hpp"
#include "qorv_core/timeout.hpp"

namespace boost::asio {
class thread_pool;
}

namespace qorv_core {

// The process-wide pool behind asyncify, created on first use.
boost::asio::thread_pool& worker_pool();

namespace detail {
Task<void> run_blocking(std::function<void()> job);
void run_sync(Task<void> task);

template <typename T>
struct task_value;
template <typename T>
struct task_value<Task<T>> {
  using type = T;
};
}  // namespace detail

template <typename F>
auto asyncify(F fn) {
  return [fn = std::move(fn)](auto... args) {
    using R = std::decay_t<std::invoke_result_t<F&, decltype(args)&...>>;
    return [](F f, std::tuple<decltype(args)...> call_args) -> Task<R> {
      // Named std::function jobs: GCC 12 destroys a lambda converted inside a co_await
      // expression twice.
      if constexpr (std::is_void_v<R>) {
        std::function<void()> job = [f = std::move(f), a = std::move(call_args)]() mutable {
          std::apply(f, a);
        };
        co_await detail::run_blocking(std::move(job));
      } else {
        auto out = std::make_shared<std::optional<R>>();
        std::function<void()> job = [f = std::move(f), a = std::move(call_args), out]() mutable {
          out->emplace(std::apply(f, a));
        };
        co_await detail::run_blocking(std::move(job));
        co_return std::move(**out);
      }
    }(fn, std::tuple<decltype(args)...>(std::move(args)...));
  };
}

template <typename F>
auto syncify(F fn) {
  return [fn = std::move(fn)](auto&&... args) {
    using TaskType = std::invoke_result_t<F&, decltype(args)...>;
    using R = typename detail::task_value<TaskType>::type;
    if constexpr (std::is_void_v<R>) {
      detail::run_sync(fn(std::forward<decltype(args)>(args)...));
    } else {
      std::optional<R> out;
      detail::run_sync(detail::store_into(fn(std::forward<decltype(args)>(args)...), out));
      return std::move(*out);
    }
  };
}

}  // namespace qorv_core
