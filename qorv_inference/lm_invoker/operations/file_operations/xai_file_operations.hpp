// XAIFileOperations: `invoker.file` of the xAI invoker, over the xAI file store. Stored
// files come back as UploadedAttachment records of provider "xai" (metadata "filename",
// "size", "created_at"), which a message carries as a reference to the stored file. Every
// failure reaches the caller as FileOperationError.
//
//   auto file = std::make_shared<const qorv_inference::schema::attachment::Attachment>(
//       qorv_inference::schema::attachment::Attachment::from_bytes("%PDF-1.4 ..."));
//   auto stored = co_await invoker.file().upload(file);
//   auto all = co_await invoker.file().list();
//   co_await invoker.file().delete_(stored);
#pragma once

#include <string>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/lm_invoker/operations/file_operations/file_operations.hpp"

namespace qorv_inference::lm_invoker {
class XAILMInvoker;
}

namespace qorv_inference::lm_invoker::operations::file_operations {

// Handles file operations for the XAILMInvoker class.
class XAIFileOperations : public FileOperations {
 public:
  explicit XAIFileOperations(XAILMInvoker& invoker);

  // The bytes under the attachment's file name; the MIME type is not sent.
  qorv_core::Task<UploadedAttachmentPtr> _upload(AttachmentPtr file) override;
  // Every stored file, following the listing's pages to the end.
  qorv_core::Task<std::vector<UploadedAttachmentPtr>> _list() override;
  qorv_core::Task<UploadedAttachmentPtr> _retrieve(std::string file_id) override;
  // The content, with the MIME type detected from the bytes and a generated file name.
  qorv_core::Task<AttachmentPtr> _download(std::string file_id) override;
  qorv_core::Task<void> _delete(UploadedAttachmentPtr file) override;

  static UploadedAttachmentPtr _create_uploaded_attachment(const qorv_core::Json& file);

  const MethodSet& _supported_methods() const override;
  std::string class_name() const override { return "XAIFileOperations"; }

 private:
  XAILMInvoker& xai_;
};

}  // namespace qorv_inference::lm_invoker::operations::file_operations
