// BatchOperations: `invoker.batch`, many independent requests as one provider batch job.
// `invoke` submits the job, polls its status at a fixed interval, fetches the results, all
// under the invoker's retry configuration. A provider subclass overrides create, status,
// retrieve, list and cancel; the base refuses them.
//
//   #include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
//   namespace qs = qorv_inference::schema;
//   qorv_inference::lm_invoker::OpenAILMInvoker& invoker = openai_invoker;
//   namespace batch = qorv_inference::lm_invoker::operations::batch_operations;
//   batch::BatchRequests requests = {{"q1", qs::LMInput("Hi")}, {"q2", qs::LMInput("Bye")}};
//   batch::BatchResults out = co_await invoker.batch().invoke(requests, nullptr, 0.5, 100);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv_inference/lm_invoker/operations/utils.hpp"
#include "qorv_inference/schema/enums.hpp"
#include "qorv_inference/schema/lm_input.hpp"
#include "qorv_inference/schema/lm_output.hpp"

namespace qorv_inference::lm_invoker::operations::batch_operations {

inline constexpr double DEFAULT_STATUS_CHECK_INTERVAL = 2.0;

// Request id -> input, in the caller's order.
using BatchRequests = std::vector<std::pair<std::string, qorv_inference::schema::LMInput>>;
// Request key -> output, in the provider's order.
using BatchResults = std::vector<std::pair<std::string, qorv_inference::schema::LMOutput>>;
// A provider's own state texts -> status (a null entry counts as missing).
using BatchStatusMap =
    std::map<std::string, std::optional<qorv_inference::schema::BatchStatus>, std::less<>>;

// Time of the polling loop and of the retry loop; tests replace both.
struct BatchClock {
  std::function<qorv_core::Task<void>(double seconds)> sleep;
  qorv_core::RetryClock retry;
  static BatchClock system();
};

// What one batch invocation remembers across the attempts of its retry loop.
struct BatchInvocation {
  // The job submitted by an earlier attempt, polled again instead of submitting another.
  std::optional<std::string> batch_id{};
  // The last job submitted, named in the errors (also when it ended and is not resumed).
  std::optional<std::string> last_batch_id{};
};

class BatchOperations : public SupportedMethodsMixin {
 public:
  explicit BatchOperations(OperationsInvoker& invoker);

  // The whole template. Failures other than time-outs and cancellations are resolved
  // through the invoker's error extractor, logged once ("LM batch invocation failed:\n" and
  // the verbose text) and raised; once a job exists its id is in every later error's debug
  // info under "batch_id".
  qorv_core::Task<BatchResults> invoke(BatchRequests requests, qorv_core::Json hyperparameters,
                                       double status_check_interval = DEFAULT_STATUS_CHECK_INTERVAL,
                                       std::optional<std::int64_t> max_iterations = std::nullopt);
  qorv_core::Task<BatchResults> invoke(BatchRequests requests) {
    return invoke(std::move(requests), nullptr);
  }
  // One attempt: create (or resume `state`'s job), poll, retrieve.
  qorv_core::Task<BatchResults> _invoke(BatchRequests requests, qorv_core::Json config,
                                        double status_check_interval,
                                        std::optional<std::int64_t> max_iterations,
                                        BatchInvocation* state);

  virtual qorv_core::Task<std::string> create(BatchRequests requests,
                                              qorv_core::Json hyperparameters);
  qorv_core::Task<std::string> create(BatchRequests requests) {
    return create(std::move(requests), nullptr);
  }
  virtual qorv_core::Task<qorv_inference::schema::BatchStatus> status(std::string batch_id);
  // `options`: the provider subclass's own named arguments.
  virtual qorv_core::Task<BatchResults> retrieve(std::string batch_id, qorv_core::Json options);
  qorv_core::Task<BatchResults> retrieve(std::string batch_id) {
    return retrieve(std::move(batch_id), qorv_core::empty_json_object());
  }
  // One mapping per job: its id and its status value.
  virtual qorv_core::Task<qorv_core::Json> list();
  virtual qorv_core::Task<void> cancel(std::string batch_id);

  // The status for a provider's state text; an unknown one logs a warning and is UNKNOWN.
  qorv_inference::schema::BatchStatus _map_batch_status(
      std::string_view processing_status, const BatchStatusMap& batch_status_map) const;

  // The list() answer for one page of the provider's listing: [{"id", "status"}] of its
  // "data" (none when it has no list), each job's state text read under `status_key` and
  // mapped; logs how many jobs it found.
  qorv_core::Json _batch_summaries(const qorv_core::Json& page, std::string_view status_key,
                                   const BatchStatusMap& batch_status_map) const;
  void _log_cancelled(const std::string& batch_id) const;

  std::string class_name() const override { return "BatchOperations"; }
  void set_clock(BatchClock clock) { clock_ = std::move(clock); }

 protected:
  OperationsInvoker& _invoker;

 private:
  BatchClock clock_;
};

// <BatchStatus.FAILED: 'failed'>
std::string batch_status_repr(qorv_inference::schema::BatchStatus status);

}  // namespace qorv_inference::lm_invoker::operations::batch_operations
