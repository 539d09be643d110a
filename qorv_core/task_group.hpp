// Structured concurrency in the manner of asyncio.TaskGroup.
//
//   co_await qorv_core::TaskGroup::run([&](qorv_core::TaskGroup& tg) -> qorv_core::Task<> {
//     auto sender = tg.spawn(send_loop());
//     tg.spawn(receive_loop());
//     co_await sender.wait();
//   });
//
// Children start in spawn order, after the spawner next waits. The first child that fails with
// an error (anything but a cancellation) cancels every other child and the body. A child that
// ends by cancellation ends alone. The group waits for every child, then raises an
// ExceptionGroup of the children's errors (and the body's, last), or CancelledError when the
// body was cancelled from outside or cancelled itself and nothing failed.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qorv_core/async_sync.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/task.hpp"

namespace qorv_core {

// Several errors raised together; `exceptions()` keeps them in the order they happened.
class ExceptionGroup : public Exception {
 public:
  ExceptionGroup(std::string message, std::vector<std::exception_ptr> exceptions);
  std::string class_name() const override { return "ExceptionGroup"; }
  // "message (N sub-exceptions)", as Python prints it.
  std::string str() const override;
  const std::vector<std::exception_ptr>& exceptions() const noexcept { return exceptions_; }

 private:
  std::vector<std::exception_ptr> exceptions_;
};

namespace detail {

struct TaskState {
  bool done = false;
  bool cancelled = false;
  std::exception_ptr error;
  WaitList waiters;
  std::function<void()> cancel;
};

template <typename T>
struct TaskResult {
  std::optional<T> value;
};
template <>
struct TaskResult<void> {};

}  // namespace detail

// A child of a TaskGroup. Awaiting `wait()` gives its result, rethrows its error, or raises
// CancelledError when it ended by cancellation.
template <typename T = void>
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(std::shared_ptr<detail::TaskState> state,
             std::shared_ptr<detail::TaskResult<T>> result)
      : state_(std::move(state)), result_(std::move(result)) {}

  bool done() const { return state_ && state_->done; }
  bool cancelled() const { return state_ && state_->cancelled; }
  // Requests cancellation of this child alone.
  void cancel() const {
    if (state_ && !state_->done && state_->cancel) state_->cancel();
  }

  Task<T> wait() const {
    auto state = state_;
    auto result = result_;
    if (!state) throw RuntimeError("TaskHandle is empty.");
    while (!state->done) co_await state->waiters.wait();
    if (state->cancelled) throw CancelledError("cancelled");
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*result->value);
  }

 private:
  std::shared_ptr<detail::TaskState> state_;
  std::shared_ptr<detail::TaskResult<T>> result_;
};

class TaskGroup {
 public:
  using Body = std::function<Task<void>(TaskGroup&)>;

  // Runs `body` (a callable TaskGroup& -> Task<void>) with a fresh group and waits for every
  // child it spawned. A template, so that a lambda argument is not converted inside the
  // caller's co_await expression (GCC 12 destroys such temporaries twice).
  template <typename F>
  static Task<void> run(F body) {
    return run_body(Body(std::move(body)));
  }

  // Spawns a child. Allowed from the body, from children and from plain callbacks on the same
  // executor while the group lives; RuntimeError once it is shutting down or finished.
  template <typename T>
  TaskHandle<T> spawn(Task<T> task) {
    auto result = std::make_shared<detail::TaskResult<T>>();
    std::shared_ptr<detail::TaskState> state;
    if constexpr (std::is_void_v<T>) {
      state = spawn_erased(std::move(task));
    } else {
      state = spawn_erased(store(std::move(task), result));
    }
    return TaskHandle<T>(std::move(state), std::move(result));
  }

  // Children still running or not yet started.
  std::size_t size() const;

  struct Impl;

 private:
  explicit TaskGroup(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  template <typename T>
  static Task<void> store(Task<T> task, std::shared_ptr<detail::TaskResult<T>> out) {
    out->value.emplace(co_await std::move(task));
  }
  std::shared_ptr<detail::TaskState> spawn_erased(Task<void> task);
  static Task<void> run_body(Body body);

  std::shared_ptr<Impl> impl_;
};

}  // namespace qorv_core
