// GoogleFileOperations: `invoker.file` of the Google invoker, over the Gemini API's Files
// service (not offered with Vertex AI, where every operation is refused before any call).
// Stored files are UploadedAttachment records of provider "google" whose id is the file's
// resource name and whose url its URI. An upload returns once the service has processed the
// file.
//
//   namespace file_operations = qorv_inference::lm_invoker::operations::file_operations;
//   using qorv_inference::schema::attachment::Attachment;
//   auto file = std::make_shared<const Attachment>(Attachment::from_path("talk.mp4"));
//   file_operations::UploadedAttachmentPtr stored = co_await invoker.file().upload(file);
//   co_await invoker.file().delete_(stored);
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_inference/lm_invoker/operations/file_operations/file_operations.hpp"

namespace qorv_inference::lm_invoker {
class GoogleLMInvoker;
}  // namespace qorv_inference::lm_invoker

namespace qorv_inference::lm_invoker::operations::file_operations {

// Handles file operations for the GoogleLMInvoker class.
class GoogleFileOperations : public FileOperations {
 public:
  explicit GoogleFileOperations(GoogleLMInvoker& invoker);

  // Sent with the attachment's MIME type only (its file name is not sent); waits while the
  // file is processed. A file that ends FAILED raises FileOperationError with the service's
  // words (or "Unknown error").
  qorv_core::Task<UploadedAttachmentPtr> _upload(AttachmentPtr file) override;
  // The files of the listing's first page.
  qorv_core::Task<std::vector<UploadedAttachmentPtr>> _list() override;
  qorv_core::Task<UploadedAttachmentPtr> _retrieve(std::string file_id) override;
  qorv_core::Task<void> _delete(UploadedAttachmentPtr file) override;

  // Every record field (snake_case) but name and uri as metadata.
  static UploadedAttachmentPtr _create_uploaded_attachment(const qorv_core::Json& file);

  // Empty with Vertex AI.
  const MethodSet& _supported_methods() const override;
  std::string class_name() const override { return "GoogleFileOperations"; }

  // The pause between two looks at a file being processed, and the most looks one wait
  // makes, so a file stuck in processing cannot hold the caller when the retry
  // configuration has no time-out.
  std::chrono::milliseconds status_check_interval{1000};
  std::size_t max_status_checks = 3600;

 private:
  void _validate_auth() const;

  GoogleLMInvoker& google_;
};

}  // namespace qorv_inference::lm_invoker::operations::file_operations
