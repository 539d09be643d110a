// The realtime conversation's use of the primitives, end to end: queues, a task group whose send
// task ends the conversation by cancellation, streamers closed by awaited clean-up after it, the
// runner's cancellation handler, and retry with its time-out around the whole attempt.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "qorv_core/async_queue.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_core/task_group.hpp"
#include "qorv_core/timeout.hpp"

namespace qorv_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One run's switches and its record. The log is shared by the coroutines below, so its order shows
// which steps ran and when.
struct Conversation {
  bool send_termination = true;
  bool fail_output_initialize = false;
  std::vector<std::string> log = {};
  int attempts = 0;
};

Task<void> send_loop(AsyncQueue<std::string>& input, Conversation& c) {
  // Has no normal exit: the termination event or a cancellation from outside ends it.
  for (;;) {
    const std::string event = co_await input.get();
    if (event == "termination") throw CancelledError("");
    c.log.push_back("sent " + event);
  }
}

// Nothing is ever put on this queue, so the task stays suspended until the group cancels it.
Task<void> output_loop(AsyncQueue<std::string>& output) {
  for (;;) (void)co_await output.get();
}

Task<void> input_streamer(AsyncQueue<std::string>& input, Conversation& c) {
  input.put_nowait("hello");
  co_await sleep_for(2ms);
  // Without a termination event the conversation outlasts the 0.05 s time-out, so that case can
  // end only by cancellation.
  if (!c.send_termination) co_await sleep_for(10s);
  input.put_nowait("termination");
  throw CancelledError("");  // its own termination check: ends this task alone
}

Task<void> close_streamer(Conversation& c, std::string name) {
  co_await sleep_for(1ms);  // closing awaits, also after a cancellation
  c.log.push_back("closed " + name);
}

Task<void> orchestrate(TaskGroup& group, AsyncQueue<std::string>& input,
                       AsyncQueue<std::string>& output, Conversation& c) {
  // The error is kept and rethrown at the end because co_await is not allowed inside a catch
  // handler, and closing the streamers has to await.
  std::exception_ptr ended;
  try {
    c.log.push_back("initialized input");
    if (c.fail_output_initialize) throw ValueError("device busy");
    c.log.push_back("initialized output");
    auto sender = group.spawn(send_loop(input, c));
    group.spawn(output_loop(output));
    group.spawn(input_streamer(input, c));
    // Ends by exception when the sender sees the termination event, or when the attempt is
    // cancelled; either way control goes on to the clean-up.
    co_await sender.wait();
  } catch (...) {
    ended = std::current_exception();
  }
  // Both closes run on each path, including a failed initialize, before the stored error goes on.
  co_await close_streamer(c, "input");
  co_await close_streamer(c, "output");
  if (ended) std::rethrow_exception(ended);
}

Task<void> start_conversation(Conversation* c) {
  ++c->attempts;
  std::exception_ptr cancelled;
  try {
    // Declared outside the group, so the queues outlive the tasks that refer to them.
    AsyncQueue<std::string> input, output;
    co_await TaskGroup::run([&](TaskGroup& group) -> Task<void> {
      co_await orchestrate(group, input, output, *c);
      throw CancelledError("");  // the orchestrator returned: end every task
    });
  } catch (const CancelledError&) {
    cancelled = std::current_exception();
  }
  if (cancelled) {
    c->log.push_back("Conversation ended successfully.");
    // Rethrown so that the caller still sees the cancellation; in the time-out case retry then
    // reports TimeoutError, although the log says that the conversation ended.
    std::rethrow_exception(cancelled);
  }
}

TEST(ConversationShape, EndsAsTheRealtimeContractSays) {
  struct Case {
    const char* name;
    bool send_termination;
    bool fail_output_initialize;
    double timeout;
    const char* outcome;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"termination", true, false, 5.0, "CancelledError",
       {"initialized input", "initialized output", "sent hello", "closed input", "closed output",
        "Conversation ended successfully."}},
      {"time-out of the attempt", false, false, 0.05, "TimeoutError",
       {"initialized input", "initialized output", "sent hello", "closed input", "closed output",
        "Conversation ended successfully."}},
      {"failing initialize", true, true, 5.0, "ExceptionGroup",
       {"initialized input", "closed input", "closed output"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context io;
    Conversation c{.send_termination = tc.send_termination,
                   .fail_output_initialize = tc.fail_output_initialize};
    // The optional tells "not finished" (empty) from "finished without error" (a null pointer
    // inside).
    std::optional<std::exception_ptr> outcome;
    asio::co_spawn(io, retry(start_conversation, &c, RetryConfig::from_timeout(tc.timeout)),
                   [&](std::exception_ptr e) { outcome = e; });
    // Bounds the test: a conversation that hangs leaves outcome empty and fails the assertion
    // below. It is shorter than the 10 s sleep and longer than the 0.05 s time-out.
    io.run_for(3s);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(error_class_name(*outcome), tc.outcome);
    EXPECT_EQ(c.log, tc.log);
    // None of the three outcomes may lead to a second attempt.
    EXPECT_EQ(c.attempts, 1);
  }
}

}  // namespace
}  // namespace qorv_core
