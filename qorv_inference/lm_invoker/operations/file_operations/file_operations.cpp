/*
 * Provides the public file operations on top of overridable hooks. A public method asks is_wrapped
 * for its name: if the answer is no, it awaits the hook directly; otherwise it packs the hook call
 * into a function and awaits it through wrap. The hooks defined here refuse the operation, and a
 * provider class overrides those it supports.
 */
#include "qorv_inference/lm_invoker/operations/file_operations/file_operations.hpp"

namespace qorv_inference::lm_invoker::operations::file_operations {

using qorv_core::Task;

// Each public operation runs its hook wrapped when a provider defines the hook, and the
// base refusal (unwrapped) otherwise.
Task<UploadedAttachmentPtr> FileOperations::upload(AttachmentPtr file) {
  if (!is_wrapped("upload")) co_return co_await _upload(std::move(file));
  // Passes a copy of `file` instead of moving it, so the function can be called again with the
  // same argument. The reference capture holds because this frame lives until wrap has finished.
  const std::function<Task<UploadedAttachmentPtr>()> op = [&] { return _upload(file); };
  co_return co_await wrap("upload", op);
}

Task<std::vector<UploadedAttachmentPtr>> FileOperations::list() {
  if (!is_wrapped("list")) co_return co_await _list();
  const std::function<Task<std::vector<UploadedAttachmentPtr>>()> op = [&] { return _list(); };
  co_return co_await wrap("list", op);
}

Task<void> FileOperations::delete_(UploadedAttachmentPtr file) {
  if (!is_wrapped("delete")) co_return co_await _delete(std::move(file));
  const std::function<Task<void>()> op = [&] { return _delete(file); };
  // The name must match the one given to is_wrapped above; it is "delete", without the underscore
  // of the method.
  co_await wrap("delete", op);
}

Task<UploadedAttachmentPtr> FileOperations::retrieve(std::string file_id) {
  if (!is_wrapped("retrieve")) co_return co_await _retrieve(std::move(file_id));
  const std::function<Task<UploadedAttachmentPtr>()> op = [&] { return _retrieve(file_id); };
  co_return co_await wrap("retrieve", op);
}

Task<AttachmentPtr> FileOperations::download(std::string file_id) {
  if (!is_wrapped("download")) co_return co_await _download(std::move(file_id));
  const std::function<Task<AttachmentPtr>()> op = [&] { return _download(file_id); };
  co_return co_await wrap("download", op);
}

Task<UploadedAttachmentPtr> FileOperations::_upload(AttachmentPtr) {
  refuse_operation(_invoker, "file.upload()");
  // The co_return makes the body a coroutine, so an exception from refuse_operation is delivered
  // through the task.
  co_return nullptr;
}
Task<std::vector<UploadedAttachmentPtr>> FileOperations::_list() {
  refuse_operation(_invoker, "file.list()");
  co_return std::vector<UploadedAttachmentPtr>{};
}
Task<void> FileOperations::_delete(UploadedAttachmentPtr) {
  refuse_operation(_invoker, "file.delete()");
  // Needed although there is no value: without it this would be an ordinary function that returns
  // no Task.
  co_return;
}
Task<UploadedAttachmentPtr> FileOperations::_retrieve(std::string) {
  refuse_operation(_invoker, "file.retrieve()");
  co_return nullptr;
}
Task<AttachmentPtr> FileOperations::_download(std::string) {
  refuse_operation(_invoker, "file.download()");
  co_return nullptr;
}

}  // namespace qorv_inference::lm_invoker::operations::file_operations
