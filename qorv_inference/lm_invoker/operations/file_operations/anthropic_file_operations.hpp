// AnthropicFileOperations: `invoker.file` of the Anthropic invoker, over the Files API.
// Stored files come back as UploadedAttachment records of provider "anthropic", which a
// message can carry as a file reference instead of the bytes. Every failure reaches the
// caller as FileOperationError.
//
//   namespace file_operations = qorv_inference::lm_invoker::operations::file_operations;
//   using qorv_inference::schema::attachment::Attachment;
//   auto file = std::make_shared<const Attachment>(Attachment::from_path("report.pdf"));
//   file_operations::UploadedAttachmentPtr stored = co_await invoker.file().upload(file);
//   std::vector<file_operations::UploadedAttachmentPtr> all = co_await invoker.file().list();
//   qorv_inference::schema::AttachmentPtr content = co_await invoker.file().download(stored->id);
//   co_await invoker.file().delete_(stored);
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qorv_inference/lm_invoker/operations/anthropic_operations_host.hpp"
#include "qorv_inference/lm_invoker/operations/file_operations/file_operations.hpp"

namespace qorv_inference::lm_invoker::operations::file_operations {

namespace anthropic_file_operations {

// The record fields that become fields of the UploadedAttachment rather than metadata.
extern const std::set<std::string, std::less<>> FILE_KEYS;

}  // namespace anthropic_file_operations

// Handles file operations for the AnthropicLMInvoker class.
class AnthropicFileOperations : public FileOperations {
 public:
  // The namespace of `invoker`, which owns it.
  explicit AnthropicFileOperations(AnthropicLMInvoker& invoker);
  // `invoker` is the Anthropic invoker's common contract, `host` its Anthropic services;
  // both outlive the namespace.
  AnthropicFileOperations(OperationsInvoker& invoker, AnthropicOperationsHost& host);

  // Sent under the attachment's file name and MIME type, as they are.
  qorv_core::Task<UploadedAttachmentPtr> _upload(AttachmentPtr file) override;
  // Every stored file, over as many pages as the provider has.
  qorv_core::Task<std::vector<UploadedAttachmentPtr>> _list() override;
  qorv_core::Task<UploadedAttachmentPtr> _retrieve(std::string file_id) override;
  // The content, with the file name and MIME type detected from the bytes.
  qorv_core::Task<AttachmentPtr> _download(std::string file_id) override;
  qorv_core::Task<void> _delete(UploadedAttachmentPtr file) override;

  // Creates an UploadedAttachment from an Anthropic file: its id and MIME type, and every
  // other field as metadata. ValueError when the record lacks either.
  static UploadedAttachmentPtr _create_uploaded_attachment(const qorv_core::Json& file);

  const MethodSet& _supported_methods() const override;
  std::string class_name() const override { return "AnthropicFileOperations"; }

 private:
  AnthropicFileOperations(OperationsInvoker& invoker,
                          std::unique_ptr<AnthropicOperationsHost> host);

  std::unique_ptr<AnthropicOperationsHost> owned_host_{};
  AnthropicOperationsHost& host_;
};

}  // namespace qorv_inference::lm_invoker::operations::file_operations
