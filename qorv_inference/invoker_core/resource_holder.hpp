// Moved: ResourceHolder lives in client_management/resource_holder.hpp, below the
// persistent-client capability that overrides it.
#pragma once

#include "qorv_inference/client_management/resource_holder.hpp"

namespace qorv_inference::invoker_core {

using client_management::ResourceHolder;

}  // namespace qorv_inference::invoker_core
