// GoogleDataStoreOperations: `invoker.data_store` of the Google invoker, over the Gemini
// API's file search stores. Stores come back as AttachmentStore records of provider
// "google" whose id is the store's resource name, the name the file search native tool
// takes. Not offered with Vertex AI, where every operation is refused before any call.
//
//   namespace schema = qorv_inference::schema;
//   qorv_core::Json options = {{"display_name", "docs"}};
//   schema::AttachmentStore store = co_await invoker.data_store().create(std::move(options));
//   co_await invoker.data_store().add_file(store, file);
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_inference/lm_invoker/operations/data_store_operations/data_store_operations.hpp"

namespace qorv_inference::lm_invoker {
class GoogleLMInvoker;
}  // namespace qorv_inference::lm_invoker

namespace qorv_inference::lm_invoker::operations::data_store_operations {

// Handles data store operations for the GoogleLMInvoker class.
class GoogleDataStoreOperations : public DataStoreOperations {
 public:
  explicit GoogleDataStoreOperations(GoogleLMInvoker& invoker);

  // `options`: the store's fields ("display_name").
  qorv_core::Task<qorv_inference::schema::AttachmentStore> create(qorv_core::Json options) override;
  qorv_core::Task<qorv_inference::schema::AttachmentStore> create() {
    return create(qorv_core::empty_json_object());
  }
  // The stores of the listing's first page.
  qorv_core::Task<std::vector<qorv_inference::schema::AttachmentStore>> list() override;
  // A forced deletion: the store's documents go with it.
  qorv_core::Task<void> delete_(qorv_inference::schema::AttachmentStore data_store) override;
  // Uploads the bytes with their MIME type (`options` add further fields) and waits until
  // the import is done; an import that ends in an error at the provider raises
  // FileOperationError with the provider's words.
  qorv_core::Task<void> add_file(qorv_inference::schema::AttachmentStore data_store,
                                 qorv_inference::schema::AttachmentPtr file,
                                 qorv_core::Json options) override;
  qorv_core::Task<void> add_file(qorv_inference::schema::AttachmentStore data_store,
                                 qorv_inference::schema::AttachmentPtr file) {
    return add_file(std::move(data_store), std::move(file), qorv_core::empty_json_object());
  }

  static qorv_inference::schema::AttachmentStore _create_attachment_store(
      const qorv_core::Json& store);

  const MethodSet& _supported_methods() const override;
  std::string class_name() const override { return "GoogleDataStoreOperations"; }

  // The pause between two looks at an import, and the most looks one wait makes.
  std::chrono::milliseconds status_check_interval{1000};
  std::size_t max_status_checks = 3600;

 private:
  void _validate_auth() const;

  GoogleLMInvoker& google_;
};

}  // namespace qorv_inference::lm_invoker::operations::data_store_operations
