// The bound on one client's requests in flight: slots go in turn and never beyond the limit,
// a cancelled waiter takes none, and no limit lets every request through.
#include "qorv_clients/request_limiter.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "qorv_core/async_sync.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/gather.hpp"
#include "qorv_core/timeout.hpp"
#include "tests/qorv_clients/client_testing.hpp"

namespace request_limiter_test {

using namespace std::chrono_literals;
using client_testing::run;
using qorv_clients::RequestLimiter;
using qorv_core::Task;

// Takes a slot, notes its turn, and holds the slot over a few turns of the event loop.
Task<void> user(RequestLimiter& limiter, int id, std::vector<int>& granted, int turns) {
  RequestLimiter::Slot slot = co_await limiter.acquire();
  granted.push_back(id);
  for (int i = 0; i < turns; ++i) co_await qorv_core::sleep_for(0ms);
}

TEST(RequestLimiter, SlotsGoInTurnAndNeverBeyondTheLimit) {
  struct Case {
    std::optional<std::size_t> limit;
    int users;
    std::size_t peak;
  };
  for (const Case& c : {Case{2, 7, 2}, Case{1, 3, 1}, Case{std::nullopt, 50, 50}}) {
    RequestLimiter limiter(c.limit);
    std::vector<int> granted;
    run([&]() -> Task<void> {
      std::vector<Task<void>> users;
      for (int i = 0; i < c.users; ++i) users.push_back(user(limiter, i, granted, 3));
      co_await qorv_core::parallel_gather(std::move(users));
    }());
    std::vector<int> in_turn(static_cast<std::size_t>(c.users));
    for (int i = 0; i < c.users; ++i) in_turn[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(granted, in_turn) << c.users;
    EXPECT_EQ(limiter.peak(), c.peak) << c.users;
    EXPECT_EQ(limiter.in_use(), 0U) << c.users;
  }
  EXPECT_THROW(RequestLimiter zero(0), qorv_core::ValueError);
}

TEST(RequestLimiter, ACancelledWaiterTakesNoSlot) {
  RequestLimiter limiter(1);
  std::vector<int> granted;
  qorv_core::AsyncEvent never;
  auto holder = [](RequestLimiter& l, qorv_core::AsyncEvent& e) -> Task<void> {
    RequestLimiter::Slot slot = co_await l.acquire();
    co_await e.wait();
  };
  auto failer = []() -> Task<void> {
    co_await qorv_core::sleep_for(0ms);
    throw qorv_core::RuntimeError("one input failed");
  };
  EXPECT_THROW(run([&]() -> Task<void> {
                 std::vector<Task<void>> calls;
                 calls.push_back(holder(limiter, never));
                 calls.push_back(user(limiter, 1, granted, 0));
                 calls.push_back(user(limiter, 2, granted, 0));
                 calls.push_back(failer());
                 co_await qorv_core::parallel_gather(std::move(calls));
               }()),
               qorv_core::RuntimeError);
  // The waiters were cancelled before their turn: none ran, and every slot is free again.
  EXPECT_TRUE(granted.empty());
  EXPECT_EQ(limiter.in_use(), 0U);
  EXPECT_EQ(limiter.peak(), 1U);
  run(user(limiter, 3, granted, 0));
  EXPECT_EQ(granted, std::vector<int>{3});
}

}  // namespace request_limiter_test
