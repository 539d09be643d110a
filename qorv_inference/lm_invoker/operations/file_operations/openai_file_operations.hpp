// OpenAIFileOperations: `invoker.file` of the OpenAI Responses invoker, over the Files API.
// Stored files come back as UploadedAttachment records of provider "openai", which a message
// can carry as a file reference. Every failure reaches the caller as FileOperationError.
//
//   #include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
//   namespace qs = qorv_inference::schema;
//   qorv_inference::lm_invoker::OpenAILMInvoker& invoker = openai_invoker;
//   using qorv_inference::lm_invoker::operations::file_operations::UploadedAttachmentPtr;
//   auto file = std::make_shared<const qs::attachment::Attachment>(
//       qs::attachment::Attachment::from_path("report.pdf"));
//   UploadedAttachmentPtr stored = co_await invoker.file().upload(file);
//   std::vector<UploadedAttachmentPtr> all = co_await invoker.file().list();
//   qs::AttachmentPtr content = co_await invoker.file().download(stored->id);
//   co_await invoker.file().delete_(stored);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qorv_inference/lm_invoker/operations/file_operations/file_operations.hpp"
#include "qorv_inference/lm_invoker/operations/openai_operations_host.hpp"

namespace qorv_inference::lm_invoker::operations::file_operations {

class OpenAIFileOperations : public FileOperations {
 public:
  // The namespace of `invoker`, which owns it.
  explicit OpenAIFileOperations(OpenAILMInvoker& invoker);
  // `invoker` is the OpenAI invoker's common contract, `host` its OpenAI services; both
  // outlive the namespace.
  OpenAIFileOperations(OperationsInvoker& invoker, OpenAIOperationsHost& host);

  // Uploaded with purpose "user_data", under the attachment's file name and MIME type.
  qorv_core::Task<UploadedAttachmentPtr> _upload(AttachmentPtr file) override;
  // Every stored file, over as many pages as the provider has.
  qorv_core::Task<std::vector<UploadedAttachmentPtr>> _list() override;
  // A provider answer with "deleted": false is a failure, not a silent success.
  qorv_core::Task<void> _delete(UploadedAttachmentPtr file) override;
  qorv_core::Task<UploadedAttachmentPtr> _retrieve(std::string file_id) override;
  // The content, with the file name and MIME type detected from the bytes.
  qorv_core::Task<AttachmentPtr> _download(std::string file_id) override;

  // The record of one provider file: its id, and every other field as metadata.
  static UploadedAttachmentPtr _create_uploaded_attachment(const qorv_core::Json& file);

  const MethodSet& _supported_methods() const override;
  std::string class_name() const override { return "OpenAIFileOperations"; }

 private:
  OpenAIFileOperations(OperationsInvoker& invoker, std::unique_ptr<OpenAIOperationsHost> host);

  std::unique_ptr<OpenAIOperationsHost> owned_host_{};
  OpenAIOperationsHost& host_;
};

}  // namespace qorv_inference::lm_invoker::operations::file_operations
