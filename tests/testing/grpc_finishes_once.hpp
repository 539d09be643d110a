#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>

namespace qorv_testing {

// A server reactor's Finish may be called once only (the library asserts), yet a cancellation
// can arrive while a write completes or after the status is out: whichever comes first
// finishes, the other is dropped.
template <typename Reactor>
struct FinishesOnce : Reactor {
  void finish(const grpc::Status& status) {
    if (!finished_.exchange(true)) this->Finish(status);
  }

 private:
  std::atomic<bool> finished_{false};
};

}  // namespace qorv_testing
