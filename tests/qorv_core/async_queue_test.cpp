/*
 * Exercises AsyncQueue on an event loop that run_for drives, which hands back the error the
 * coroutine ended with, or null. The first test parks two getters before any value exists and
 * feeds them from an ordinary callback. The second lets a getter time out, then shows that the
 * next value is still there for a later getter.
 */
#include "qorv_core/async_queue.hpp"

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

TEST(AsyncQueue, FifoAcrossWaitersAndPutsFromPlainCallbacks) {
  std::vector<std::string> got;
  auto error = run_for([&]() -> Task<void> {
    AsyncQueue<int> q;
    co_await TaskGroup::run([&](TaskGroup& group) -> Task<void> {
      for (const char* name : {"first", "second"}) {
        // Everything the coroutine needs comes in as a parameter: the lambda is a temporary, so
        // captures would be gone once the task resumes after its first suspension.
        group.spawn([](AsyncQueue<int>& q, std::vector<std::string>& got, std::string n) -> Task<void> {
          const int v = co_await q.get();
          got.push_back(n + "=" + std::to_string(v));
        }(q, got, name));
      }
      // Gives both tasks time to block in get(), in spawn order, so that "first" must receive 1.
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

}  // namespace
}  // namespace qorv_core
