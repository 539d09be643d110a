#include "qorv_core/gather.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "qorv_core/timeout.hpp"
#include "tests/testing/scripted_run.hpp"

namespace qorv_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using qorv_testing::run_for;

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
    std::vector<Task<int>> no_tasks;
    const std::vector<int> none = co_await parallel_gather(std::move(no_tasks));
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
