#include "qorv_core/timeout.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <boost/asio.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qorv_core/gather.hpp"
#include "qorv_support/net/deadline.hpp"

namespace qorv_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Task<int> quick_seven() {
  co_await sleep_for(1ms);
  co_return 7;
}
Task<int> eight() { co_return 8; }
Task<int> one() { co_return 1; }
Task<int> stalls() {
  co_await sleep_for(10s);
  co_return 0;
}
Task<int> fails() {
  throw KeyError("k");
  co_return 0;
}
Task<int> finishes_despite_cancellation() {
  std::exception_ptr e;
  try {
    co_await sleep_for(10s);
  } catch (const CancelledError&) {
    e = std::current_exception();
  }
  co_await sleep_for(1ms);  // clean-up may await after a cancellation
  co_return 5;
}

// A bound cancelled from outside leaves its caller free to await in its clean-up.
Task<int> awaits_after_an_outside_cancel() {
  try {
    co_await with_timeout(stalls(), 5.0);
  } catch (const CancelledError&) {
  }
  co_await sleep_for(1ms);
  co_return 6;
}

TEST(WithTimeout, OutcomesAreDistinguishable) {
  struct Case {
    const char* name;
    Task<int> (*op)();
    std::optional<double> limit;
    bool cancel_from_outside;
    const char* expected;  // class name, or the value
  };
  const Case cases[] = {
      {"in time", quick_seven, 1.0, false, "7"},
      {"no limit", eight, std::nullopt, false, "8"},
      {"expired", stalls, 0.02, false, "TimeoutError"},
      {"non-positive limit", one, 0.0, false, "TimeoutError"},
      {"outside cancel", stalls, 5.0, true, "CancelledError"},
      {"own error", fails, 1.0, false, "KeyError"},
      {"finishes despite the cancellation", finishes_despite_cancellation, 0.02, false, "5"},
      {"the caller awaits after an outside cancel", awaits_after_an_outside_cancel, std::nullopt,
       true, "6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::optional<std::string> outcome;
    asio::cancellation_signal outside;
    asio::co_spawn(io, with_timeout(c.op(), c.limit),
                   asio::bind_cancellation_slot(outside.slot(), [&](std::exception_ptr e, int v) {
                     outcome = e ? error_class_name(e) : std::to_string(v);
                   }));
    asio::steady_timer t(io, 20ms);
    if (c.cancel_from_outside) {
      t.async_wait([&](boost::system::error_code) { outside.emit(asio::cancellation_type::terminal); });
    }
    io.run_for(30s);  // returns once the case is done: no other work is left on the loop
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, c.expected);
  }
}

// Synchronous work (a TLS context being built, say) before the first wait.
Task<int> busy_then_short_wait(std::vector<std::string>* events) {
  std::this_thread::sleep_for(150ms);
  events->push_back("busy done");
  co_await sleep_for(5ms);
  events->push_back("waited");
  co_return 3;
}
Task<int> recorded_start(std::vector<std::string>* events) {
  events->push_back("started");
  co_await sleep_for(1ms);
  co_return 4;
}

TEST(WithTimeout, TheDeadlineRunsFromTheCallNotFromTheFirstWait) {
  // Busy work longer than the bound ends at its first wait: what it waited for never resumes it.
  {
    asio::io_context io;
    std::vector<std::string> events;
    std::optional<std::string> outcome;
    asio::co_spawn(io, with_timeout(busy_then_short_wait(&events), 0.05),
                   [&](std::exception_ptr e, int v) {
                     outcome = e ? error_class_name(e) : std::to_string(v);
                   });
    io.run_for(5s);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, "TimeoutError");
    EXPECT_EQ(events, std::vector<std::string>{"busy done"});
  }
  // A bounded call awaited after its bound has passed never starts.
  {
    asio::io_context io;
    std::vector<std::string> events;
    std::optional<std::string> outcome;
    auto late = [&]() -> Task<void> {
      Task<int> bounded = with_timeout(recorded_start(&events), 0.05);
      std::this_thread::sleep_for(100ms);
      try {
        outcome = std::to_string(co_await std::move(bounded));
      } catch (const TimeoutError&) {
        outcome = "TimeoutError";
      }
    };
    asio::co_spawn(io, late(), asio::detached);
    io.run_for(5s);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, "TimeoutError");
    EXPECT_TRUE(events.empty());
  }
}

// Bounded calls share one watch per context: the event loop still ends soon after the work,
// not at the deadline, and a far deadline never holds up a near one.
TEST(WithTimeout, TheDeadlineWatchNeitherHoldsTheLoopNorDelaysANearDeadline) {
  asio::io_context io;
  std::vector<std::string> outcomes;
  auto bounded = [&](Task<int> (*op)(), double limit) -> Task<void> {
    try {
      outcomes.push_back(std::to_string(co_await with_timeout(op(), limit)));
    } catch (const TimeoutError&) {
      outcomes.push_back("TimeoutError");
    }
  };
  asio::co_spawn(io, bounded(stalls, 3600.0), asio::detached);
  asio::co_spawn(io, bounded(stalls, 0.03), asio::detached);
  asio::co_spawn(io, bounded(quick_seven, 3600.0), asio::detached);
  // Runs until the two short calls are done (the limit only guards a hang): the hour-long
  // stall is then still waiting, and nothing else is.
  for (int i = 0; i < 3000 && outcomes.size() < 2; ++i) io.run_for(10ms);
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"7", "TimeoutError"}));
  EXPECT_FALSE(io.stopped());

  asio::io_context quiet;
  asio::co_spawn(quiet, bounded(quick_seven, 3600.0), asio::detached);
  quiet.run_for(5s);
  EXPECT_TRUE(quiet.stopped());  // ended with its work, long before its deadline
}

// A one-shot program's run() returns as its last bounded call ends: no timer of the watch is
// left armed. Counted: once the call is done, the handlers that are ready run and the loop then
// has no work left, which it would have while a wait stayed armed.
TEST(WithTimeout, NoTimerOutlivesTheLastBoundedCall) {
  for (double limit : {3600.0, 0.2}) {
    SCOPED_TRACE(limit);
    asio::io_context io;
    int got = 0;
    asio::co_spawn(io, with_timeout(quick_seven(), limit),
                   [&](std::exception_ptr e, int v) { got = e ? -1 : v; });
    while (got == 0 && io.run_one() > 0) {
    }
    EXPECT_EQ(got, 7);
    io.poll();
    io.poll();
    EXPECT_TRUE(io.stopped());
  }
}

// Each context's deadlines are met by its own watch: with two contexts taking turns on one
// thread, and with a context made where an ended one lay (at its address), a stalled call
// still ends at its deadline, and never on a watch that is gone.
TEST(WithTimeout, EveryContextMeetsItsDeadlinesWithItsOwnWatch) {
  auto bounded_stall_times_out = [](asio::io_context& io) {
    bool timed_out = false;
    asio::co_spawn(io, with_timeout(stalls(), 0.02), [&](std::exception_ptr e, int) {
      try {
        if (e) std::rethrow_exception(e);
      } catch (const TimeoutError&) {
        timed_out = true;
      } catch (...) {
      }
    });
    io.restart();
    io.run();
    return timed_out;
  };
  asio::io_context a;
  asio::io_context b;
  for (asio::io_context* io : {&a, &b, &a, &b}) EXPECT_TRUE(bounded_stall_times_out(*io));
  std::optional<asio::io_context> same_place;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    same_place.emplace();
    EXPECT_TRUE(bounded_stall_times_out(*same_place));
    same_place.reset();
  }
}

// Calls made one after another keep the deadline's timer armed between them. Stopping it as
// each call ends and arming it again would add a handler per call (the cancelled wait's);
// checking whether the loop has gone idle adds at most one per two calls here.
TEST(WithTimeout, ConsecutiveBoundedCallsAddNoHandlerPerCall) {
  auto yields = []() -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    co_return 7;
  };
  auto handlers_run = [&](int calls, bool bounded) {
    asio::io_context io;
    int sum = 0;
    asio::co_spawn(io, [&]() -> Task<void> {
      for (int i = 0; i < calls; ++i) {
        if (bounded) {
          sum += co_await with_timeout(yields(), 3600.0);
        } else {
          sum += co_await yields();
        }
      }
    }, asio::detached);
    const std::size_t handlers = io.run();
    EXPECT_EQ(sum, 7 * calls);
    return handlers;
  };
  const auto added = [&](int calls) {
    return handlers_run(calls, true) - handlers_run(calls, false);
  };
  EXPECT_LT(added(9) - added(1), 8);
}

// Bounded calls from the threads of one context, each on its own strand.
TEST(WithTimeout, BoundedCallsOnSeveralThreadsOfOneContext) {
  asio::io_context io(4);
  std::atomic<int> in_time{0};
  std::atomic<int> timed_out{0};
  constexpr int CALLS = 200;
  for (int i = 0; i < CALLS; ++i) {
    auto strand = asio::make_strand(io);
    asio::co_spawn(strand, [&, i]() -> Task<void> {
      try {
        Task<int> op = i % 2 ? stalls() : quick_seven();
        co_await with_timeout(std::move(op), i % 2 ? 0.005 : 60.0);
        ++in_time;
      } catch (const TimeoutError&) {
        ++timed_out;
      }
    }, asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run_for(20s); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(in_time.load(), CALLS / 2);
  EXPECT_EQ(timed_out.load(), CALLS / 2);
}

// The deadline of a bounded call is what the layers under it read (so that a network layer
// leaves a wait to it): the nearer of nested deadlines, inherited by a task group's children,
// and out of force once the call has ended.
TEST(WithTimeout, TheDeadlineIsPublishedToTheWorkItBounds) {
  using Published = std::shared_ptr<const qorv_support::net::Deadline>;
  auto current = []() -> Task<Published> {
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return qorv_support::net::deadline_of(cs.slot());
  };
  asio::io_context io;
  Published outside, bounded, nested_far, nested_near, gathered_a, gathered_b;
  std::chrono::steady_clock::time_point before, after;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        outside = co_await current();
        auto body = [&]() -> Task<void> {
          after = std::chrono::steady_clock::now();
          bounded = co_await current();
          nested_far = co_await with_timeout(current(), 3600.0);
          nested_near = co_await with_timeout(current(), 1.0);
          std::vector<Task<Published>> both;
          both.push_back(current());
          both.push_back(current());
          std::vector<Published> gathered = co_await parallel_gather(std::move(both));
          gathered_a = gathered[0];
          gathered_b = gathered[1];
        };
        before = std::chrono::steady_clock::now();
        co_await with_timeout(body(), 30.0);
      },
      asio::detached);
  io.run();

  EXPECT_EQ(outside, nullptr);
  ASSERT_NE(bounded, nullptr);
  EXPECT_GE(bounded->at(), before + 30s);
  EXPECT_LE(bounded->at(), after + 30s);
  ASSERT_TRUE(nested_far && nested_near);
  EXPECT_EQ(nested_far->at(), bounded->at());  // the enclosing deadline falls first
  EXPECT_LT(nested_near->at(), bounded->at());
  EXPECT_EQ(gathered_a, bounded);
  EXPECT_EQ(gathered_b, bounded);
  // Ended with their calls: a stream still read afterwards is no longer bounded by them.
  EXPECT_FALSE(bounded->in_force());
  EXPECT_FALSE(nested_near->in_force());
}

}  // namespace
}  // namespace qorv_core
