#include "qorv_core/task_group.hpp"
#include "tests/testing/paths.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <fstream>
#include <map>

#include "qorv_core/async_queue.hpp"
#include "qorv_core/async_sync.hpp"
#include "qorv_core/timeout.hpp"
#include "tests/testing/scripted_run.hpp"

namespace qorv_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// --- the scenario table, shared with asyncio.TaskGroup (tests/tools/task_group_traces.py) ---

struct ScenarioRun {
  std::vector<std::string> started, cancelled, cleanup_done, finished;
  std::map<std::string, TaskHandle<void>> tasks;
  std::vector<std::shared_ptr<asio::steady_timer>> timers;
  std::function<void(const std::string&)> on_cancelled;
};

Task<bool> run_steps(std::string name, const Json& steps, ScenarioRun& run) {
  for (const auto& step : steps) {
    const auto& op = step[0].get_ref<const std::string&>();
    if (op == "sleep") {
      co_await sleep_for(std::chrono::milliseconds(step[1].get<int>()));
    } else if (op == "fail") {
      throw ValueError(name);
    } else if (op == "cancel_self") {
      co_return true;
    } else if (op == "await") {
      co_await run.tasks.at(step[1].get<std::string>()).wait();
    }
  }
  co_return false;
}

// The C++ form of try/except CancelledError with an awaited clean-up: catch into an
// exception_ptr, leave the handler, await, rethrow.
Task<void> run_actor(std::string name, const Json& steps, const Json& cleanup, ScenarioRun& run) {
  bool self_cancel = false;
  std::exception_ptr cancelled;
  try {
    self_cancel = co_await run_steps(name, steps, run);
  } catch (const CancelledError&) {
    cancelled = std::current_exception();
  }
  if (cancelled) {
    run.cancelled.push_back(name);
    if (run.on_cancelled) run.on_cancelled(name);
    co_await run_steps(name + "-cleanup", cleanup, run);
    run.cleanup_done.push_back(name);
    std::rethrow_exception(cancelled);
  }
  if (self_cancel) throw CancelledError("");
  run.finished.push_back(name);
}

Task<void> logged_start(const Json& spec, ScenarioRun& run) {
  run.started.push_back(spec["name"].get<std::string>());
  co_await run_actor(spec["name"].get<std::string>(), spec["steps"], spec["cleanup"], run);
}

void spawn(TaskGroup& group, const Json& spec, ScenarioRun& run) {
  run.tasks[spec["name"].get<std::string>()] = group.spawn(logged_start(spec, run));
}

Task<void> group_main(const Json& sc, ScenarioRun& run) {
  co_await TaskGroup::run([&](TaskGroup& group) -> Task<void> {
    for (const auto& spec : sc["children"]) spawn(group, spec, run);
    static const Json no_callbacks = Json::array();
    for (const auto& cb : sc.contains("callbacks") ? sc["callbacks"] : no_callbacks) {
      auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                        std::chrono::milliseconds(cb["after"]));
      run.timers.push_back(timer);
      timer->async_wait([group, &spec = cb["spawn"], &run](boost::system::error_code ec) mutable {
        if (!ec) spawn(group, spec, run);
      });
    }
    co_await run_actor("body", sc["body"], sc.value("body_cleanup", Json::array()), run);
  });
}

Json describe(const std::exception_ptr& error) {
  if (!error) return {{"kind", "ok"}};
  try {
    std::rethrow_exception(error);
  } catch (const ExceptionGroup& g) {
    Json errors = Json::array();
    for (const auto& e : g.exceptions()) errors.push_back(error_class_name(e) + ":" + error_message(e));
    return {{"kind", "ExceptionGroup"}, {"errors", errors}};
  } catch (...) {
    return {{"kind", error_class_name(error)}};
  }
}

Json sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(TaskGroupScenarios, MatchAsyncioTraces) {
  std::ifstream in(qorv_testing::fixtures_dir() + "/qorv_core/task_group_traces.json");
  ASSERT_TRUE(in) << "missing fixture; run tests/tools/task_group_traces.py";
  const Json table = Json::parse(in);
  ASSERT_FALSE(table.empty());
  for (const auto& entry : table) {
    const Json& sc = entry["scenario"];
    SCOPED_TRACE(sc["name"].get<std::string>());
    asio::io_context io;
    ScenarioRun run;
    std::optional<std::exception_ptr> outcome;
    asio::cancellation_signal outside;
    const Json out = sc.value("outside", Json::object());
    Task<void> main = out.contains("timeout")
                          ? with_timeout(group_main(sc, run), out["timeout"].get<double>() / 1000)
                          : group_main(sc, run);
    asio::co_spawn(io, std::move(main),
                   asio::bind_cancellation_slot(outside.slot(),
                                                [&](std::exception_ptr e) { outcome = e; }));
    asio::steady_timer cancel_timer(io);
    if (out.contains("cancel_after")) {
      cancel_timer.expires_after(std::chrono::milliseconds(out["cancel_after"]));
      cancel_timer.async_wait([&](boost::system::error_code ec) {
        if (!ec) outside.emit(asio::cancellation_type::terminal);
      });
    }
    if (out.contains("cancel_when_cancelled")) {
      // A turn of the loop later, as asyncio's call_soon: the clean-up has begun by then.
      run.on_cancelled = [&io, &outside, trigger = out["cancel_when_cancelled"].get<std::string>()](
                             const std::string& name) {
        if (name == trigger) {
          asio::post(io, [&outside] { outside.emit(asio::cancellation_type::terminal); });
        }
      };
    }
    io.run_for(30s);
    ASSERT_TRUE(outcome.has_value()) << "scenario did not finish";
    const Json trace = {{"started", run.started},
                        {"cancelled", sorted(run.cancelled)},
                        {"cleanup_done", sorted(run.cleanup_done)},
                        {"finished", sorted(run.finished)},
                        {"result", describe(*outcome)}};
    EXPECT_EQ(trace, entry["trace"]) << trace.dump();
  }
}

// --- behaviour beyond the table --------------------------------------------------------------

using qorv_testing::run_for;

TEST(TaskGroup, ChildrenStartInSpawnOrderAfterTheBodyWaits) {
  std::vector<std::string> log;
  auto error = run_for([&]() -> Task<void> {
    co_await TaskGroup::run([&](TaskGroup& group) -> Task<void> {
      for (const char* name : {"a", "b", "c"}) {
        group.spawn([](std::vector<std::string>& l, std::string n) -> Task<void> {
          l.push_back(n);
          co_return;
        }(log, name));
      }
      log.push_back("body");
      co_await sleep_for(1ms);
    });
  });
  EXPECT_FALSE(error);
  EXPECT_EQ(log, (std::vector<std::string>{"body", "a", "b", "c"}));
}

TEST(TaskGroup, HandleGivesResultAndSpawnAfterFinishIsRefused) {
  std::optional<TaskGroup> kept;
  int value = 0;
  auto error = run_for([&]() -> Task<void> {
    co_await TaskGroup::run([&](TaskGroup& group) -> Task<void> {
      kept = group;
      auto h = group.spawn([]() -> Task<int> { co_return 42; }());
      value = co_await h.wait();
      EXPECT_TRUE(h.done());
    });
  });
  EXPECT_FALSE(error);
  EXPECT_EQ(value, 42);
  try {
    kept->spawn([]() -> Task<void> { co_return; }());
    ADD_FAILURE() << "spawn after the group finished";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "TaskGroup is finished.");
  }
}

TEST(TaskGroup, SpawnWhileShuttingDownIsRefused) {
  std::string message;
  auto error = run_for([&]() -> Task<void> {
    co_await TaskGroup::run([&](TaskGroup& group) -> Task<void> {
      group.spawn([]() -> Task<void> { throw ValueError("x"); co_return; }());
      std::exception_ptr cancelled;
      try {
        co_await sleep_for(1s);
      } catch (const CancelledError&) {
        cancelled = std::current_exception();
      }
      try {
        group.spawn([]() -> Task<void> { co_return; }());
      } catch (const RuntimeError& e) {
        message = e.what();
      }
      std::rethrow_exception(cancelled);
    });
  });
  EXPECT_EQ(message, "TaskGroup is shutting down.");
  EXPECT_EQ(error_class_name(error), "ExceptionGroup");
}

TEST(TaskGroup, CancellingOneHandleEndsThatChildAlone) {
  std::vector<std::string> log;
  AsyncEvent observed;  // outlives the group: the sibling may resume after the body ends
  auto error = run_for([&]() -> Task<void> {
    co_await TaskGroup::run([&](TaskGroup& group) -> Task<void> {
      auto slow = group.spawn(sleep_for(10s));
      // The sibling outlives the cancellation of `slow`; the event orders the log without
      // depending on timing.
      group.spawn([](std::vector<std::string>& l, AsyncEvent& e) -> Task<void> {
        co_await e.wait();
        l.push_back("other finished");
      }(log, observed));
      co_await sleep_for(5ms);
      slow.cancel();
      try {
        co_await slow.wait();
      } catch (const CancelledError&) {
        log.push_back("slow cancelled");
      }
      observed.set();
    });
  });
  EXPECT_FALSE(error);
  EXPECT_EQ(log, (std::vector<std::string>{"slow cancelled", "other finished"}));
}

TEST(TaskGroup, ExceptionGroupPrintsLikePython) {
  ExceptionGroup one("unhandled errors in a TaskGroup", {std::make_exception_ptr(ValueError("a"))});
  ExceptionGroup two("unhandled errors in a TaskGroup",
                     {std::make_exception_ptr(ValueError("a")), std::make_exception_ptr(KeyError("b"))});
  EXPECT_EQ(one.str(), "unhandled errors in a TaskGroup (1 sub-exception)");
  EXPECT_EQ(two.str(), "unhandled errors in a TaskGroup (2 sub-exceptions)");
  EXPECT_EQ(two.class_name(), "ExceptionGroup");
}

// A child blocked on a queue whose wake-up is already on its way still takes the cancellation
// at its next wait instead of hanging the group.
TEST(TaskGroup, CancellationRacingAWakeUpIsNotLost) {
  auto error = run_for([&]() -> Task<void> {
    AsyncQueue<int> queue;
    co_await TaskGroup::run([&](TaskGroup& group) -> Task<void> {
      group.spawn([](AsyncQueue<int>& q) -> Task<void> {
        for (;;) (void)co_await q.get();
      }(queue));
      group.spawn([](AsyncQueue<int>& q) -> Task<void> {
        co_await sleep_for(5ms);
        q.put_nowait(1);  // wakes the consumer; its resumption is posted ...
        throw ValueError("boom");  // ... and this failure cancels it before it runs
      }(queue));
      co_return;
    });
  });
  EXPECT_EQ(error_class_name(error), "ExceptionGroup");
}

// A request made while the child waits on something that ignores cancellation (here: a long
// run of posts) is kept and reaches the child at its next cancellable wait.
// A cancellation requested while the child runs, or waits on something that ignores
// cancellation (a post), is kept and raised by the child's next co_await, as asyncio raises it at
// the task's next await: the child never reaches its long sleep.
TEST(TaskGroup, CancellationIsRaisedAtTheNextAwait) {
  int posts = 0;
  bool reached_sleep = false;
  bool cancelled_in_loop = false;
  auto error = run_for([&]() -> Task<void> {
    co_await TaskGroup::run([&](TaskGroup& group) -> Task<void> {
      group.spawn([](int& posts, bool& reached, bool& in_loop) -> Task<void> {
        // Loops until cancelled; the limit only stops a lost cancellation from hanging.
        const auto until = std::chrono::steady_clock::now() + 20s;
        std::exception_ptr e;
        try {
          while (std::chrono::steady_clock::now() < until) {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            ++posts;
          }
        } catch (...) {
          e = std::current_exception();
        }
        in_loop = is_cancellation(e);
        if (e) std::rethrow_exception(e);
        reached = true;
        co_await sleep_for(10s);
      }(posts, reached_sleep, cancelled_in_loop));
      group.spawn([]() -> Task<void> {
        co_await sleep_for(1ms);
        throw ValueError("stop");
      }());
      co_return;
    });
  }, 30000ms);
  EXPECT_EQ(error_class_name(error), "ExceptionGroup");
  EXPECT_GT(posts, 0);
  EXPECT_TRUE(cancelled_in_loop);
  EXPECT_FALSE(reached_sleep);
}

}  // namespace
}  // namespace qorv_core
