/*
 * Checks AsyncEvent and AsyncMutex with tasks that block on them inside a TaskGroup while the
 * group's body sets, releases or destroys the primitive. Short sleeps order the steps: the waiters
 * must be suspended before the body acts. The group's run returns after its tasks have ended, so
 * the counters and logs can be read right after it.
 */
#include "qorv_core/async_sync.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "qorv_core/task_group.hpp"
#include "qorv_core/timeout.hpp"
#include "tests/testing/scripted_run.hpp"

namespace qorv_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using qorv_testing::run_for;

TEST(AsyncEvent, WakesEveryWaiterAndStaysSetUntilCleared) {
  int woken = 0;
  auto error = run_for([&]() -> Task<void> {
    AsyncEvent ev;
    co_await TaskGroup::run([&](TaskGroup& group) -> Task<void> {
      for (int i = 0; i < 3; ++i) {
        group.spawn([](AsyncEvent& e, int& n) -> Task<void> {
          co_await e.wait();
          ++n;
        }(ev, woken));
      }
      co_await sleep_for(2ms);
      EXPECT_EQ(woken, 0);
      ev.set();
    });
    EXPECT_TRUE(ev.is_set());
    // set() is sticky: without the clear() below, the timed wait would also return at once and no
    // TimeoutError would come.
    co_await ev.wait();  // already set: returns at once
    ev.clear();
    bool timed_out = false;
    try {
      co_await with_timeout(ev.wait(), 0.01);
    } catch (const TimeoutError&) {
      timed_out = true;
    }
    EXPECT_TRUE(timed_out);
  });
  EXPECT_FALSE(error);
  EXPECT_EQ(woken, 3);
}

TEST(AsyncMutex, HandsOverInArrivalOrderAndSkipsCancelledWaiters) {
  std::vector<std::string> order;
  auto error = run_for([&]() -> Task<void> {
    AsyncMutex m;
    // Taken before the group starts, so each of the workers has to queue behind it.
    auto holder = co_await m.scoped_lock();
    EXPECT_TRUE(m.locked());
    EXPECT_FALSE(m.try_lock());
    co_await TaskGroup::run([&](TaskGroup& group) -> Task<void> {
      auto worker = [](AsyncMutex& m, std::vector<std::string>& order, std::string n) -> Task<void> {
        // The guard lives to the end of the coroutine, across the sleep, so the next worker waits
        // until this one is done.
        auto g = co_await m.scoped_lock();
        order.push_back(n);
        co_await sleep_for(1ms);
      };
      group.spawn(worker(m, order, "a"));
      auto b = group.spawn(worker(m, order, "b"));
      group.spawn(worker(m, order, "c"));
      co_await sleep_for(2ms);
      b.cancel();  // waiting for the lock: must not take it
      // The holder still has the lock here, which lets b's cancellation finish while it is queued
      // between a and c. The release must then pass over b, giving a, c.
      co_await sleep_for(2ms);
      holder.release();
    });
    EXPECT_FALSE(m.locked());
    EXPECT_THROW(m.unlock(), RuntimeError);
  });
  EXPECT_FALSE(error);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
}

TEST(AsyncSync, DestroyedPrimitiveReleasesItsWaiters) {
  auto error = run_for([&]() -> Task<void> {
    // Held by pointer so that the event can be destroyed while a task is still suspended in
    // wait().
    auto ev = std::make_unique<AsyncEvent>();
    std::string seen;
    co_await TaskGroup::run([&](TaskGroup& group) -> Task<void> {
      group.spawn([](AsyncEvent& e, std::string& seen) -> Task<void> {
        try {
          co_await e.wait();
          seen = "woken";
        } catch (const CancelledError&) {
          seen = "released";
        }
      }(*ev, seen));
      co_await sleep_for(2ms);
      ev.reset();
    });
    EXPECT_EQ(seen, "released");
  });
  EXPECT_FALSE(error);
}

}  // namespace
}  // namespace qorv_core
