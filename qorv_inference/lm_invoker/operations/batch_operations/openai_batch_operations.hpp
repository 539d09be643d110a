// OpenAIBatchOperations: `invoker.batch` of the OpenAI Responses invoker. Requests become one
// JSON Lines file of Responses requests, uploaded to the Files API and run as one job of the
// Batch API; the finished output and error files become one LMOutput per request.
//
//   #include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
//   namespace qs = qorv_inference::schema;
//   qorv_inference::lm_invoker::OpenAILMInvoker& invoker = openai_invoker;
//   namespace batch = qorv_inference::lm_invoker::operations::batch_operations;
//   batch::BatchRequests requests = {{"q1", qs::LMInput(std::string("Hi"))}};
//   std::string id = co_await invoker.batch().create(requests);
//   qs::BatchStatus s = co_await invoker.batch().status(id);
//   batch::BatchResults out = co_await invoker.batch().retrieve(id);
//   // or the whole round trip, polled under the invoker's retry configuration:
//   batch::BatchResults all = co_await invoker.batch().invoke(requests);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_inference/lm_invoker/operations/batch_operations/batch_operations.hpp"
#include "qorv_inference/lm_invoker/operations/openai_operations_host.hpp"

namespace qorv_inference::lm_invoker::operations::batch_operations {

namespace openai_batch_operations {

// The `url` of every request line and the `endpoint` of every batch.
inline constexpr std::string_view OPENAI_RESPONSES_API_ENDPOINT = "/v1/responses";
inline constexpr std::string_view DEFAULT_BATCH_COMPLETION_WINDOW = "24h";
// The purpose of the uploaded input file.
inline constexpr std::string_view BATCH_FILE_PURPOSE = "batch";
// The name the unnamed input file is uploaded under (the Batch API wants JSON Lines).
inline constexpr std::string_view BATCH_INPUT_FILENAME = "batchinput.jsonl";
inline constexpr std::string_view BATCH_INPUT_CONTENT_TYPE = "application/jsonl";

// Provider status text -> BatchStatus.
extern const BatchStatusMap BATCH_STATUS_MAP;

// The request configuration as a batch line stores it: without the connector token
// arguments, which are for local token functions only, and with each MCP connector's static
// token (from `authorizations`, aligned with "tools", where the configuration has none). A
// connector authorized by OAuth credentials or a token function is refused (ValueError):
// the body waits at the provider, where no token can be obtained at request time.
qorv_core::Json batch_request_config(
    qorv_core::Json config,
    const std::vector<std::optional<qorv_inference::schema::McpAuth>>& authorizations = {});
// "model", "input", then every configuration entry (a "model" or "input" entry replaces the
// value and keeps the position).
qorv_core::Json batch_request_body(std::string_view model_name, qorv_core::Json input,
                                   const qorv_core::Json& config);
// {"custom_id", "method", "url", "body"}
qorv_core::Json batch_request_line(std::string_view custom_id, qorv_core::Json body);
// Each line as Python's json.dumps writes it, joined by line feeds, none after the last.
std::string batch_input_file(const std::vector<qorv_core::Json>& lines);

// A structural check of a Responses record: the reason it is not one, or none.
std::optional<std::string> response_record_error(const qorv_core::Json& body);

// Stores `output` under `custom_id`; a repeated id replaces the earlier result in its place.
void put_result(BatchResults& results, std::string custom_id,
                qorv_inference::schema::LMOutput output);

}  // namespace openai_batch_operations

class OpenAIBatchOperations : public BatchOperations {
 public:
  // The namespace of `invoker`, which owns it.
  explicit OpenAIBatchOperations(OpenAILMInvoker& invoker);
  // `invoker` is the OpenAI invoker's common contract, `host` its OpenAI services; both
  // outlive the namespace.
  OpenAIBatchOperations(OperationsInvoker& invoker, OpenAIOperationsHost& host);

  // Builds every request line first (a request that fails its input preparation uploads
  // nothing), then uploads the file and creates the batch in one client scope.
  qorv_core::Task<std::string> create(BatchRequests requests,
                                      qorv_core::Json hyperparameters) override;
  qorv_core::Task<std::string> create(BatchRequests requests) {
    return create(std::move(requests), nullptr);
  }
  qorv_core::Task<qorv_inference::schema::BatchStatus> status(std::string batch_id) override;
  // A batch still running gives no results; one that failed, expired or was cancelled
  // raises InvokerRuntimeError naming it. Requests reported in the error file get an
  // output carrying the provider's error. `options` is accepted and ignored.
  qorv_core::Task<BatchResults> retrieve(std::string batch_id, qorv_core::Json options) override;
  qorv_core::Task<BatchResults> retrieve(std::string batch_id) {
    return retrieve(std::move(batch_id), qorv_core::empty_json_object());
  }
  // [{"id", "status"}] of the provider's first page.
  qorv_core::Task<qorv_core::Json> list() override;
  qorv_core::Task<void> cancel(std::string batch_id) override;

  // One line of the output file.
  qorv_inference::schema::LMOutput _process_batch_result(const qorv_core::Json& data) const;
  // One line of the error file: the provider's error, never a silent gap.
  qorv_inference::schema::LMOutput _process_batch_error(const qorv_core::Json& data) const;

  const MethodSet& _supported_methods() const override;
  std::string class_name() const override { return "OpenAIBatchOperations"; }

 private:
  OpenAIBatchOperations(OperationsInvoker& invoker, std::unique_ptr<OpenAIOperationsHost> host);

  std::unique_ptr<OpenAIOperationsHost> owned_host_{};
  OpenAIOperationsHost& host_;
};

}  // namespace qorv_inference::lm_invoker::operations::batch_operations
