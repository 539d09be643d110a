/*
 * Tests the state that the tasks of a realtime session share: an interruption flag, a console
 * mode, a session handler and a one-way termination signal. Each test runs a coroutine to its end
 * on its own io_context and passes the state in by reference. The first reads the defaults and
 * writes each value back, the second parks several tasks on the termination, and the third holds
 * one field's lock while others are written. Where order matters, yield_once gives the other tasks
 * their turn, so no test depends on timers.
 */
#include "qorv_inference/realtime_session/schema/realtime_state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "qorv_core/task_group.hpp"
#include "qorv_inference/realtime_session/yield.hpp"
#include "tests/testing/scripted_run.hpp"

namespace realtime_state_test {

using namespace qorv_inference::realtime_session::schema;
using qorv_inference::realtime_session::yield_once;
using qorv_core::Task;
using qorv_core::TaskGroup;

TEST(RealtimeState, DefaultsAndRoundTrips) {
  boost::asio::io_context io;
  RealtimeState state;
  qorv_testing::run_on(io, [](RealtimeState& s) -> Task<void> {
    EXPECT_FALSE(co_await s.get_interruption());
    EXPECT_EQ(co_await s.get_console_mode(), RealtimeEventType::ACTIVITY);
    const auto handler = co_await s.get_session_handler();
    EXPECT_FALSE(handler.has_value());
    EXPECT_FALSE(s.get_terminated());
    co_await s.set_interruption(true);
    EXPECT_TRUE(co_await s.get_interruption());
    co_await s.set_console_mode(RealtimeEventType::OUTPUT);
    EXPECT_EQ(co_await s.get_console_mode(), RealtimeEventType::OUTPUT);
    // The handler is kept as a std::any, so the reader must name the exact stored type. A bare
    // literal would be stored as a const char* and the any_cast to std::string below would throw.
    co_await s.set_session_handler(std::string("resume-1"));
    const auto stored = co_await s.get_session_handler();
    EXPECT_EQ(std::any_cast<std::string>(stored), "resume-1");
  }(state));
}

TEST(RealtimeState, TerminationWakesEveryWaiterAndStays) {
  boost::asio::io_context io;
  RealtimeState state;
  int woken = 0;
  qorv_testing::run_on(io, [](RealtimeState& s, int& woken) -> Task<void> {
    auto body = [&s, &woken](TaskGroup& tg) -> Task<void> {
      // The waiters take their references as parameters, not captures. Parameters live in the
      // coroutine's frame, while captures live in the lambda, which is gone once the body returns,
      // and the waiters may still be running then.
      auto waiter = [](RealtimeState& s, int& woken) -> Task<void> {
        co_await s.wait_terminated();
        ++woken;
      };
      for (int i = 0; i < 3; ++i) tg.spawn(waiter(s, woken));
      // One yield lets the three spawned tasks run up to their wait. The count of 0 after it shows
      // that they really block and do not fall through.
      co_await yield_once();
      EXPECT_EQ(woken, 0);
      s.set_terminated();
      // Setting the signal twice must be harmless: each waiter still counts once, so the total
      // stays 3.
      s.set_terminated();
    };
    co_await TaskGroup::run(body);
    EXPECT_TRUE(s.get_terminated());
    co_await s.wait_terminated();  // returns at once
  }(state, woken));
  EXPECT_EQ(woken, 3);
}

TEST(RealtimeState, EachFieldHasItsOwnLock) {
  boost::asio::io_context io;
  RealtimeState state;
  std::vector<std::string> order;
  qorv_testing::run_on(io, [](RealtimeState& s, std::vector<std::string>& order) -> Task<void> {
    // The test takes the interruption lock itself, so set_interruption has to wait until it is
    // released. If the fields shared one lock, set_console_mode would wait too and "releasing"
    // would come first in the order.
    auto held = co_await s._interruption_lock().scoped_lock();
    auto body = [&s, &order](TaskGroup& tg) -> Task<void> {
      auto set_mode = [](RealtimeState& s, std::vector<std::string>& order) -> Task<void> {
        co_await s.set_console_mode(RealtimeEventType::INPUT);
        order.push_back("console_mode set");
      };
      auto set_flag = [](RealtimeState& s, std::vector<std::string>& order) -> Task<void> {
        co_await s.set_interruption(true);
        order.push_back("interruption set");
      };
      // The blocked task is spawned ahead of the free one, so the order expected below cannot come
      // from the spawn order alone.
      tg.spawn(set_flag(s, order));
      tg.spawn(set_mode(s, order));
      // Several turns give set_console_mode time to finish while the lock is still held. The exact
      // number has no meaning beyond being enough.
      for (int i = 0; i < 5; ++i) co_await yield_once();
      order.push_back("releasing");
      co_return;
    };
    // The body releases the held lock only through `held` below, after the group has run a
    // while: run the group with the release as its last step.
    auto run = [&]() -> Task<void> {
      // The release has to happen inside the group. Released only after TaskGroup::run returned,
      // the lock would never come free, since the group waits for set_flag and set_flag waits for
      // the lock.
      auto with_release = [&body, &held](TaskGroup& tg) -> Task<void> {
        co_await body(tg);
        held.release();
      };
      co_await TaskGroup::run(with_release);
    };
    co_await run();
    EXPECT_TRUE(co_await s.get_interruption());
  }(state, order));
  const std::vector<std::string> expected{"console_mode set", "releasing", "interruption set"};
  EXPECT_EQ(order, expected);
}

}  // namespace realtime_state_test
