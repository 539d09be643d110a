/*
 * Runs a batch job from submission to results and supplies the status mapping, listing and logging
 * helpers that provider subclasses share. invoke wraps _invoke in the retry loop and owns the
 * BatchInvocation that carries the job id from one attempt to the next. Each attempt creates or
 * resumes a job, polls status() until it reports FINISHED, then calls retrieve(). Those calls are
 * virtual, so a provider's overrides do the network work, while the base versions here go to
 * refuse_operation.
 */
#include "qorv_inference/lm_invoker/operations/batch_operations/batch_operations.hpp"

#include <algorithm>
#include <functional>

#include "qorv_clients/poller.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_access.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_core/timeout.hpp"
#include "qorv_core/timeout_units.hpp"
#include "qorv_inference/exceptions/error_extractor/error_extractor.hpp"
#include "qorv_inference/schema/_record.hpp"

namespace qorv_inference::lm_invoker::operations::batch_operations {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::BatchStatus;

namespace {

using Clock = std::chrono::steady_clock;

// Rethrows the stored exception, since an exception_ptr shows its type only to a catch clause;
// types derived from TimeoutError match too.
bool is_timeout(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const qorv_core::TimeoutError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The two ways an attempt ends without results (a job that ended, the iteration bound); the
// error model's rule for a missing class name applies.
qorv_inference::exceptions::InvokerRuntimeError attempt_error(std::string message) {
  return qorv_inference::exceptions::InvokerRuntimeError(
      qorv_inference::exceptions::InvokerErrorArgs{.message = std::move(message)});
}

}  // namespace

BatchClock BatchClock::system() {
  return BatchClock{
      .sleep =
          [](double seconds) {
            return qorv_core::sleep_for(qorv_core::timeout_in<Clock::duration>(seconds));
          },
      .retry = qorv_core::RetryClock::system()};
}

std::string batch_status_repr(BatchStatus status) {
  return qorv_inference::schema::detail::enum_member_repr("BatchStatus",
                                                          qorv_core::enum_text(status));
}

BatchOperations::BatchOperations(OperationsInvoker& invoker)
    : _invoker(invoker), clock_(BatchClock::system()) {}

Task<BatchResults> BatchOperations::invoke(BatchRequests requests, Json hyperparameters,
                                           double status_check_interval,
                                           std::optional<std::int64_t> max_iterations) {
  // Lives in this coroutine's frame, outside the retry loop, so each attempt gets a pointer to the
  // same record and sees the job an earlier one submitted.
  BatchInvocation state;
  std::exception_ptr failure;
  try {
    co_return co_await qorv_core::retry_with_clock(clock_.retry, &BatchOperations::_invoke, this,
                                                   std::move(requests), std::move(hyperparameters),
                                                   status_check_interval, max_iterations, &state,
                                                   _invoker.retry_config());
  } catch (...) {
    failure = std::current_exception();
  }
  // Time-outs and cancellations go out unchanged: they skip the extractor, the error log and the
  // batch_id entry.
  if (is_timeout(failure) || is_cancellation(failure)) std::rethrow_exception(failure);
  std::exception_ptr resolved = _invoker._error_extractor().resolve(failure, _invoker.class_name());
  // A null answer from the extractor falls back to the original failure, so there is still
  // something to rethrow below.
  if (!resolved) resolved = failure;
  try {
    std::rethrow_exception(resolved);
  } catch (qorv_inference::exceptions::BaseInvokerError& e) {
    // last_batch_id is used because batch_id is already empty when the job ended without results.
    if (state.last_batch_id) e.debug_info()["batch_id"] = *state.last_batch_id;
    _invoker._logger().error("LM batch invocation failed:\n" + e.verbose());
  } catch (...) {
    _invoker._logger().error("LM batch invocation failed:\n" + error_text(resolved));
  }
  std::rethrow_exception(resolved);
}

Task<BatchResults> BatchOperations::_invoke(BatchRequests requests, Json config,
                                            double status_check_interval,
                                            std::optional<std::int64_t> max_iterations,
                                            BatchInvocation* state) {
  std::string batch_id;
  if (state && state->batch_id) {
    // A retry after the job was submitted polls that job: a second submission would be
    // billed while the first keeps running.
    batch_id = *state->batch_id;
  } else {
    batch_id = co_await create(std::move(requests), std::move(config));
    _invoker._logger().info("Created batch %r.", batch_id);
    // Both ids are set only once create() has returned, so an attempt that fails while creating
    // leaves batch_id empty and the next one submits again.
    if (state) state->batch_id = state->last_batch_id = batch_id;
  }
  const std::string quoted = qorv_core::py_repr(batch_id);
  // A status query at once, then one per interval; past `max_iterations` queries (after
  // the last one's pause) the attempt ends.
  qorv_clients::PollOptions poll;
  poll.interval = qorv_core::timeout_in<Clock::duration>(status_check_interval);
  if (max_iterations) {
    // A negative bound is raised to 0 first, as the cast to an unsigned size would turn -1 into a
    // huge limit.
    poll.max_checks = static_cast<std::size_t>(std::max<std::int64_t>(*max_iterations, 0));
    poll.limit_error = [&](std::size_t) {
      return std::make_exception_ptr(attempt_error(
          "Batch " + quoted +
          " reached the maximum number of iterations: " + std::to_string(*max_iterations) + "."));
    };
  }
  // The usual pause passes the caller's own double and not the duration converted back, so a
  // replaced clock sees exactly the interval that was asked for; a pause of another length is
  // converted to seconds.
  poll.sleep = [this, status_check_interval, interval = poll.interval](Clock::duration pause) {
    return clock_.sleep(pause == interval ? status_check_interval
                                          : std::chrono::duration<double>(pause).count());
  };
  // true ends the polling, false asks for another check, and an exception ends the attempt. The
  // lambda captures locals by reference, which holds because poll_until is awaited here while they
  // are alive.
  std::function<Task<bool>()> check = [&]() -> Task<bool> {
    const BatchStatus current = co_await status(batch_id);
    if (current == BatchStatus::FINISHED) co_return true;
    // CANCELING and UNKNOWN land here as well as FAILED and EXPIRED, so a single unrecognised
    // state text ends the attempt.
    if (current != BatchStatus::IN_PROGRESS) {
      // An ended job cannot produce results: a later attempt submits a new one.
      if (state) state->batch_id.reset();
      throw attempt_error("Batch " + quoted + " ended with status: " + batch_status_repr(current));
    }
    co_return false;
  };
  co_await qorv_clients::poll_until(check, std::move(poll));
  co_return co_await retrieve(batch_id);
}

// The co_return makes this a coroutine, so an exception from refuse_operation reaches the caller
// through the awaited task; the same holds for the four refusals below.
Task<std::string> BatchOperations::create(BatchRequests, Json) {
  refuse_operation(_invoker, "batch.create()");
  co_return std::string();
}
Task<BatchStatus> BatchOperations::status(std::string) {
  refuse_operation(_invoker, "batch.status()");
  co_return BatchStatus::UNKNOWN;
}
Task<BatchResults> BatchOperations::retrieve(std::string, Json) {
  refuse_operation(_invoker, "batch.retrieve()");
  co_return BatchResults{};
}
Task<Json> BatchOperations::list() {
  refuse_operation(_invoker, "batch.list()");
  co_return Json();
}
Task<void> BatchOperations::cancel(std::string) {
  refuse_operation(_invoker, "batch.cancel()");
  co_return;
}

BatchStatus BatchOperations::_map_batch_status(std::string_view processing_status,
                                               const BatchStatusMap& batch_status_map) const {
  auto it = batch_status_map.find(processing_status);
  if (it != batch_status_map.end() && it->second) return *it->second;
  _invoker._logger().warning(
      "Found unknown processing status: " + qorv_core::py_repr(processing_status) +
      ". Assigning 'BatchStatus.UNKNOWN'.");
  return BatchStatus::UNKNOWN;
}

qorv_core::Json BatchOperations::_batch_summaries(const qorv_core::Json& page,
                                                  std::string_view status_key,
                                                  const BatchStatusMap& batch_status_map) const {
  using qorv_core::Json;
  Json data = qorv_core::json_member(page, "data");
  // A page whose data is not an array is listed as empty: the log says 0 jobs and the answer is
  // [].
  if (!data.is_array()) data = Json::array();
  _invoker._logger().info("Found " + std::to_string(data.size()) + " batch jobs.");
  Json batches = Json::array();
  for (const Json& entry : data) {
    Json item = Json::object();
    item["id"] = qorv_core::json_member(entry, "id");
    const Json& state = qorv_core::json_member(entry, status_key);
    // A state that is not text is looked up as an empty string; with no such key in the map, the
    // job is listed as UNKNOWN after a warning and not dropped.
    const BatchStatus mapped =
        _map_batch_status(state.is_string() ? state.get<std::string>() : "", batch_status_map);
    item["status"] = std::string(qorv_core::enum_text(mapped));
    batches.push_back(std::move(item));
  }
  return batches;
}

void BatchOperations::_log_cancelled(const std::string& batch_id) const {
  _invoker._logger().info("Cancelled batch job with ID: " + qorv_core::py_repr(batch_id) + ".");
}

}  // namespace qorv_inference::lm_invoker::operations::batch_operations
