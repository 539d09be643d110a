// Retry with per-attempt time-out, error translation and back-off.
//
//   auto cfg = qorv_core::RetryConfig::from_json({{"max_retries", 3}, {"timeout", 30.0}});
//   qorv_core::Json body = co_await qorv_core::retry(create, client, request, cfg);
//
// The last argument is the RetryConfig; the ones before it go to the operation on every
// attempt (the same stored copies each time: pass std::ref or a pointer to share an object).
// Rules:
// - `timeout` bounds each attempt, every attempt alike. The call's budget is `timeout` times
//   the number of allowed attempts, counted from its start.
// - Every failure passes through `error_translators`, in order, inside the loop; what is retried
//   and what finally propagates is the translated error.
// - What is retried: a translated BaseError whose recovery says "retryable" follows it (true
//   or false; a translator may set it to widen or narrow the rule); without it, the error
//   kind's retried_by_default() decides (the SDK's model errors: not a refused request such
//   as invalid arguments, authentication or not-found). Failures of unknown kind and the
//   attempt's own time-out are retried. One with retry_after_seconds waits that long (to the
//   millisecond when retry_after_exact() is set), at most RETRY_AFTER_CAP_SECONDS, and never
//   past the remaining budget: a provider asking for a longer wait gets its error at once.
//   Other failures wait an exponential back-off with jitter (short and bounded, so not checked
//   against the budget).
// - A cancellation is never retried nor translated.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/record.hpp"
#include "qorv_core/task.hpp"
#include "qorv_core/timeout.hpp"
#include "qorv_core/worker_pool.hpp"

namespace qorv_core {

// Turns an error raised inside the retry loop into the one to raise; null keeps it.
using ErrorTranslator = std::function<std::exception_ptr(std::exception_ptr)>;

// Back-off: RETRY_BASE_DELAY_SECONDS * 2^(n-1) for the n-th retry, at most
// RETRY_MAX_DELAY_SECONDS, then scaled into [50%, 100%] by jitter.
inline constexpr double RETRY_BASE_DELAY_SECONDS = 0.5;
inline constexpr double RETRY_MAX_DELAY_SECONDS = 8.0;
// A provider's Retry-After is honoured up to this many seconds.
inline constexpr double RETRY_AFTER_CAP_SECONDS = 60.0;

struct RetryConfig {
  std::int64_t max_retries = 0;
  std::optional<double> timeout = std::nullopt;  // seconds; none: unbounded
  std::vector<ErrorTranslator> error_translators = {};

  // Fields to replace in model_copy; absent ones keep the source's value.
  struct Update {
    std::optional<std::int64_t> max_retries = std::nullopt;
    std::optional<std::optional<double>> timeout = std::nullopt;
    std::optional<std::vector<ErrorTranslator>> error_translators = std::nullopt;
  };

  // Only a time-out: one attempt, no retry.
  static RetryConfig from_timeout(std::optional<double> timeout);
  // Validates a mapping of the data fields ("max_retries", "timeout").
  static RetryConfig from_json(const Json& mapping);
  // A new record with `update`'s fields replaced; this one is unchanged.
  RetryConfig model_copy(Update update) const;
  void validate() const;
};

QORV_RECORD_JSON_DECLARE(RetryConfig)

// What the retry loop does after a failed attempt.
struct RetryDecision {
  bool retry = false;
  double wait_seconds = 0;
};

// The retry rules without any I/O: fed with attempt outcomes and elapsed time.
class RetryPolicy {
 public:
  // `jitter` gives numbers in [0, 1); the default draws them at random.
  explicit RetryPolicy(const RetryConfig& config, std::function<double()> jitter = {});

  // Total seconds the call may take; none when unbounded.
  std::optional<double> budget() const;
  // Time limit of each attempt.
  std::optional<double> attempt_timeout() const { return timeout_; }
  // After attempt number `attempt` (1-based) failed with the translated `error`.
  RetryDecision on_failure(int attempt, const std::exception_ptr& error, double elapsed) const;
  // Back-off before retry number `retry` (1-based), before jitter.
  static double backoff_seconds(int retry);

 private:
  std::int64_t max_retries_;
  std::optional<double> timeout_;
  std::function<double()> jitter_;
};

// Time source and sleeper of the retry loop; tests replace them.
struct RetryClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<Task<void>(std::chrono::steady_clock::duration)> sleep;
  std::function<double()> jitter;  // [0, 1); empty: random
  static RetryClock system();
  // One system clock for the whole program, which a retry refers to instead of copying.
  static const RetryClock& shared_system();
};

// Asked after a failed attempt, before any wait: false raises the (translated) failure at once,
// as if no retries remained.
using RetryVeto = std::function<bool()>;

namespace detail {
// What the loop does between attempts, kept out of the template: one instance per retried
// call, living in its coroutine's frame.
class RetryRun {
 public:
  RetryRun(const RetryConfig& config, const RetryClock& clock, RetryVeto may_retry);
  std::optional<double> attempt_timeout() const { return timeout_; }
  // After attempt `n` (1-based) failed with `error`: the wait before the next attempt, or the
  // (translated) error raised when none follows. `own_timeout`: the attempt's own deadline
  // ended it, which is retried but never translated.
  std::chrono::steady_clock::duration after_failure(int n, std::exception_ptr error,
                                                    bool own_timeout);

 private:
  const RetryConfig& config_;
  const RetryClock& clock_;
  RetryVeto may_retry_;
  // The settings as the call began; the policy is made from them at the first failure, which
  // most calls never see.
  std::int64_t max_retries_;
  std::optional<double> timeout_;
  std::optional<RetryPolicy> policy_;
  std::chrono::steady_clock::time_point start_;
};

// The loop is this one coroutine: each attempt is the operation itself under its time-out,
// with no frame of its own between them (a standard model call awaits through it). `Clock`:
// a caller's RetryClock, kept in the frame, or a reference to the shared system one.
template <typename Clock, typename F, typename Tuple, std::size_t... I>
auto retry_impl(Clock held, RetryVeto may_retry, F op, Tuple args, std::index_sequence<I...>)
    -> Task<typename task_value<std::invoke_result_t<F&, std::tuple_element_t<I, Tuple>&...>>::type> {
  using R =
      typename task_value<std::invoke_result_t<F&, std::tuple_element_t<I, Tuple>&...>>::type;
  const RetryClock& clock = held;
  RetryRun run(std::get<sizeof...(I)>(args), clock, std::move(may_retry));
  for (int n = 1;; ++n) {
    std::exception_ptr error;
    bool own_timeout = false;
    try {
      if constexpr (std::is_void_v<R>) {
        Task<void> attempt = std::invoke(op, std::get<I>(args)...);
        co_await run_with_timeout(std::move(attempt), run.attempt_timeout(), &own_timeout);
        co_return;
      } else {
        std::optional<R> out;
        Task<void> attempt = store_into(std::invoke(op, std::get<I>(args)...), out);
        co_await run_with_timeout(std::move(attempt), run.attempt_timeout(), &own_timeout);
        co_return std::move(*out);
      }
    } catch (...) {
      error = std::current_exception();
    }
    const std::chrono::steady_clock::duration wait =
        run.after_failure(n, std::move(error), own_timeout);
    co_await clock.sleep(wait);
  }
}
}  // namespace detail

// retry(op, args..., retry_config) with an explicit clock.
template <typename F, typename... Rest>
auto retry_with_clock(RetryClock clock, F op, Rest... rest) {
  static_assert(sizeof...(Rest) >= 1, "retry takes the RetryConfig as its last argument");
  using Tuple = std::tuple<Rest...>;
  static_assert(std::is_same_v<std::tuple_element_t<sizeof...(Rest) - 1, Tuple>, RetryConfig>,
                "retry takes the RetryConfig as its last argument");
  return detail::retry_impl(std::move(clock), RetryVeto{}, std::move(op),
                            Tuple(std::move(rest)...),
                            std::make_index_sequence<sizeof...(Rest) - 1>{});
}

template <typename F, typename... Rest>
auto retry(F op, Rest... rest) {
  static_assert(sizeof...(Rest) >= 1, "retry takes the RetryConfig as its last argument");
  using Tuple = std::tuple<Rest...>;
  static_assert(std::is_same_v<std::tuple_element_t<sizeof...(Rest) - 1, Tuple>, RetryConfig>,
                "retry takes the RetryConfig as its last argument");
  return detail::retry_impl(std::cref(RetryClock::shared_system()), RetryVeto{}, std::move(op),
                            Tuple(std::move(rest)...),
                            std::make_index_sequence<sizeof...(Rest) - 1>{});
}

// retry(op, args..., retry_config), where `may_retry` may stop the retries: for an attempt
// whose output the caller has already been given in part (a stream), which a retry would repeat.
// The configuration may come as std::cref of one that outlives the call (an invoker's own),
// which the call then refers to instead of copying.
template <typename F, typename... Rest>
auto retry_while(RetryVeto may_retry, F op, Rest... rest) {
  static_assert(sizeof...(Rest) >= 1, "retry takes the RetryConfig as its last argument");
  using Tuple = std::tuple<Rest...>;
  using Last = std::tuple_element_t<sizeof...(Rest) - 1, Tuple>;
  static_assert(std::is_same_v<Last, RetryConfig> ||
                    std::is_same_v<Last, std::reference_wrapper<const RetryConfig>>,
                "retry takes the RetryConfig as its last argument");
  return detail::retry_impl(std::cref(RetryClock::shared_system()), std::move(may_retry),
                            std::move(op),
                            Tuple(std::move(rest)...),
                            std::make_index_sequence<sizeof...(Rest) - 1>{});
}

}  // namespace qorv_core
