// AnthropicBatchOperations: `invoker.batch` of the Anthropic invoker, over the Message
// Batches API. Every request is prepared as one invocation would be and sent inline in one
// create call; each succeeded result is mapped as a standard response, every other result
// becomes an output that carries only its finish details.
//
//   namespace batch_operations = qorv_inference::lm_invoker::operations::batch_operations;
//   using qorv_inference::schema::LMInput;
//   batch_operations::BatchRequests requests = {{"q1", LMInput(std::string("Hi"))},
//                             {"q2", LMInput(std::string("Bye"))}};
//   std::string id = co_await invoker.batch().create(requests);
//   qorv_inference::schema::BatchStatus s = co_await invoker.batch().status(id);
//   batch_operations::BatchResults out = co_await invoker.batch().retrieve(id);
//   // or the whole round trip, polled under the invoker's retry configuration:
//   batch_operations::BatchResults all = co_await invoker.batch().invoke(requests);
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "qorv_core/json.hpp"
#include "qorv_inference/lm_invoker/operations/anthropic_operations_host.hpp"
#include "qorv_inference/lm_invoker/operations/batch_operations/batch_operations.hpp"

namespace qorv_inference::lm_invoker::operations::batch_operations {

namespace anthropic_batch_operations {

// Configuration keys that are options of the batch call itself, never of a message request.
extern const std::set<std::string, std::less<>> CREATE_BATCH_KEYS;
// The provider's processing_status -> BatchStatus; nothing maps to FAILED or EXPIRED.
extern const BatchStatusMap BATCH_STATUS_MAP;

// The "params" of one request: "model", "messages", then every configuration entry outside
// CREATE_BATCH_KEYS in order. A "model" or "messages" entry is a TypeError naming it.
qorv_core::Json batch_request_params(std::string_view model_name, qorv_core::Json messages,
                                     const qorv_core::Json& config);
// The configuration entries in CREATE_BATCH_KEYS, in order.
qorv_core::Json batch_call_options(const qorv_core::Json& config);

}  // namespace anthropic_batch_operations

class AnthropicBatchOperations : public BatchOperations {
 public:
  // The namespace of `invoker`, which owns it.
  explicit AnthropicBatchOperations(AnthropicLMInvoker& invoker);
  // `invoker` is the Anthropic invoker's common contract, `host` its Anthropic services;
  // both outlive the namespace.
  AnthropicBatchOperations(OperationsInvoker& invoker, AnthropicOperationsHost& host);

  // Prepares every request first (one that fails its preparation sends nothing); the first
  // request's configuration alone decides the batch call's options. ValueError "Requests
  // cannot be empty." for no requests; RuntimeError when the answer names no batch id.
  qorv_core::Task<std::string> create(BatchRequests requests,
                                      qorv_core::Json hyperparameters) override;
  qorv_core::Task<std::string> create(BatchRequests requests) {
    return create(std::move(requests), nullptr);
  }
  qorv_core::Task<qorv_inference::schema::BatchStatus> status(std::string batch_id) override;
  // Every individual result in the provider's order; `options` is accepted and ignored.
  qorv_core::Task<BatchResults> retrieve(std::string batch_id, qorv_core::Json options) override;
  qorv_core::Task<BatchResults> retrieve(std::string batch_id) {
    return retrieve(std::move(batch_id), qorv_core::empty_json_object());
  }
  // [{"id", "status"}] of the provider's first page only.
  qorv_core::Task<qorv_core::Json> list() override;
  qorv_core::Task<void> cancel(std::string batch_id) override;

  // One line of the results: succeeded through the standard output mapping, errored with
  // the provider's error response as finish details, any other with the whole result.
  qorv_core::Task<qorv_inference::schema::LMOutput> _process_batch_result(
      const qorv_core::Json& line);

  const MethodSet& _supported_methods() const override;
  std::string class_name() const override { return "AnthropicBatchOperations"; }

 private:
  AnthropicBatchOperations(OperationsInvoker& invoker,
                           std::unique_ptr<AnthropicOperationsHost> host);

  std::unique_ptr<AnthropicOperationsHost> owned_host_{};
  AnthropicOperationsHost& host_;
};

}  // namespace qorv_inference::lm_invoker::operations::batch_operations
