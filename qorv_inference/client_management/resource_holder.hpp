// What an invoker, or a capability mixed into it, releases when the caller ends its use.
//
//   co_await invoker->release_resources();
#pragma once

#include "qorv_core/task.hpp"

namespace qorv_inference::client_management {

// A virtual base of every invoker base and of the persistent-client capability, so that one
// release_resources serves an invoker whatever order its bases come in: the capability's
// when the invoker has one, else this one, which does nothing.
class ResourceHolder {
 public:
  virtual ~ResourceHolder();
  // Releases what the holder keeps; may be awaited any number of times.
  virtual qorv_core::Task<void> release_resources();
};

}  // namespace qorv_inference::client_management
