// OpenAIDataStoreOperations: `invoker.data_store` of the OpenAI Responses invoker, over the
// Vector Stores API. Stores come back as AttachmentStore records of provider "openai"; the
// file-search tool names them by id. `add_file` uploads the file, attaches it and waits
// until the provider has processed it.
//
//   #include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
//   namespace qs = qorv_inference::schema;
//   qorv_inference::lm_invoker::OpenAILMInvoker& invoker = openai_invoker;
//   qorv_core::Json options = {{"name", "manuals"}};
//   qs::AttachmentStore store = co_await invoker.data_store().create(std::move(options));
//   qs::AttachmentPtr file = manual;  // an Attachment
//   co_await invoker.data_store().add_file(store, file);
//   co_await invoker.data_store().delete_(store);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv_core/retry.hpp"
#include "qorv_inference/lm_invoker/operations/data_store_operations/data_store_operations.hpp"
#include "qorv_inference/lm_invoker/operations/openai_operations_host.hpp"

namespace qorv_inference::lm_invoker::operations::data_store_operations {

namespace openai_data_store_operations {
// The purpose of every file uploaded for a vector store.
inline constexpr std::string_view VECTOR_STORE_FILE_PURPOSE = "assistants";
// How long `add_file` waits for the provider to process one file, by default.
inline constexpr double DEFAULT_FILE_PROCESSING_TIMEOUT = 300.0;
}  // namespace openai_data_store_operations

// Time of the processing wait and of its retry loop; tests replace them.
struct DataStoreClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<qorv_core::Task<void>(double seconds)> sleep;
  qorv_core::RetryClock retry;
  static DataStoreClock system();
};

class OpenAIDataStoreOperations : public DataStoreOperations {
 public:
  // The namespace of `invoker`, which owns it.
  explicit OpenAIDataStoreOperations(OpenAILMInvoker& invoker);
  // `invoker` is the OpenAI invoker's common contract, `host` its OpenAI services; both
  // outlive the namespace.
  OpenAIDataStoreOperations(OperationsInvoker& invoker, OpenAIOperationsHost& host);

  // `options`: the fields of the new store ("name", "expires_after", ...), sent unchanged.
  qorv_core::Task<qorv_inference::schema::AttachmentStore> create(qorv_core::Json options) override;
  qorv_core::Task<qorv_inference::schema::AttachmentStore> create() {
    return create(qorv_core::empty_json_object());
  }
  // The stores of the provider's first page.
  qorv_core::Task<std::vector<qorv_inference::schema::AttachmentStore>> list() override;
  // A provider answer with "deleted": false raises FileOperationError.
  qorv_core::Task<void> delete_(qorv_inference::schema::AttachmentStore data_store) override;
  // `options`: further fields of the attach call ("attributes", "chunking_strategy"); they
  // are checked before anything is uploaded. Waits, under the invoker's retry
  // configuration with the processing bound as its time-out, until the file is processed;
  // a file still in progress at the bound raises FileOperationError naming it (it stays
  // attached at the provider).
  qorv_core::Task<void> add_file(qorv_inference::schema::AttachmentStore data_store,
                                 qorv_inference::schema::AttachmentPtr file,
                                 qorv_core::Json options) override;
  qorv_core::Task<void> add_file(qorv_inference::schema::AttachmentStore data_store,
                                 qorv_inference::schema::AttachmentPtr file) {
    return add_file(std::move(data_store), std::move(file), qorv_core::empty_json_object());
  }

  // Polls the attached file every UPLOAD_FILE_STATUS_CHECK_INTERVAL seconds until it is
  // processed; a failed or cancelled file raises FileOperationError.
  qorv_core::Task<void> _await_add_file_operation(qorv_clients::openai::Client& client,
                                                  const qorv_core::Json& file);
  static qorv_inference::schema::AttachmentStore _create_attachment_store(
      const qorv_core::Json& store);

  // Seconds `add_file` waits for the processing of one file; none: the invoker's own
  // retry time-out.
  void set_file_processing_timeout(std::optional<double> seconds) {
    file_processing_timeout_ = seconds;
  }
  void set_clock(DataStoreClock clock) { clock_ = std::move(clock); }

  const MethodSet& _supported_methods() const override;
  std::string class_name() const override { return "OpenAIDataStoreOperations"; }

 private:
  // One attempt of the wait; past `deadline` (when set) a TimeoutError.
  qorv_core::Task<void> poll(qorv_clients::openai::Client* client, qorv_core::Json file,
                             std::optional<std::chrono::steady_clock::time_point> deadline);

  OpenAIDataStoreOperations(OperationsInvoker& invoker, std::unique_ptr<OpenAIOperationsHost> host);

  std::unique_ptr<OpenAIOperationsHost> owned_host_{};
  OpenAIOperationsHost& host_;
  std::optional<double> file_processing_timeout_ =
      openai_data_store_operations::DEFAULT_FILE_PROCESSING_TIMEOUT;
  DataStoreClock clock_;
};

}  // namespace qorv_inference::lm_invoker::operations::data_store_operations
