#include "qorv_clients/poller.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "tests/testing/scripted_run.hpp"

namespace {

namespace asio = boost::asio;
using qorv_clients::PollOptions;
using qorv_core::Task;
using Clock = PollOptions::Clock;
using std::chrono::hours;
using std::chrono::minutes;

// A clock that moves only when the poller pauses, and the pauses it asked for.
struct FakeTime {
  Clock::time_point now{};
  std::vector<Clock::duration> pauses;

  static Task<void> advance(FakeTime* time, Clock::duration d) {
    time->pauses.push_back(d);
    time->now += d;
    co_return;
  }
  PollOptions options(Clock::duration interval) {
    PollOptions o;
    o.interval = interval;
    o.now = [this] { return now; };
    o.sleep = [this](Clock::duration d) { return advance(this, d); };
    return o;
  }
};

// A check that reports done at its `done_at`-th call (never, for 0), counting its calls.
struct Check {
  std::size_t done_at = 0;
  std::size_t calls = 0;
  std::function<Task<bool>()> fn() {
    return [this]() -> Task<bool> { co_return run(this); };
  }
  static bool run(Check* c) {
    ++c->calls;
    return c->done_at != 0 && c->calls == c->done_at;
  }
};

// How the poll ended: the checks it reported, or its error.
struct Outcome {
  std::optional<std::size_t> checks;
  std::exception_ptr error;
};
Outcome poll(std::function<Task<bool>()> check, PollOptions options) {
  asio::io_context io;
  Outcome out;
  try {
    out.checks = qorv_testing::run_on(io, qorv_clients::poll_until(std::move(check), options));
  } catch (...) {
    out.error = std::current_exception();
  }
  return out;
}

std::string message_of(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const qorv_core::Exception& error) {
    return error.class_name() + ": " + error.message();
  }
  return "<no error>";
}

TEST(Poller, ChecksUntilDoneWithAPauseBetweenChecks) {
  struct Case {
    std::size_t done_at;
    bool pause_first;
    std::size_t pauses;
  };
  for (const Case c : {Case{1, false, 0}, Case{3, false, 2}, Case{1, true, 1}, Case{3, true, 3}}) {
    SCOPED_TRACE(std::to_string(c.done_at) + (c.pause_first ? " pause first" : ""));
    FakeTime time;
    Check check{c.done_at};
    auto options = time.options(minutes(2));
    options.pause_first = c.pause_first;
    options.max_checks = 10;
    Outcome out = poll(check.fn(), options);
    ASSERT_FALSE(out.error) << message_of(out.error);
    EXPECT_EQ(out.checks, c.done_at);
    EXPECT_EQ(check.calls, c.done_at);
    EXPECT_EQ(time.pauses, std::vector<Clock::duration>(c.pauses, minutes(2)));
  }
}

// The limit's error follows the last allowed check's pause, before any further check.
TEST(Poller, TheLimitEndsTheWaitWithAClearError) {
  FakeTime time;
  Check check;
  auto options = time.options(minutes(1));
  options.max_checks = 4;
  Outcome out = poll(check.fn(), options);
  EXPECT_EQ(message_of(out.error),
            "RuntimeError: Polling stopped at its limit of 4 checks without the work finishing.");
  EXPECT_EQ(check.calls, 4u);
  EXPECT_EQ(time.pauses.size(), 4u);

  FakeTime none;
  Check refused;
  options = none.options(minutes(1));
  options.max_checks = 0;
  options.limit_error = [](std::size_t checks) {
    return std::make_exception_ptr(
        qorv_core::ValueError("own error after " + std::to_string(checks)));
  };
  out = poll(refused.fn(), options);
  EXPECT_EQ(message_of(out.error), "ValueError: own error after 0");
  EXPECT_EQ(refused.calls, 0u);
  EXPECT_TRUE(none.pauses.empty());
}

// No pause runs past the deadline and no check starts after it.
TEST(Poller, TheDeadlineEndsTheWaitAsATimeout) {
  FakeTime time;
  Check check;
  auto options = time.options(minutes(2));
  options.deadline = time.now + minutes(5);
  Outcome out = poll(check.fn(), options);
  EXPECT_EQ(message_of(out.error),
            "TimeoutError: Polling reached its deadline after 3 checks without the work "
            "finishing.");
  EXPECT_EQ(check.calls, 3u);
  EXPECT_EQ(time.pauses, (std::vector<Clock::duration>{minutes(2), minutes(2), minutes(1)}));

  FakeTime late;
  Check never;
  options = late.options(minutes(2));
  options.deadline = late.now - minutes(1);
  out = poll(never.fn(), options);
  EXPECT_TRUE(message_of(out.error).starts_with("TimeoutError: "));
  EXPECT_EQ(never.calls, 0u);
}

TEST(Poller, WithNeitherLimitNorDeadlineTheDefaultCapEndsIt) {
  FakeTime time;
  Check check;
  Outcome out = poll(check.fn(), time.options(hours(1)));
  EXPECT_EQ(message_of(out.error),
            "TimeoutError: Polling stopped after 48 hours (48 checks) without the work "
            "finishing.");
  EXPECT_EQ(check.calls, 48u);
  EXPECT_EQ(time.now - Clock::time_point{}, qorv_clients::DEFAULT_POLL_CAP);
}

TEST(Poller, ACheckErrorLeavesUnchanged) {
  FakeTime time;
  std::size_t calls = 0;
  std::function<Task<bool>()> check = [&calls]() -> Task<bool> {
    if (++calls == 2) throw qorv_core::ValueError("status call failed");
    co_return false;
  };
  Outcome out = poll(check, time.options(minutes(1)));
  EXPECT_EQ(message_of(out.error), "ValueError: status call failed");
  EXPECT_EQ(calls, 2u);
}

// Real pauses of an hour: the wait ends only because the cancellation ends the pause.
TEST(Poller, CancellationEndsAPauseAtOnce) {
  asio::io_context io;
  asio::cancellation_signal signal;
  std::size_t calls = 0;
  std::function<Task<bool>()> check = [&]() -> Task<bool> {
    ++calls;
    // Runs once the poller has started its pause.
    asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
    co_return false;
  };
  PollOptions options;
  options.interval = hours(1);
  std::optional<std::exception_ptr> outcome;
  asio::co_spawn(io, qorv_clients::poll_until(check, options),
                 asio::bind_cancellation_slot(
                     signal.slot(), [&](std::exception_ptr e, std::size_t) { outcome = e; }));
  io.run_for(std::chrono::seconds(60));  // only a guard against a hang
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(message_of(*outcome).starts_with("CancelledError"));
  EXPECT_EQ(calls, 1u);
}

}  // namespace
