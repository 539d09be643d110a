/*
 * Default bodies of the data store operations, for a provider that overrides none or only some of
 * them. Each passes the invoker and the operation's public name to the refusal helper, and no body
 * touches its arguments.
 */
#include "qorv_inference/lm_invoker/operations/data_store_operations/data_store_operations.hpp"

namespace qorv_inference::lm_invoker::operations::data_store_operations {

using qorv_core::Task;

Task<qorv_inference::schema::AttachmentStore> DataStoreOperations::create(qorv_core::Json) {
  refuse_operation(_invoker, "data_store.create()");
  // The co_return makes this body a coroutine, so the refusal is raised inside the returned Task.
  co_return qorv_inference::schema::AttachmentStore{};
}
Task<std::vector<qorv_inference::schema::AttachmentStore>> DataStoreOperations::list() {
  refuse_operation(_invoker, "data_store.list()");
  co_return std::vector<qorv_inference::schema::AttachmentStore>{};
}
Task<void> DataStoreOperations::delete_(qorv_inference::schema::AttachmentStore) {
  refuse_operation(_invoker, "data_store.delete()");
  co_return;
}
Task<void> DataStoreOperations::add_file(qorv_inference::schema::AttachmentStore,
                                         qorv_inference::schema::AttachmentPtr, qorv_core::Json) {
  refuse_operation(_invoker, "data_store.add_file()");
  co_return;
}

}  // namespace qorv_inference::lm_invoker::operations::data_store_operations
