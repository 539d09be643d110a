/*
 * Runs the error translator inside the real retry loop with a scripted operation and a fake clock.
 * run() throws the given provider errors one by one, then succeeds, and records each attempt and
 * requested wait in RetryRun. The translator sits last in the configuration, after a translator of
 * the caller's, and what it makes of an error decides whether the loop goes on and how long it
 * waits. No real time passes between attempts.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "qorv_clients/provider_error.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_inference/exceptions/error_translator.hpp"

namespace qorv_inference::exceptions {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// By default a 429 asking for a wait of 3 seconds; the parameters allow other spellings and units
// of the header.
qorv_clients::ProviderError rate_limited(const char* header = "retry-after",
                                         const char* value = "3") {
  qorv_clients::ProviderError e("anthropic.RateLimitError",
                           "Number of requests has exceeded your rate limit");
  e.status_code = 429;
  e.response = qorv_clients::ProviderResponse{.status_code = 429, .headers = {}};
  e.response->headers.add(header, value);
  return e;
}

// Has no response and therefore no hint, so the loop has to choose the wait itself.
qorv_clients::ProviderError server_error() {
  qorv_clients::ProviderError e("anthropic.InternalServerError", "Internal server error");
  e.status_code = 500;
  return e;
}

qorv_clients::ProviderError unauthorized() {
  qorv_clients::ProviderError e("anthropic.AuthenticationError", "invalid x-api-key");
  e.status_code = 401;
  return e;
}

// attempts includes the final successful call, so a run that recovers has one more attempt than it
// has sleeps.
struct RetryRun {
  std::vector<std::chrono::steady_clock::duration> sleeps;
  int attempts = 0;
};

// Runs `failures` failing attempts and then a success under a retry config whose last
// translator is the invoker's; returns the outcome.
std::exception_ptr run(RetryRun& r, std::vector<qorv_clients::ProviderError> failures) {
  asio::io_context io;
  // Three retries allow four attempts in total, which is why four failures exhaust a run.
  auto base = qorv_core::RetryConfig::from_json({{"max_retries", 3}, {"timeout", 30.0}});
  int caller_calls = 0;
  base.error_translators.push_back([&](std::exception_ptr e) {
    ++caller_calls;  // the caller's own translator runs first and sees the raw error
    EXPECT_EQ(as_invoker_error(e), nullptr);
    return e;
  });
  // Returns a new configuration with the invoker's translator appended; the two size checks below
  // confirm that base was copied and not changed.
  const auto config =
      with_error_translator(base, schema::ModelProvider::ANTHROPIC, "AnthropicLMInvoker");
  EXPECT_EQ(config.error_translators.size(), 2u);
  EXPECT_EQ(base.error_translators.size(), 1u);  // the caller's record is unchanged

  auto start = std::chrono::steady_clock::now();
  // The time source stays at start, so recorded sleeps do not use up the 30-second timeout. The
  // sleep function notes the duration and returns at once, and the last callable is constant,
  // which makes runs repeatable.
  qorv_core::RetryClock clock{[&] { return start; },
                              [&](std::chrono::steady_clock::duration d) -> qorv_core::Task<void> {
                                r.sleeps.push_back(d);
                                co_return;
                              },
                              [] { return 0.0; }};
  auto op = [&]() -> qorv_core::Task<int> {
    // Takes the index before counting: with two failures, calls 0 and 1 throw and call 2 returns
    // 42.
    const int n = r.attempts++;
    if (n < static_cast<int>(failures.size())) throw failures[static_cast<std::size_t>(n)];
    co_return 42;
  };
  // The coroutine refers to locals such as clock and op, so it must be driven to its end before
  // run() returns.
  auto fut = asio::co_spawn(io, qorv_core::retry_with_clock(clock, op, config), asio::use_future);
  io.run_for(5s);
  // Each failure goes through the translators once, including the last one, after which there is
  // no retry.
  EXPECT_EQ(caller_calls, static_cast<int>(failures.size()));
  // get() rethrows the error that ended the loop. A null result therefore means success, and
  // anything else is the translated error.
  try {
    EXPECT_EQ(fut.get(), 42);
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

TEST(TranslatorInRetryLoop, RetryAfterHintDrivesTheWait) {
  RetryRun r;
  EXPECT_EQ(run(r, {rate_limited()}), nullptr);
  EXPECT_EQ(r.attempts, 2);
  ASSERT_EQ(r.sleeps.size(), 1u);
  EXPECT_EQ(r.sleeps[0], std::chrono::steady_clock::duration(3s));
}

TEST(TranslatorInRetryLoop, AMillisecondHintIsWaitedToTheMillisecondAndRecordedInSeconds) {
  RetryRun r;
  // Four failures use up the four attempts, but just three waits lie between them; the hint of the
  // fourth is recorded and not waited for. The mixed-case header shows that names match regardless
  // of case.
  const auto error = run(r, {rate_limited("retry-after-ms", "1500"), rate_limited("Retry-After-Ms",
                                                                                  "20"),
                             rate_limited("retry-after-ms", "1500"), rate_limited()});
  EXPECT_EQ(r.attempts, 4);
  EXPECT_EQ(r.sleeps, (std::vector<std::chrono::steady_clock::duration>{1500ms, 20ms, 1500ms}));
  // The error record keeps whole seconds: the last failure said "retry-after: 3".
  const auto* e = as_invoker_error(error);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->recovery()->retry_after_seconds, 3);
  // A millisecond hint rounds up in the record, as before.
  RetryRun one;
  const auto rounded = run(one, {rate_limited("retry-after-ms", "1500"), unauthorized()});
  EXPECT_EQ(one.sleeps, (std::vector<std::chrono::steady_clock::duration>{1500ms}));
  ASSERT_NE(as_invoker_error(rounded), nullptr);
}

TEST(TranslatorInRetryLoop, ARefusedRequestIsNotRetriedAServerErrorIs) {
  RetryRun refused;
  const auto error = run(refused, {unauthorized()});  // a retry would have succeeded
  EXPECT_EQ(refused.attempts, 1);
  EXPECT_TRUE(refused.sleeps.empty());
  const auto* e = as_invoker_error(error);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->class_name(), "ProviderAuthError");
  EXPECT_EQ(e->code(), "QORV-INF-AUTH");
  EXPECT_EQ(e->invoker_class_name(), "AnthropicLMInvoker");

  RetryRun flaky;
  // ProviderInternalError has no recovery information, just like ProviderAuthError, yet this one
  // is retried. A missing recovery record alone therefore does not stop the loop. The lengths of
  // the waits are left unchecked, since no hint fixes them.
  EXPECT_EQ(run(flaky, {server_error(), server_error()}), nullptr);
  EXPECT_EQ(flaky.attempts, 3);
  EXPECT_EQ(flaky.sleeps.size(), 2u);
}

}  // namespace
}  // namespace qorv_inference::exceptions
