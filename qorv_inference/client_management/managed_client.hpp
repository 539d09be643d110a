// The shape of a provider client that can be tracked and closed.
#pragma once

#include "qorv_core/task.hpp"

namespace qorv_inference::client_management {

// What a client manager and the persistent client lifecycle need of a client. Provider
// clients of another shape get it through HookedClient.
class ManagedClient {
 public:
  virtual ~ManagedClient() = default;
  // Closes the client and releases its connections.
  virtual qorv_core::Task<void> close() = 0;
  virtual bool is_closed() = 0;
};

}  // namespace qorv_inference::client_management
