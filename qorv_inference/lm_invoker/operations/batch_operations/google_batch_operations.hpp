// GoogleBatchOperations: `invoker.batch` of the Google invoker, over the Gemini API's batch
// jobs with the requests inline. Each request is sent as `invoke` would send it (system
// instruction, tools, response schema, thinking and generation settings) under the caller's
// id, and results come back keyed by those ids. Vertex AI batches read and write Cloud
// Storage, a different service: every operation is refused there before any call.
//
//   namespace lm_invoker = qorv_inference::lm_invoker;
//   namespace operations = lm_invoker::operations;
//   namespace batch_operations = operations::batch_operations;
//   batch_operations::BatchRequests requests = {{"q1", std::string("Hello")}, {"q2", std::string("Bye")}};
//   batch_operations::BatchResults results = co_await invoker.batch().invoke(std::move(requests));
#pragma once

#include <string>

#include "qorv_core/json.hpp"
#include "qorv_inference/lm_invoker/operations/batch_operations/batch_operations.hpp"

namespace qorv_inference::lm_invoker {
class GoogleLMInvoker;
}  // namespace qorv_inference::lm_invoker

namespace qorv_inference::lm_invoker::operations::batch_operations {

// A provider state name, with either prefix, to the status.
const BatchStatusMap& GOOGLE_BATCH_STATUS_MAP();

// Handles batch operations for the GoogleLMInvoker class.
class GoogleBatchOperations : public BatchOperations {
 public:
  explicit GoogleBatchOperations(GoogleLMInvoker& invoker);

  // `hyperparameters` configure the job: only "display_name". A repeated request id is
  // refused before anything is sent; an empty mapping makes a job of no requests.
  qorv_core::Task<std::string> create(BatchRequests requests,
                                      qorv_core::Json hyperparameters) override;
  qorv_core::Task<std::string> create(BatchRequests requests) {
    return create(std::move(requests), nullptr);
  }
  qorv_core::Task<qorv_inference::schema::BatchStatus> status(std::string batch_id) override;
  // The results keyed by the request ids the job kept (by position when it kept none, or
  // by `options["custom_request_ids"]` when given). A job that has not succeeded (pending,
  // running, failed, cancelled or expired) gives no results and logs its state; `status`
  // is the call to poll.
  qorv_core::Task<BatchResults> retrieve(std::string batch_id, qorv_core::Json options) override;
  qorv_core::Task<BatchResults> retrieve(std::string batch_id) {
    return retrieve(std::move(batch_id), qorv_core::empty_json_object());
  }
  // Every job, over all pages.
  qorv_core::Task<qorv_core::Json> list() override;
  qorv_core::Task<void> cancel(std::string batch_id) override;

  const MethodSet& _supported_methods() const override;
  std::string class_name() const override { return "GoogleBatchOperations"; }

 private:
  void _validate_auth() const;

  GoogleLMInvoker& google_;
};

}  // namespace qorv_inference::lm_invoker::operations::batch_operations
