// A one-way signal from a test to a scripted server: the server's next move waits for it, so
// a test orders that move after an event of its own instead of after a delay that a loaded
// machine may outrun. Opened from any thread; the servers poll it on their own loop.
//
//   auto gate = std::make_shared<qorv_testing::Gate>();
//   qorv_testing::WebSocketServer server({qorv_testing::WebSocketScript().wait_for(gate).receive(1)});
//   // ... once the client has done what must come first:
//   gate->open();
#pragma once

#include <atomic>

namespace qorv_testing {

class Gate {
 public:
  void open() { open_.store(true); }
  bool is_open() const { return open_.load(); }

 private:
  std::atomic<bool> open_{false};
};

}  // namespace qorv_testing
