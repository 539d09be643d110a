// parallel_gather: run awaitables concurrently, results in argument order.
//
//   auto [a, b] = co_await qorv_core::parallel_gather(fetch("a"), fetch("b"));
//   std::vector<int> all = co_await qorv_core::parallel_gather(std::move(tasks));
//
// The first error (in order of occurrence) propagates as itself, after every other operation
// has been cancelled and has finished; errors the others raise while being cancelled are
// dropped. An operation that ends by cancelling itself does not stop the others; once all have
// finished the gather raises CancelledError.
#pragma once

#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/task.hpp"
#include "qorv_core/timeout.hpp"

namespace qorv_core {

namespace detail {
Task<void> run_gather(std::vector<Task<void>> children);
}  // namespace detail

template <typename... T>
Task<std::tuple<T...>> parallel_gather(Task<T>... ops) {
  static_assert((!std::is_void_v<T> && ...),
                "the variadic parallel_gather takes tasks with results; use the ranged form");
  std::tuple<std::optional<T>...> slots;
  std::vector<Task<void>> children;
  children.reserve(sizeof...(T));
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (children.push_back(detail::store_into(std::move(ops), std::get<I>(slots))), ...);
  }(std::index_sequence_for<T...>{});
  co_await detail::run_gather(std::move(children));
  const bool complete = std::apply([](const auto&... s) { return (s.has_value() && ...); }, slots);
  if (!complete) throw CancelledError("cancelled");
  co_return std::apply([](auto&... s) { return std::tuple<T...>(std::move(*s)...); }, slots);
}

namespace detail {
inline Task<void> store_done(Task<void> op, bool& done) {
  co_await std::move(op);
  done = true;
}
}  // namespace detail

template <typename T>
Task<std::conditional_t<std::is_void_v<T>, void, std::vector<T>>> parallel_gather(
    std::vector<Task<T>> ops) {
  std::vector<Task<void>> children;
  children.reserve(ops.size());
  if constexpr (std::is_void_v<T>) {
    auto done = std::make_unique<bool[]>(ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i) {
      done[i] = false;
      children.push_back(detail::store_done(std::move(ops[i]), done[i]));
    }
    co_await detail::run_gather(std::move(children));
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (!done[i]) throw CancelledError("cancelled");
    }
  } else {
    std::vector<std::optional<T>> slots(ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i) {
      children.push_back(detail::store_into(std::move(ops[i]), slots[i]));
    }
    co_await detail::run_gather(std::move(children));
    std::vector<T> out;
    out.reserve(slots.size());
    for (auto& s : slots) {
      if (!s) throw CancelledError("cancelled");
      out.push_back(std::move(*s));
    }
    co_return out;
  }
}

}  // namespace qorv_core
