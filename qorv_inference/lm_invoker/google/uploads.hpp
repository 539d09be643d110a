// The automatic upload of a Google invoker: when the messages measure the inline limit or
// more, every attachment with bytes goes to the files API first and the request carries
// references. Uploads are kept per attachment while an invocation runs, so its retries and
// tool-loop steps send the stored file again instead of uploading it twice.
//
//   namespace google = qorv_inference::lm_invoker::google;
//   google::UploadItems items = google::upload_items(messages, config, 100.0, logger);
//   std::vector<qorv_inference::schema::Message> sent =
//       co_await google::auto_upload(std::move(messages), std::move(items), config, uploads, files);
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "qorv_core/logging.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/config.hpp"
#include "qorv_inference/schema/message.hpp"

namespace qorv_inference::lm_invoker::operations::file_operations {
class FileOperations;
}  // namespace qorv_inference::lm_invoker::operations::file_operations

namespace qorv_inference::lm_invoker::google {

// (message index, content index) of the attachments to upload.
using UploadItems = std::vector<std::pair<std::size_t, std::size_t>>;

// One upload of the running invocations, by the attachment it stores.
struct UploadedFile {
  std::weak_ptr<const ::qorv_inference::schema::attachment::Attachment> source;
  ::qorv_inference::schema::AttachmentPtr uploaded;
};
using UploadedFiles =
    std::map<const ::qorv_inference::schema::attachment::Attachment*, UploadedFile>;

// Every attachment with bytes when the upload is enabled and the messages' serialization
// measures `limit_mb` megabytes or more (logged at info level); none otherwise.
UploadItems upload_items(const std::vector<::qorv_inference::schema::Message>& messages,
                         const ::qorv_inference::schema::AutoUploadConfig& auto_upload,
                         double limit_mb, const qorv_core::Logger& logger);

// Stores the items through `files`, at most `max_concurrency` at once, reusing what `uploads`
// already holds for the same attachment; new lists, the caller's messages stay as they were.
qorv_core::Task<std::vector<::qorv_inference::schema::Message>> auto_upload(
    std::vector<::qorv_inference::schema::Message> messages, UploadItems items,
    const ::qorv_inference::schema::AutoUploadConfig& auto_upload, UploadedFiles& uploads,
    operations::file_operations::FileOperations& files);

}  // namespace qorv_inference::lm_invoker::google
