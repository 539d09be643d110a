// parallel_gather on a task group: the first error wins, the others are cancelled and awaited.
#include "qorv_core/gather.hpp"

#include "qorv_core/task_group.hpp"

namespace qorv_core::detail {

Task<void> run_gather(std::vector<Task<void>> children) {
  if (children.empty()) co_return;
  std::exception_ptr first;
  try {
    co_await TaskGroup::run([&children](TaskGroup& group) -> Task<void> {
      for (auto& child : children) group.spawn(std::move(child));
      co_return;
    });
  } catch (const ExceptionGroup& group) {
    first = group.exceptions().front();
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace qorv_core::detail
