/*
 * Exercises HookedClient, which gives a raw client a teardown hook and a closed state. The raw
 * clients here are small structs that differ in the close, is_closed, aenter and aexit operations
 * they offer, because the wrapper chooses its behaviour from those. close() runs the hook and
 * counts as done once the hook succeeds; aexit() reaches the same state through the raw client's
 * own exit or, where there is none, through the hook. Coroutines are driven on the fixture's
 * io_context, and counters in the structs show what was called.
 */
#include "qorv_inference/client_management/hooked_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "tests/testing/scripted_run.hpp"

namespace qorv_inference::client_management {
namespace hooked_client_test {

namespace asio = boost::asio;
using qorv_core::Task;
using namespace std::chrono_literals;

Task<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

struct Calls {
  int aclose = 0, close = 0, aenter = 0, aexit = 0;
  std::thread::id close_thread;
};

struct AcloseAndCoroutineClose {
  Calls calls;
  Task<void> aclose() {
    ++calls.aclose;
    co_return;
  }
  Task<void> close() {
    ++calls.close;
    co_return;
  }
};
struct CoroutineClose {
  Calls calls;
  Task<void> close() {
    ++calls.close;
    co_return;
  }
};
// Records the thread that ran close(), so a test can tell whether the blocking call was moved off
// the thread that drives the io_context.
struct BlockingClose {
  Calls calls;
  void close() {
    ++calls.close;
    calls.close_thread = std::this_thread::get_id();
  }
};
struct NoClose {
  int close = 3;  // a value, not an operation
};

class HookedClientTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(Task<T> task) {
    return qorv_testing::run_on(io, std::move(task));
  }
  void run(Task<void> task) { qorv_testing::run_on(io, std::move(task)); }
  asio::io_context io;
};

// Works down the default choices: aclose() wins over a coroutine close(), a coroutine close() is
// awaited, and a blocking close() runs on another thread.
TEST_F(HookedClientTest, DefaultHookFollowsTheClientsCloseOperations) {
  auto both = std::make_shared<AcloseAndCoroutineClose>();
  HookedClient<AcloseAndCoroutineClose> a(both);
  run(a.close());
  EXPECT_EQ(both->calls.aclose, 1);
  EXPECT_EQ(both->calls.close, 0);

  auto coroutine = std::make_shared<CoroutineClose>();
  HookedClient<CoroutineClose> c(coroutine);
  run(c.close());
  EXPECT_EQ(coroutine->calls.close, 1);

  auto blocking = std::make_shared<BlockingClose>();
  HookedClient<BlockingClose> b(blocking);
  run(b.close());
  EXPECT_EQ(blocking->calls.close, 1);
  EXPECT_NE(blocking->calls.close_thread, std::this_thread::get_id());  // off the loop

  // The refusal comes at construction, before there is anything to close. NoClose does have a
  // member named close, but it is an int and cannot be called. Catching by hand lets the whole
  // message be compared.
  try {
    HookedClient<NoClose> none(std::make_shared<NoClose>());
    ADD_FAILURE() << "constructed";
  } catch (const qorv_core::ValueError& e) {
    EXPECT_EQ(e.message(),
              "Client of type 'NoClose' does not expose a standard close method (aclose, "
              "coroutine close, or sync close). Provide an explicit teardown hook or pass "
              "noop_hook for unmanaged clients.");
  }
}

TEST_F(HookedClientTest, ExplicitHooksAreUsedAsGiven) {
  auto raw = std::make_shared<NoClose>();
  // With an explicit hook NoClose is accepted, although the default hook refuses it. is_closed()
  // still turns true, because the state follows the completed close() and not anything the raw
  // client did.
  HookedClient<NoClose> noop(raw, noop_hook<NoClose>);
  EXPECT_FALSE(noop.is_closed());
  run(noop.close());
  EXPECT_TRUE(noop.is_closed());

  // A blocking close() that returns a task: the task runs on the loop after the worker.
  struct Deferred {
    std::thread::id ran_on;
    bool awaited = false;
    Task<void> finish() {
      awaited = true;
      co_return;
    }
    // This is a plain function, not a coroutine: its body runs during the call, so ran_on holds
    // the calling thread, while awaited turns true when the returned task runs.
    Task<void> close() {
      ran_on = std::this_thread::get_id();
      return finish();
    }
  };
  auto deferred = std::make_shared<Deferred>();
  HookedClient<Deferred> d(deferred, [](Deferred& c) { return sync_close_hook(c); });
  run(d.close());
  EXPECT_NE(deferred->ran_on, std::this_thread::get_id());
  EXPECT_TRUE(deferred->awaited);

  int plain_calls = 0;
  // A hook may also be an ordinary callable that returns nothing, with no task to await.
  HookedClient<NoClose> plain(raw, [&](NoClose&) { ++plain_calls; });
  run(plain.close());
  EXPECT_EQ(plain_calls, 1);
}

TEST_F(HookedClientTest, ClosesOnceEvenWhenConcurrentAndRetriesAfterAFailure) {
  int runs = 0;
  bool fail_next = true;
  auto raw = std::make_shared<NoClose>();
  HookedClient<NoClose> hooked(raw, [&](NoClose&) -> Task<void> {
    ++runs;
    // The pause gives the hook a suspension point, so a second closer can arrive while the first
    // is still closing. The exchange on the next line makes the first run fail and lets later ones
    // succeed.
    co_await pause(20ms);
    if (std::exchange(fail_next, false)) throw std::runtime_error("socket busy");
  });

  EXPECT_THROW(run(hooked.close()), std::runtime_error);
  // A failed hook leaves the wrapper open; otherwise the next close() would return without
  // releasing the client.
  EXPECT_FALSE(hooked.is_closed());
  EXPECT_EQ(runs, 1);

  // Two closers at once: the second waits for the first, then returns without a second run.
  std::vector<std::string> order;
  auto closer = [&](std::string name) -> Task<void> {
    co_await hooked.close();
    order.push_back(name);
  };
  asio::co_spawn(io, closer("first"), asio::detached);
  asio::co_spawn(io, closer("second"), asio::detached);
  // run_for() returns at once on a stopped io_context, so restart() has to come first. The five
  // seconds are an upper bound: it returns earlier when no work is left.
  io.restart();
  io.run_for(5s);
  // One run from the failed attempt and one shared by both closers make 2.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(hooked.is_closed());
  run(hooked.close());
  EXPECT_EQ(runs, 2);
}

struct FlagTrue {
  bool is_closed = true;
};
struct MethodTrue {
  bool is_closed() { return true; }
};
// An exception from the raw client is swallowed and read as not closed.
struct MethodThrows {
  bool is_closed() { throw std::runtime_error("gone"); }
};
// A non-zero int is not taken as closed; the answer has to be a bool.
struct MethodInt {
  int is_closed() { return 1; }
};
struct MethodString {
  std::string is_closed() { return "yes"; }
};
struct MethodCoroutine {
  // A pointer, so the test can read the count from its own variable after the client has been
  // handed to the wrapper.
  int* calls;
  Task<bool> is_closed() {
    ++*calls;
    co_return true;
  }
};
struct NoIsClosed {};

// These types have no close operation, which the default hook would refuse, hence the explicit
// hooks throughout.
TEST_F(HookedClientTest, ClosedStateReadFromTheRawClient) {
  EXPECT_TRUE(
      (HookedClient<FlagTrue>(std::make_shared<FlagTrue>(), noop_hook<FlagTrue>).is_closed()));
  EXPECT_TRUE((
      HookedClient<MethodTrue>(std::make_shared<MethodTrue>(), noop_hook<MethodTrue>).is_closed()));
  EXPECT_FALSE(
      (HookedClient<MethodThrows>(std::make_shared<MethodThrows>(), noop_hook<MethodThrows>)
           .is_closed()));
  EXPECT_FALSE(
      (HookedClient<MethodInt>(std::make_shared<MethodInt>(), noop_hook<MethodInt>).is_closed()));
  EXPECT_FALSE(
      (HookedClient<MethodString>(std::make_shared<MethodString>(), noop_hook<MethodString>)
           .is_closed()));
  int calls = 0;
  HookedClient<MethodCoroutine> coroutine(
      std::make_shared<MethodCoroutine>(MethodCoroutine{&calls}), noop_hook<MethodCoroutine>);
  EXPECT_FALSE(coroutine.is_closed());
  EXPECT_EQ(calls, 0);  // never called

  // With no is_closed on the raw client, the answer comes from the wrapper's own state and changes
  // when its close() completes.
  HookedClient<NoIsClosed> plain(std::make_shared<NoIsClosed>(), noop_hook<NoIsClosed>);
  EXPECT_FALSE(plain.is_closed());
  run(plain.close());
  EXPECT_TRUE(plain.is_closed());

  // Reported closed by the raw client, yet close() still runs the hook.
  int hook_runs = 0;
  HookedClient<FlagTrue> reported(std::make_shared<FlagTrue>(), [&](FlagTrue&) { ++hook_runs; });
  run(reported.close());
  EXPECT_EQ(hook_runs, 1);
}

struct WithContext {
  Calls calls;
  std::exception_ptr seen;
  // What aexit() returns; the wrapper passes it on as an engaged optional.
  bool answer = true;
  Task<void> aenter() {
    ++calls.aenter;
    co_return;
  }
  Task<bool> aexit(std::exception_ptr e) {
    ++calls.aexit;
    seen = e;
    co_return answer;
  }
  Task<void> aclose() {
    ++calls.aclose;
    co_return;
  }
};
struct VoidExit {
  int exits = 0;
  // This exit gives no answer, so the wrapper reports nullopt, which is distinct from an exit that
  // answers false.
  Task<void> aexit(std::exception_ptr) {
    ++exits;
    co_return;
  }
  Task<void> aclose() { co_return; }
};

TEST_F(HookedClientTest, ContextUse) {
  auto raw = std::make_shared<WithContext>();
  HookedClient<WithContext> hooked(raw);
  // Entering yields the wrapper itself, not the raw client, so code inside the block keeps the
  // hook and the closed state.
  EXPECT_EQ(run(hooked.aenter()), &hooked);
  EXPECT_EQ(raw->calls.aenter, 1);
  auto error = std::make_exception_ptr(std::runtime_error("block failed"));
  EXPECT_EQ(run(hooked.aexit(error)), std::optional<bool>(true));
  EXPECT_EQ(raw->seen, error);
  EXPECT_TRUE(hooked.is_closed());
  run(hooked.close());
  EXPECT_EQ(raw->calls.aclose, 0);                      // the raw exit was the close
  EXPECT_EQ(run(hooked.aexit(nullptr)), std::nullopt);  // already closed: nothing called
  EXPECT_EQ(raw->calls.aexit, 1);

  auto void_exit = std::make_shared<VoidExit>();
  HookedClient<VoidExit> v(void_exit);
  EXPECT_EQ(run(v.aexit(nullptr)), std::nullopt);
  EXPECT_EQ(void_exit->exits, 1);

  // Without an exit of its own, leaving closes through the hook and suppresses nothing.
  auto blocking = std::make_shared<BlockingClose>();
  HookedClient<BlockingClose> b(blocking);
  EXPECT_EQ(run(b.aenter()), &b);
  EXPECT_EQ(run(b.aexit(error)), std::nullopt);
  EXPECT_EQ(blocking->calls.close, 1);
  EXPECT_TRUE(b.is_closed());
}

TEST_F(HookedClientTest, RawOperationsAreReachedThroughTheWrapper) {
  auto raw = std::make_shared<CoroutineClose>();
  HookedClient<CoroutineClose> hooked(raw);
  EXPECT_EQ(hooked.raw_client(), raw);
  run(hooked->close());  // the raw operation, not the wrapper's
  EXPECT_EQ(raw->calls.close, 1);
  // Closing around the wrapper does not change its state, and CoroutineClose has no is_closed from
  // which the wrapper could learn of it.
  EXPECT_FALSE(hooked.is_closed());
}

}  // namespace hooked_client_test
}  // namespace qorv_inference::client_management
