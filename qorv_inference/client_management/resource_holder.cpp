/*
 * Gives holders with nothing to release a task that simply finishes when awaited.
 */
#include "qorv_inference/client_management/resource_holder.hpp"

namespace qorv_inference::client_management {

ResourceHolder::~ResourceHolder() = default;

qorv_core::Task<void> ResourceHolder::release_resources() {
  co_return;
}

}  // namespace qorv_inference::client_management
