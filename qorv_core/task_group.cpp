// TaskGroup: children as cancellable coroutine threads on the caller's executor.
#include "qorv_core/task_group.hpp"

#include <algorithm>

#include "qorv_core/async_detail.hpp"

namespace qorv_core {

ExceptionGroup::ExceptionGroup(std::string message, std::vector<std::exception_ptr> exceptions)
    : Exception(std::move(message)), exceptions_(std::move(exceptions)) {}

std::string ExceptionGroup::str() const {
  const auto n = exceptions_.size();
  return message() + " (" + std::to_string(n) + (n == 1 ? " sub-exception)" : " sub-exceptions)");
}

struct TaskGroup::Impl : std::enable_shared_from_this<Impl> {
  struct Entry {
    std::shared_ptr<detail::Child> child;
    std::shared_ptr<detail::TaskState> state;
  };

  explicit Impl(boost::asio::any_io_executor e) : ex(std::move(e)) {}

  boost::asio::any_io_executor ex;
  // The deadline the group's caller runs under: its children run under it too.
  std::shared_ptr<const qorv_support::net::Deadline> deadline;
  std::shared_ptr<detail::Child> body;
  std::exception_ptr body_error;
  bool body_done = false;
  bool body_cancelled = false;
  bool cancelled_body = false;  // a child's failure cancelled the body
  bool propagate_cancel = false;
  bool aborting = false;
  bool finished = false;
  std::vector<Entry> children;
  std::vector<std::exception_ptr> errors;
  detail::OwnerWait all_done;

  void abort() {
    aborting = true;
    auto live = children;  // request_cancel may finish a child synchronously
    for (auto& e : live) e.child->request_cancel();
  }

  void maybe_open() {
    if (body_done && children.empty()) all_done.open();
  }

  void on_child_done(const detail::Child* child, const std::shared_ptr<detail::TaskState>& st,
                     std::exception_ptr error) {
    bool cancelled = false;
    auto it = std::find_if(children.begin(), children.end(),
                           [&](const Entry& e) { return e.child.get() == child; });
    if (it != children.end()) {
      cancelled = it->child->ended_by_cancellation(error);
      children.erase(it);
    }
    st->done = true;
    st->cancelled = cancelled;
    if (!cancelled && error) {
      st->error = error;
      errors.push_back(error);
      if (!aborting && !cancelled_body) {
        abort();
        cancelled_body = true;
        if (!body_done) body->request_cancel();
      }
    }
    // After the body's cancellation, so that a body awaiting this child sees the cancellation.
    st->waiters.notify_all();
    maybe_open();
  }

  void on_body_done(std::exception_ptr error) {
    body_done = true;
    body_cancelled = body->ended_by_cancellation(error);
    if (body_cancelled) propagate_cancel = true;
    body_error = error;
    if (error && !aborting) abort();
    maybe_open();
  }

  void on_outside_cancel() {
    if (!body_done) {
      body->request_cancel();
    } else if (!aborting) {
      propagate_cancel = true;
      abort();
    }
  }
};

std::size_t TaskGroup::size() const { return impl_ ? impl_->children.size() : 0; }

std::shared_ptr<detail::TaskState> TaskGroup::spawn_erased(Task<void> task) {
  // Once the last child has ended after the body, the group is done even before run() resumes.
  if (!impl_ || impl_->finished || impl_->all_done.is_open()) {
    throw RuntimeError("TaskGroup is finished.");
  }
  if (impl_->aborting) throw RuntimeError("TaskGroup is shutting down.");
  auto child = std::make_shared<detail::Child>(impl_->ex);
  child->inherit_deadline(impl_->deadline);
  auto state = std::make_shared<detail::TaskState>();
  state->cancel = [weak = std::weak_ptr<detail::Child>(child)] {
    if (auto c = weak.lock()) c->request_cancel();
  };
  impl_->children.push_back({child, state});
  std::weak_ptr<Impl> weak_impl = impl_;
  child->start(
      std::move(task),
      [weak_impl, raw = child.get(), state](std::exception_ptr error) {
        if (auto impl = weak_impl.lock()) impl->on_child_done(raw, state, error);
      },
      /*deferred=*/true);
  return state;
}

Task<void> TaskGroup::run_body(Body body) {
  auto impl = std::make_shared<Impl>(co_await boost::asio::this_coro::executor);
  {
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    impl->deadline = qorv_support::net::deadline_of(cs.slot());
  }
  TaskGroup group(impl);
  impl->body = std::make_shared<detail::Child>(impl->ex);
  impl->body->inherit_deadline(impl->deadline);
  std::weak_ptr<Impl> weak_impl = impl;
  impl->body->start(
      body(group),
      [weak_impl](std::exception_ptr error) {
        if (auto i = weak_impl.lock()) i->on_body_done(error);
      },
      /*deferred=*/false);
  // Named: GCC 12 destroys a converted lambda temporary of a co_await expression twice.
  std::function<void()> on_outside_cancel = [weak_impl] {
    if (auto i = weak_impl.lock()) i->on_outside_cancel();
  };
  co_await impl->all_done.wait(std::move(on_outside_cancel));
  impl->finished = true;

  // Other errors win over a cancellation; an outside cancellation during the final wait wins
  // over the body's own error, as in asyncio.
  if (impl->propagate_cancel && impl->errors.empty()) throw CancelledError("cancelled");
  auto errors = std::move(impl->errors);
  if (impl->body_error && !impl->body_cancelled) errors.push_back(impl->body_error);
  if (!errors.empty()) throw ExceptionGroup("unhandled errors in a TaskGroup", std::move(errors));
}

}  // namespace qorv_core
