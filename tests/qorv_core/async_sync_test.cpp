#include "qorv_core/async_sync.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "qorv_core/async_queue.hpp"
#include "qorv_core/gather.hpp"
#include "qorv_core/task_group.hpp"
#include "qorv_core/timeout.hpp"

namespace qorv_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <typename F>
std::exception_ptr run_for(F make_task, std::chrono::milliseconds limit = 3000ms) {
  asio::io_context io;
  std::optional<std::exception_ptr> outcome;
  asio::co_spawn(io, make_task(), [&](std::exception_ptr e) { outcome = e; });
  io.run_for(limit);
  EXPECT_TRUE(outcome.has_value()) << "did not finish in time";
  return outcome.value_or(nullptr);
}

TEST(AsyncQueue, FifoAcrossWaitersAndPutsFromPlainCallbacks) {
  std::vector<std::string> got;
  auto error = run_for([&]() -> Task<void> {
    AsyncQueue<int> q;
    co_await TaskGroup::run([&](TaskGroup& group) -> Task<void> {
      for (const char* name : {"first", "second"}) {
        group.spawn([](AsyncQueue<int>& q, std::vector<std::string>& got, std::string n) -> Task<void> {
          const int v = co_await q.get();
          got.push_back(n + "=" + std::to_string(v));
        }(q, got, name));
      }
      co_await sleep_for(2ms);
      asio::post(co_await asio::this_coro::executor, [&q] {
        q.put_nowait(1);
        q.put_nowait(2);
      });
    });
    q.put_nowait(3);
    EXPECT_EQ(q.size(), 1u);
    const int third = co_await q.get();  // co_await stays out of gtest macros (GCC 12)
    EXPECT_EQ(third, 3);
    EXPECT_FALSE(q.get_nowait());
  });
  EXPECT_FALSE(error);
  EXPECT_EQ(got, (std::vector<std::string>{"first=1", "second=2"}));
}

TEST(AsyncQueue, CancelledGetterTakesNothing) {
  auto error = run_for([&]() -> Task<void> {
    AsyncQueue<std::string> q;
    std::exception_ptr timed_out;
    try {
      (void)co_await with_timeout(q.get(), 0.01);
    } catch (const TimeoutError&) {
      timed_out = std::current_exception();
    }
    EXPECT_TRUE(timed_out);
    q.put_nowait("kept");
    const std::string kept = co_await q.get();
    EXPECT_EQ(kept, "kept");
  });
  EXPECT_FALSE(error);
}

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
    auto holder = co_await m.scoped_lock();
    EXPECT_TRUE(m.locked());
    EXPECT_FALSE(m.try_lock());
    co_await TaskGroup::run([&](TaskGroup& group) -> Task<void> {
      auto worker = [](AsyncMutex& m, std::vector<std::string>& order, std::string n) -> Task<void> {
        auto g = co_await m.scoped_lock();
        order.push_back(n);
        co_await sleep_for(1ms);
      };
      group.spawn(worker(m, order, "a"));
      auto b = group.spawn(worker(m, order, "b"));
      group.spawn(worker(m, order, "c"));
      co_await sleep_for(2ms);
      b.cancel();  // waiting for the lock: must not take it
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

// --- time-outs -------------------------------------------------------------------------------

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
    io.run_for(2s);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, c.expected);
  }
}

// --- gather ----------------------------------------------------------------------------------

TEST(ParallelGather, ResultsInArgumentOrder) {
  auto error = run_for([&]() -> Task<void> {
    auto delayed = [](int v, int ms) -> Task<int> {
      co_await sleep_for(std::chrono::milliseconds(ms));
      co_return v;
    };
    // No structured binding: GCC 12 rejects one of a co_await result inside a coroutine.
    auto all = co_await parallel_gather(delayed(1, 15), delayed(2, 1),
                                        []() -> Task<std::string> { co_return std::string("s"); }());
    EXPECT_EQ(all, std::make_tuple(1, 2, std::string("s")));
    std::vector<Task<int>> ranged;
    for (int i = 0; i < 4; ++i) ranged.push_back(delayed(i, 4 - i));
    const std::vector<int> in_order = co_await parallel_gather(std::move(ranged));
    EXPECT_EQ(in_order, (std::vector<int>{0, 1, 2, 3}));
    const std::vector<int> none = co_await parallel_gather(std::vector<Task<int>>{});
    EXPECT_TRUE(none.empty());
  });
  EXPECT_FALSE(error);
}

TEST(ParallelGather, FirstErrorPropagatesAfterTheOthersAreCancelledAndDone) {
  std::vector<std::string> log;
  auto error = run_for([&]() -> Task<void> {
    auto slow = [](std::vector<std::string>& log) -> Task<void> {
      std::exception_ptr cancelled;
      try {
        co_await sleep_for(10s);
      } catch (const CancelledError&) {
        cancelled = std::current_exception();
      }
      co_await sleep_for(2ms);
      log.push_back("slow cleaned up");
      if (cancelled) std::rethrow_exception(cancelled);
    };
    auto failing = []() -> Task<void> {
      co_await sleep_for(2ms);
      throw KeyError("first");
    };
    std::vector<Task<void>> ops;
    ops.push_back(slow(log));
    ops.push_back(failing());
    std::string caught;
    try {
      co_await parallel_gather(std::move(ops));
    } catch (const KeyError& e) {
      caught = e.message();
    }
    log.push_back("caught " + caught);
  });
  EXPECT_FALSE(error);
  EXPECT_EQ(log, (std::vector<std::string>{"slow cleaned up", "caught first"}));
}

TEST(ParallelGather, OperationCancellingItselfMakesTheGatherCancelled) {
  auto error = run_for([&]() -> Task<void> {
    (void)co_await parallel_gather([]() -> Task<int> { co_return 1; }(),
                                   []() -> Task<int> {
                                     throw CancelledError("");
                                     co_return 2;
                                   }());
  });
  EXPECT_EQ(error_class_name(error), "CancelledError");
}

}  // namespace
}  // namespace qorv_core
