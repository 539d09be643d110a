// FileOperations: `invoker.file`, the files held in a provider's file store. The base refuses
// every operation; a provider subclass overrides the hooks (`_upload`, ...) it offers, and
// every hook it defines reaches callers only as FileOperationError (or a cancellation).
//
//   namespace lm_invoker = qorv_inference::lm_invoker;
//   namespace operations = lm_invoker::operations;
//   namespace file_operations = operations::file_operations;
//   class MyFiles : public file_operations::FileOperations {
//    public:
//     explicit MyFiles(operations::OperationsInvoker& inv) : FileOperations(inv, this) {}
//     qorv_core::Task<file_operations::UploadedAttachmentPtr> _upload(
//         qorv_inference::schema::AttachmentPtr file) override;  // public override
//   };
//   auto uploaded = co_await files.upload(file);
//   auto none = file_operations::FileOperations::bare(inv);    // refuses every operation
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qorv_inference/lm_invoker/operations/utils.hpp"
#include "qorv_inference/schema/attachment/uploaded_attachment.hpp"

namespace qorv_inference::lm_invoker::operations::file_operations {

using qorv_inference::schema::AttachmentPtr;
using UploadedAttachmentPtr =
    std::shared_ptr<const qorv_inference::schema::attachment::UploadedAttachment>;

class FileOperations : public SupportedMethodsMixin {
 public:
  // The bare namespace of an invoker whose provider has no file store. Subclasses have no
  // constructor without `this`, so none can lose the wrapping of its hooks by accident.
  static std::unique_ptr<FileOperations> bare(OperationsInvoker& invoker) {
    return std::unique_ptr<FileOperations>(new FileOperations(invoker));
  }

  qorv_core::Task<UploadedAttachmentPtr> upload(AttachmentPtr file);
  qorv_core::Task<std::vector<UploadedAttachmentPtr>> list();
  // "delete" in the provider's vocabulary and in messages.
  qorv_core::Task<void> delete_(UploadedAttachmentPtr file);
  qorv_core::Task<UploadedAttachmentPtr> retrieve(std::string file_id);
  qorv_core::Task<AttachmentPtr> download(std::string file_id);

  std::string class_name() const override { return "FileOperations"; }

  // Provider hooks; overrides must be public so the wrapping can see them.
  virtual qorv_core::Task<UploadedAttachmentPtr> _upload(AttachmentPtr file);
  virtual qorv_core::Task<std::vector<UploadedAttachmentPtr>> _list();
  virtual qorv_core::Task<void> _delete(UploadedAttachmentPtr file);
  virtual qorv_core::Task<UploadedAttachmentPtr> _retrieve(std::string file_id);
  virtual qorv_core::Task<AttachmentPtr> _download(std::string file_id);

 protected:
  // Provider subclasses: wraps every hook `Self` defines.
  template <typename Self>
  FileOperations(OperationsInvoker& invoker, const Self* self) : _invoker(invoker) {
    _apply_operation_wrapping(self);
  }
  // A subclass of a provider subclass calls this in its constructor for the hooks it adds.
  template <typename Self>
  void _apply_operation_wrapping(const Self*) {
    using detail::defined_below;
    if (defined_below<FileOperations>(&Self::_upload)) wrapped_.insert("upload");
    if (defined_below<FileOperations>(&Self::_list)) wrapped_.insert("list");
    if (defined_below<FileOperations>(&Self::_delete)) wrapped_.insert("delete");
    if (defined_below<FileOperations>(&Self::_retrieve)) wrapped_.insert("retrieve");
    if (defined_below<FileOperations>(&Self::_download)) wrapped_.insert("download");
  }
  // For a further public operation of a subclass: its failures as FileOperationError.
  template <typename R>
  qorv_core::Task<R> wrap(std::string name,
                          const std::function<qorv_core::Task<R>()>& operation) const {
    return _wrap_operation<qorv_inference::exceptions::FileOperationError, R>(*this, "file." + name,
                                                                              operation);
  }
  bool is_wrapped(std::string_view name) const { return wrapped_.find(name) != wrapped_.end(); }

  OperationsInvoker& _invoker;

 private:
  explicit FileOperations(OperationsInvoker& invoker) : _invoker(invoker) {}

  MethodSet wrapped_;
};

}  // namespace qorv_inference::lm_invoker::operations::file_operations
