// DataStoreOperations: `invoker.data_store`, the provider's searchable stores of files. The
// base refuses every operation; a provider subclass overrides what it offers, and its
// failures reach callers as raised (no wrapping in this family).
//
//   #include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
//   namespace qs = qorv_inference::schema;
//   qorv_inference::lm_invoker::OpenAILMInvoker& invoker = openai_invoker;
//   qorv_core::Json options{{"name", "docs"}};
//   qs::AttachmentStore store = co_await invoker.data_store().create(std::move(options));
//   qs::AttachmentPtr file = manual;  // an Attachment
//   co_await invoker.data_store().add_file(store, file);
#pragma once

#include <vector>

#include "qorv_inference/lm_invoker/operations/utils.hpp"
#include "qorv_inference/schema/attachment_store.hpp"

namespace qorv_inference::lm_invoker::operations::data_store_operations {

class DataStoreOperations : public SupportedMethodsMixin {
 public:
  explicit DataStoreOperations(OperationsInvoker& invoker) : _invoker(invoker) {}

  // `options`: the provider's settings for the new store.
  virtual qorv_core::Task<qorv_inference::schema::AttachmentStore> create(qorv_core::Json options);
  qorv_core::Task<qorv_inference::schema::AttachmentStore> create() {
    return create(qorv_core::empty_json_object());
  }
  virtual qorv_core::Task<std::vector<qorv_inference::schema::AttachmentStore>> list();
  // "delete" in the provider's vocabulary and in messages.
  virtual qorv_core::Task<void> delete_(qorv_inference::schema::AttachmentStore data_store);
  virtual qorv_core::Task<void> add_file(qorv_inference::schema::AttachmentStore data_store,
                                         qorv_inference::schema::AttachmentPtr file,
                                         qorv_core::Json options);
  qorv_core::Task<void> add_file(qorv_inference::schema::AttachmentStore data_store,
                                 qorv_inference::schema::AttachmentPtr file) {
    return add_file(std::move(data_store), std::move(file), qorv_core::empty_json_object());
  }

  std::string class_name() const override { return "DataStoreOperations"; }

 protected:
  OperationsInvoker& _invoker;
};

}  // namespace qorv_inference::lm_invoker::operations::data_store_operations
