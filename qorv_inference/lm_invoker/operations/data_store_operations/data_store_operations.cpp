#include "qorv_inference/lm_invoker/operations/data_store_operations/data_store_operations.hpp"

namespace qorv_inference::lm_invoker::operations::data_store_operations {

using qorv_core::Task;

Task<schema::AttachmentStore> DataStoreOperations::create(qorv_core::Json) {
  refuse_operation(_invoker, "data_store.create()");
  co_return schema::AttachmentStore{};
}
Task<std::vector<schema::AttachmentStore>> DataStoreOperations::list() {
  refuse_operation(_invoker, "data_store.list()");
  co_return std::vector<schema::AttachmentStore>{};
}
Task<void> DataStoreOperations::delete_(schema::AttachmentStore) {
  refuse_operation(_invoker, "data_store.delete()");
  co_return;
}
Task<void> DataStoreOperations::add_file(schema::AttachmentStore, schema::AttachmentPtr,
                                         qorv_core::Json) {
  refuse_operation(_invoker, "data_store.add_file()");
  co_return;
}

}  // namespace qorv_inference::lm_invoker::operations::data_store_operations
