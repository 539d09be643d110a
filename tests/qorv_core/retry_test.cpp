#include "qorv_core/retry.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "qorv_core/exceptions.hpp"

namespace qorv_core {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

class RateLimited : public BaseError {
 public:
  using BaseError::BaseError;
  std::string class_name() const override { return "RateLimited"; }
};

std::exception_ptr rate_limited(std::optional<bool> retryable, std::optional<std::int64_t> after) {
  RateLimited e("slow down");
  e.set_recovery(RecoveryInfo{.retryable = retryable, .retry_after_seconds = after});
  return std::make_exception_ptr(e);
}

template <typename F>
std::exception_ptr run_for(asio::io_context& io, F make_task, std::chrono::milliseconds limit) {
  std::optional<std::exception_ptr> outcome;
  asio::co_spawn(io, make_task(), [&](std::exception_ptr e) { outcome = e; });
  io.run_for(limit);
  EXPECT_TRUE(outcome.has_value()) << "did not finish in time";
  return outcome.value_or(nullptr);
}

// --- RetryConfig -----------------------------------------------------------------------------

TEST(RetryConfig, FromTimeoutMakesOneAttempt) {
  const auto c = RetryConfig::from_timeout(3600.0);
  EXPECT_EQ(c.max_retries, 0);
  EXPECT_EQ(c.timeout, 3600.0);
  EXPECT_TRUE(c.error_translators.empty());
  const RetryConfig designated{.timeout = 3600.0};
  EXPECT_EQ(designated.max_retries, 0);
}

TEST(RetryConfig, FromMapping) {
  struct Case {
    Json mapping;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {{{"max_retries", 3}, {"timeout", 30.5}}, ""},
      {Json::object(), ""},
      {{{"timeout", nullptr}, {"unknown", 1}}, ""},
      {{{"max_retries", -1}}, "max_retries must be greater than or equal to 0, got -1."},
      {{{"timeout", 0}}, "timeout must be a positive number of seconds or None."},
      {{{"timeout", -2.0}}, "timeout must be a positive number of seconds or None."},
      {{{"max_retries", "three"}}, "Invalid field 'max_retries' of RetryConfig"},
      {Json::array(), "RetryConfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mapping.dump());
    if (c.error.empty()) {
      const auto cfg = RetryConfig::from_json(c.mapping);
      EXPECT_EQ(cfg.max_retries, c.mapping.value("max_retries", 0));
      EXPECT_EQ(cfg.timeout.has_value(), c.mapping.contains("timeout") && !c.mapping["timeout"].is_null());
      continue;
    }
    try {
      (void)RetryConfig::from_json(c.mapping);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
    }
  }
  EXPECT_THROW((void)RetryConfig::from_json({{"error_translators", {1}}}), TypeError);
}

TEST(RetryConfig, ModelCopyReplacesFieldsAndLeavesTheSource) {
  RetryConfig source = RetryConfig::from_json({{"max_retries", 2}, {"timeout", 10.0}});
  source.error_translators.push_back([](std::exception_ptr e) { return e; });
  auto translators = source.error_translators;
  translators.push_back([](std::exception_ptr e) { return e; });
  const auto copy = source.model_copy({.error_translators = translators});
  EXPECT_EQ(copy.error_translators.size(), 2u);
  EXPECT_EQ(source.error_translators.size(), 1u);
  EXPECT_EQ(copy.max_retries, 2);
  const auto unbounded = source.model_copy({.timeout = std::optional<double>()});
  EXPECT_FALSE(unbounded.timeout);
  EXPECT_EQ(source.timeout, 10.0);
  EXPECT_THROW((void)source.model_copy({.max_retries = -3}), ValueError);
}

// --- the policy without I/O ----------------------------------------------------------------

TEST(RetryPolicy, Decisions) {
  struct Case {
    const char* name;
    std::int64_t max_retries;
    std::optional<double> timeout;
    int attempt;
    std::exception_ptr error;
    double elapsed;
    double jitter;
    RetryDecision expected;
  };
  const auto plain = std::make_exception_ptr(ValueError("x"));
  const Case cases[] = {
      {"first back-off, no jitter", 3, std::nullopt, 1, plain, 0, 0.0, {true, 0.25}},
      {"first back-off, full jitter", 3, std::nullopt, 1, plain, 0, 1.0, {true, 0.5}},
      {"back-off doubles", 5, std::nullopt, 3, plain, 0, 1.0, {true, 2.0}},
      {"back-off is capped", 20, std::nullopt, 12, plain, 0, 1.0, {true, 8.0}},
      {"retries exhausted", 2, std::nullopt, 3, plain, 0, 0.5, {false, 0}},
      {"no retries configured", 0, 5.0, 1, plain, 0, 0.5, {false, 0}},
      {"not retryable", 3, std::nullopt, 1, rate_limited(false, 1), 0, 0.5, {false, 0}},
      {"retry-after honoured", 3, std::nullopt, 1, rate_limited(true, 7), 0, 0.5, {true, 7}},
      {"retry-after capped", 3, std::nullopt, 1, rate_limited(std::nullopt, 86400), 0, 0.5,
       {true, RETRY_AFTER_CAP_SECONDS}},
      {"retry-after within budget", 1, 30.0, 1, rate_limited(true, 20), 30, 0.5, {true, 20}},
      {"retry-after past the budget", 1, 30.0, 1, rate_limited(true, 40), 25, 0.5, {false, 0}},
      {"back-off is not held to the budget", 1, 0.2, 1, plain, 0.2, 0.0, {true, 0.25}},
      {"cancellation", 3, std::nullopt, 1, std::make_exception_ptr(CancelledError("")), 0, 0.5,
       {false, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetryConfig cfg;
    cfg.max_retries = c.max_retries;
    cfg.timeout = c.timeout;
    const RetryPolicy policy(cfg, [j = c.jitter] { return j; });
    const auto d = policy.on_failure(c.attempt, c.error, c.elapsed);
    EXPECT_EQ(d.retry, c.expected.retry);
    EXPECT_DOUBLE_EQ(d.wait_seconds, c.expected.wait_seconds);
  }
  RetryConfig cfg = RetryConfig::from_json({{"max_retries", 2}, {"timeout", 10.0}});
  EXPECT_EQ(RetryPolicy(cfg).budget(), 30.0);
  EXPECT_EQ(RetryPolicy(cfg).attempt_timeout(), 10.0);
}

// --- the loop, with an injected clock --------------------------------------------------------

struct FakeClock {
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now();
  std::vector<double> sleeps;

  RetryClock clock() {
    return RetryClock{
        .now = [this] { return t; },
        .sleep = [this](std::chrono::steady_clock::duration d) -> Task<void> {
          sleeps.push_back(std::chrono::duration<double>(d).count());
          t += d;
          co_return;
        },
        .jitter = [] { return 1.0; },
    };
  }
};

struct Flaky {
  int failures = 0;
  std::exception_ptr error = std::make_exception_ptr(ValueError("rate limited"));
  int attempts = 0;

  Task<int> call(int x) {
    ++attempts;
    if (attempts <= failures) std::rethrow_exception(error);
    co_return x * 2;
  }
};

TEST(Retry, TranslatesInsideTheLoopAndWaitsAsRecoverySays) {
  asio::io_context io;
  FakeClock fake;
  Flaky flaky{.failures = 2};
  int translated = 0;
  RetryConfig cfg = RetryConfig::from_json({{"max_retries", 3}});
  cfg.error_translators.push_back([&](std::exception_ptr) {
    ++translated;
    return rate_limited(true, 3);
  });
  int result = 0;
  auto error = run_for(io, [&]() -> Task<void> {
    result = co_await retry_with_clock(fake.clock(), &Flaky::call, &flaky, 21, cfg);
  }, 2s);
  EXPECT_FALSE(error);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(flaky.attempts, 3);
  EXPECT_EQ(translated, 2);
  EXPECT_EQ(fake.sleeps, (std::vector<double>{3.0, 3.0}));
}

TEST(Retry, FinalErrorPropagatesTranslated) {
  struct Case {
    const char* name;
    std::int64_t max_retries;
    std::exception_ptr translated;  // null: no translator
    int attempts;
    std::string final_class;
    std::vector<double> sleeps;
  };
  const Case cases[] = {
      {"untranslated, exhausted", 2, nullptr, 3, "ValueError", {0.5, 1.0}},
      {"translated, exhausted", 1, rate_limited(std::nullopt, std::nullopt), 2, "RateLimited", {0.5}},
      {"translated as not retryable", 5, rate_limited(false, std::nullopt), 1, "RateLimited", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakeClock fake;
    Flaky flaky{.failures = 100};
    RetryConfig cfg;
    cfg.max_retries = c.max_retries;
    if (c.translated) cfg.error_translators.push_back([t = c.translated](std::exception_ptr) { return t; });
    auto error = run_for(io, [&]() -> Task<void> {
      (void)co_await retry_with_clock(fake.clock(), &Flaky::call, &flaky, 1, cfg);
    }, 2s);
    EXPECT_EQ(error_class_name(error), c.final_class);
    EXPECT_EQ(flaky.attempts, c.attempts);
    EXPECT_EQ(fake.sleeps, c.sleeps);
  }
}

TEST(Retry, CancellationIsNeitherRetriedNorTranslated) {
  asio::io_context io;
  FakeClock fake;
  Flaky flaky{.failures = 100, .error = std::make_exception_ptr(CancelledError(""))};
  int translated = 0;
  RetryConfig cfg = RetryConfig::from_json({{"max_retries", 3}});
  cfg.error_translators.push_back([&](std::exception_ptr e) {
    ++translated;
    return e;
  });
  auto error = run_for(io, [&]() -> Task<void> {
    (void)co_await retry_with_clock(fake.clock(), &Flaky::call, &flaky, 1, cfg);
  }, 2s);
  EXPECT_EQ(error_class_name(error), "CancelledError");
  EXPECT_EQ(flaky.attempts, 1);
  EXPECT_EQ(translated, 0);
}

TEST(Retry, OutsideCancellationDuringTheWaitEndsAtOnce) {
  asio::io_context io;
  Flaky flaky{.failures = 100};
  RetryConfig cfg = RetryConfig::from_json({{"max_retries", 3}});
  std::optional<std::exception_ptr> outcome;
  asio::cancellation_signal cancel;
  asio::co_spawn(io, retry(&Flaky::call, &flaky, 1, cfg),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, int) {
                   outcome = e;
                 }));
  // Cancelled once the first attempt has failed, so during the back-off (250 ms or more): a
  // 1 ms poll armed then expires before the back-off's timer, however loaded the machine.
  asio::steady_timer t(io);
  std::function<void()> poll = [&] {
    t.expires_after(1ms);
    t.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      if (flaky.attempts >= 1) {
        cancel.emit(asio::cancellation_type::terminal);
      } else {
        poll();
      }
    });
  };
  poll();
  io.run_for(30s);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(error_class_name(*outcome), "CancelledError");
  EXPECT_EQ(flaky.attempts, 1) << "the wait ended before a second attempt";
}

// --- against a server that stalls ----------------------------------------------------------

// Accepts connections, reads whatever arrives, never answers; records when each peer closes.
class StallServer {
 public:
  explicit StallServer(asio::io_context& io)
      : io_(io), acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
  }
  ~StallServer() { acceptor_.close(); }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  int accepted = 0;
  std::vector<double> closed_after;  // seconds from accept to the peer's close

 private:
  Task<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted;
      asio::co_spawn(io_, hold(std::move(socket)), asio::detached);
    }
  }
  Task<void> hold(tcp::socket socket) {
    const auto start = std::chrono::steady_clock::now();
    char buf[256];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    closed_after.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
};

Task<std::string> fetch(unsigned short port, int& attempts) {
  ++attempts;
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(std::string_view("GET / HTTP/1.1\r\n\r\n")),
                             asio::use_awaitable);
  char buf[64];
  const std::size_t n = co_await socket.async_read_some(asio::buffer(buf), asio::use_awaitable);
  co_return std::string(buf, n);
}

TEST(Retry, TimeOutClosesTheStalledConnectionOfEveryAttempt) {
  asio::io_context io;
  StallServer server(io);
  int attempts = 0;
  RetryConfig cfg = RetryConfig::from_json({{"max_retries", 1}, {"timeout", 0.2}});
  RetryClock clock = RetryClock::system();
  std::vector<double> waits;
  clock.sleep = [&](std::chrono::steady_clock::duration d) -> Task<void> {
    waits.push_back(std::chrono::duration<double>(d).count());
    co_return;
  };
  std::optional<std::exception_ptr> outcome;
  asio::co_spawn(io, retry_with_clock(clock, fetch, server.port(), std::ref(attempts), cfg),
                 [&](std::exception_ptr e, std::string) { outcome = e; });
  // Only a hang guard: the closes must be seen while the loop runs, not at its exit.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((!outcome || server.closed_after.size() < 2) && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(50ms);
  }
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(error_class_name(*outcome), "TimeoutError");
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(waits.size(), 1u);
  EXPECT_EQ(server.accepted, 2);
  ASSERT_EQ(server.closed_after.size(), 2u);
  for (double t : server.closed_after) EXPECT_GE(t, 0.15);  // not before the time-out
}

}  // namespace
}  // namespace qorv_core

namespace retry_timeout_test {

using namespace qorv_core;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Sleeps past any attempt time-out, or fails at once with `error`.
struct Attempt {
  std::exception_ptr error;
  int attempts = 0;
  Task<int> call() {
    ++attempts;
    if (error) std::rethrow_exception(error);
    co_await sleep_for(10s);
    co_return 0;
  }
};

// What leaves retry, and whether the translators saw it: the retry's own deadline and every
// form of cancellation bypass them; a time-out raised by the operation itself does not.
TEST(Retry, OwnTimeOutAndCancellationsBypassTheTranslators) {
  struct Case {
    const char* name;
    std::exception_ptr error;  // null: the attempt outlives the time-out
    std::string final_class;
    int attempts;
    int translated;
  };
  const Case cases[] = {
      {"own time-out, retried, then raised as it is", nullptr, "TimeoutError", 2, 0},
      {"an Asio cancellation of the attempt",
       std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
       "CancelledError", 1, 0},
      {"CancelledError", std::make_exception_ptr(CancelledError("stop")), "CancelledError", 1, 0},
      {"a time-out of the operation's own", std::make_exception_ptr(TimeoutError("inner")),
       "RateLimited", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Attempt attempt{.error = c.error};
    int translated = 0;
    RetryConfig cfg = RetryConfig::from_json({{"max_retries", 1}, {"timeout", 0.03}});
    cfg.error_translators.push_back([&](std::exception_ptr) {
      ++translated;
      RateLimited e("translated");
      return std::make_exception_ptr(e);
    });
    RetryClock clock = RetryClock::system();
    clock.sleep = [](std::chrono::steady_clock::duration) -> Task<void> { co_return; };
    std::optional<std::exception_ptr> outcome;
    asio::co_spawn(io, retry_with_clock(clock, &Attempt::call, &attempt, cfg),
                   [&](std::exception_ptr e, int) { outcome = e; });
    io.run_for(3s);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(error_class_name(*outcome), c.final_class);
    EXPECT_EQ(attempt.attempts, c.attempts);
    EXPECT_EQ(translated, c.translated);
  }
}

}  // namespace retry_timeout_test
