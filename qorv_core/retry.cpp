// RetryConfig validation, the retry policy and the retry loop.
#include "qorv_core/retry.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <random>

#include "qorv_core/async_sync.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/timeout.hpp"
#include "qorv_support/net/reactor.hpp"

namespace qorv_core {

RetryConfig RetryConfig::from_timeout(std::optional<double> timeout) {
  RetryConfig config;
  config.timeout = timeout;
  config.validate();
  return config;
}

RetryConfig RetryConfig::from_json(const Json& mapping) {
  if (mapping.is_object()) {
    auto it = mapping.find("error_translators");
    if (it != mapping.end() && !it->is_null() && !(it->is_array() && it->empty())) {
      throw TypeError("RetryConfig.error_translators holds callables and cannot come from data.");
    }
  }
  return mapping.get<RetryConfig>();
}

RetryConfig RetryConfig::model_copy(Update update) const {
  RetryConfig copy = *this;
  if (update.max_retries) copy.max_retries = *update.max_retries;
  if (update.timeout) copy.timeout = *update.timeout;
  if (update.error_translators) copy.error_translators = std::move(*update.error_translators);
  copy.validate();
  return copy;
}

void RetryConfig::validate() const {
  if (max_retries < 0) {
    throw ValueError("max_retries must be greater than or equal to 0, got " +
                     std::to_string(max_retries) + ".");
  }
  if (timeout && !(*timeout > 0 && std::isfinite(*timeout))) {
    throw ValueError("timeout must be a positive number of seconds or None.");
  }
  for (const auto& t : error_translators) {
    if (!t) throw ValueError("error_translators must not hold an empty callable.");
  }
}

// --- RetryPolicy ---------------------------------------------------------------------------

RetryPolicy::RetryPolicy(const RetryConfig& config, std::function<double()> jitter)
    : max_retries_(config.max_retries), timeout_(config.timeout), jitter_(std::move(jitter)) {
  if (!jitter_) {
    // One generator per thread, seeded on first use: a policy is made per call, and seeding
    // a generator from the system's entropy per call cost more than the rest of it.
    jitter_ = [] {
      thread_local std::mt19937_64 gen{std::random_device{}()};
      return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
    };
  }
}

std::optional<double> RetryPolicy::budget() const {
  if (!timeout_) return std::nullopt;
  return *timeout_ * static_cast<double>(max_retries_ + 1);
}

double RetryPolicy::backoff_seconds(int retry) {
  const int exponent = std::clamp(retry - 1, 0, 30);
  return std::min(RETRY_MAX_DELAY_SECONDS, RETRY_BASE_DELAY_SECONDS * std::ldexp(1.0, exponent));
}

RetryDecision RetryPolicy::on_failure(int attempt, const std::exception_ptr& error,
                                      double elapsed) const {
  if (!error || attempt > max_retries_) return {};
  std::optional<RecoveryInfo> recovery;
  std::optional<double> exact_wait;
  bool retried = true;  // a failure of unknown kind, the attempt's own time-out included
  try {
    std::rethrow_exception(error);
  } catch (const CancelledError&) {
    return {};
  } catch (const BaseError& e) {
    recovery = e.recovery();
    exact_wait = e.retry_after_exact();
    retried = e.retried_by_default();
  } catch (...) {
  }
  // An explicit "retryable" (the class's, or one a translator set) decides either way.
  if (recovery && recovery->retryable) retried = *recovery->retryable;
  if (!retried) return {};

  double wait;
  if (recovery && recovery->retry_after_seconds) {
    const double hint = exact_wait && std::isfinite(*exact_wait)
                            ? *exact_wait
                            : static_cast<double>(*recovery->retry_after_seconds);
    wait = std::clamp(hint, 0.0, RETRY_AFTER_CAP_SECONDS);
    if (auto total = budget(); total && elapsed + wait >= *total) return {};
  } else {
    const double full = backoff_seconds(attempt);
    wait = full * (0.5 + 0.5 * std::clamp(jitter_(), 0.0, 1.0));
  }
  return {true, wait};
}

// --- the loop ------------------------------------------------------------------------------

namespace {
Task<void> back_off(std::chrono::steady_clock::duration d) {
  // A loop whose reactor cannot be built (no descriptor left) has no timer to wait on: the
  // next attempt follows at once (it fails to connect as this one did, or gets through),
  // rather than the wait raising an error of its own in place of the attempt's.
  const auto ex = co_await boost::asio::this_coro::executor;
  if (qorv_support::net::open_reactor(ex)) co_return;
  co_await sleep_for(d);
}
}  // namespace

RetryClock RetryClock::system() {
  return RetryClock{
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](std::chrono::steady_clock::duration d) { return back_off(d); },
      .jitter = {},
  };
}

const RetryClock& RetryClock::shared_system() {
  static const RetryClock clock = system();
  return clock;
}

namespace detail {
namespace {
std::exception_ptr translate(const RetryConfig& config, std::exception_ptr error) {
  for (const auto& translator : config.error_translators) {
    std::exception_ptr out;
    try {
      out = translator(error);
    } catch (...) {
      out = std::current_exception();  // a failing translator's error is what the caller sees
    }
    if (out) error = out;
  }
  return error;
}
// The policy is built from a config that has passed its checks.
const RetryConfig& validated(const RetryConfig& config) {
  config.validate();
  return config;
}
}  // namespace

RetryRun::RetryRun(const RetryConfig& config, const RetryClock& clock, RetryVeto may_retry)
    : config_(config),
      clock_(clock),
      may_retry_(std::move(may_retry)),
      max_retries_(validated(config).max_retries),
      timeout_(config.timeout),
      start_(clock.now()) {}

std::chrono::steady_clock::duration RetryRun::after_failure(int n, std::exception_ptr error,
                                                           bool own_timeout) {
  // An outside cancellation leaves at once, in whatever form the layer raised it.
  if (is_cancellation(error)) rethrow_as_cancelled(error);
  // The attempt's own deadline is no provider failure: it is retried while attempts remain,
  // but never translated, so the last one leaves as the TimeoutError it is.
  if (!own_timeout) error = translate(config_, error);
  const double elapsed = std::chrono::duration<double>(clock_.now() - start_).count();
  if (!policy_) {
    policy_.emplace(RetryConfig{.max_retries = max_retries_, .timeout = timeout_}, clock_.jitter);
  }
  const RetryDecision decision = policy_->on_failure(n, error, elapsed);
  if (!decision.retry || (may_retry_ && !may_retry_())) std::rethrow_exception(error);
  LoggerManager()
      .get_logger("qorv_core.retry")
      .warning("Attempt %d failed with %s; retrying in %.2f seconds.", n, error_class_name(error),
               decision.wait_seconds);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(decision.wait_seconds));
}

}  // namespace detail

QORV_RECORD_JSON_DEFINE(RetryConfig, max_retries, timeout)

}  // namespace qorv_core
