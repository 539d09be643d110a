#include "qorv_core/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <thread>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/gather.hpp"

namespace qorv_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <typename F>
std::exception_ptr run_pool_task(asio::io_context& io, F make_task,
                           std::chrono::milliseconds limit = 30000ms) {
  std::optional<std::exception_ptr> outcome;
  asio::co_spawn(io, make_task(), [&](std::exception_ptr e) { outcome = e; });
  io.run_for(limit);
  EXPECT_TRUE(outcome.has_value()) << "did not finish in time";
  return outcome.value_or(nullptr);
}

TEST(Asyncify, RunsOffTheLoopAndResumesOnIt) {
  asio::io_context io;
  const auto loop_thread = std::this_thread::get_id();
  std::thread::id worker_thread, resumed_thread;
  auto blocking_add = asyncify([&](int a, int b) {
    worker_thread = std::this_thread::get_id();
    return a + b;
  });
  int sum = 0;
  auto error = run_pool_task(io, [&]() -> Task<void> {
    sum = co_await blocking_add(2, 3);
    resumed_thread = std::this_thread::get_id();
  });
  EXPECT_FALSE(error);
  EXPECT_EQ(sum, 5);
  EXPECT_NE(worker_thread, loop_thread);
  EXPECT_EQ(resumed_thread, loop_thread);
}

TEST(Asyncify, RaisesWhatTheCallableRaisedAndRunsSeveralAtOnce) {
  asio::io_context io;
  auto failing = asyncify([] { throw KeyError("missing"); });
  // Each call returns only once all four are inside at once: calls run one by one would
  // each give up (the give-up only keeps a broken run from hanging).
  std::atomic<int> inside{0};
  auto nap = asyncify([&inside](int ms) {
    ++inside;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (inside.load() < 4 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return inside.load() >= 4 ? ms : 0;
  });
  std::string caught;
  std::vector<int> results;
  auto error = run_pool_task(io, [&]() -> Task<void> {
    try {
      co_await failing();
    } catch (const KeyError& e) {
      caught = e.message();
    }
    std::vector<Task<int>> naps;
    for (int i = 0; i < 4; ++i) naps.push_back(nap(100));
    results = co_await parallel_gather(std::move(naps));
  });
  EXPECT_FALSE(error);
  EXPECT_EQ(caught, "missing");
  EXPECT_EQ(results, (std::vector<int>{100, 100, 100, 100}));  // all four ran at once
}

TEST(Asyncify, CancellationReturnsAtOnceAndTheLoopWaitsForTheJob) {
  asio::io_context io;
  std::atomic<bool> job_done{false};
  std::atomic<bool> release{false};
  // The job ends only once the caller has its outcome, so "at once" is judged by order, not
  // by a clock (the limit only keeps a lost cancellation from hanging the test).
  auto slow = asyncify([&] {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!release.load() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    job_done = true;
  });
  std::optional<std::exception_ptr> outcome;
  bool done_at_outcome = true;
  asio::cancellation_signal cancel;
  asio::co_spawn(io, slow(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   outcome = e;
                   done_at_outcome = job_done;
                   release = true;
                 }));
  asio::steady_timer t(io, 10ms);
  t.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  io.run_for(60s);  // returns once the abandoned job has handed back
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(error_class_name(*outcome), "CancelledError");
  EXPECT_FALSE(done_at_outcome);
  EXPECT_TRUE(job_done);
}

TEST(Syncify, RunsACoroutineFromBlockingCode) {
  auto twice = syncify([](int x) -> Task<int> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return 2 * x;
  });
  EXPECT_EQ(twice(21), 42);
  auto failing = syncify([]() -> Task<void> {
    throw ValueError("bad");
    co_return;
  });
  EXPECT_THROW(failing(), ValueError);
}

TEST(Syncify, RefusesOnALoopThreadButWorksOnAWorker) {
  asio::io_context io;
  auto inner = syncify([]() -> Task<int> { co_return 1; });
  std::string refused;
  int from_worker = 0;
  auto via_worker = asyncify([&] { return inner(); });
  auto error = run_pool_task(io, [&]() -> Task<void> {
    try {
      (void)inner();
    } catch (const RuntimeError& e) {
      refused = e.message();
    }
    from_worker = co_await via_worker();
  });
  EXPECT_FALSE(error);
  EXPECT_NE(refused.find("cannot be called from a thread that is running an event loop"),
            std::string::npos);
  EXPECT_EQ(from_worker, 1);
}

}  // namespace
}  // namespace qorv_core
