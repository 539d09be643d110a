/*
 * Runs the stored-file operations of the xAI invoker. Each hook obtains a client from the invoker,
 * awaits one call on it, logs the outcome, and returns an attachment built from the answer, except
 * deletion, which returns nothing. Record conversion is strict about the id and tolerant about the
 * descriptive fields.
 */
#include "qorv_inference/lm_invoker/operations/file_operations/xai_file_operations.hpp"

#include <memory>
#include <utility>

#include "qorv_core/py_repr.hpp"
#include "qorv_core/string_enum.hpp"
#include "qorv_inference/lm_invoker/schema/xai.hpp"
#include "qorv_inference/lm_invoker/xai_lm_invoker.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/attachment/uploaded_attachment.hpp"
#include "qorv_inference/schema/model_id.hpp"

namespace qorv_inference::lm_invoker::operations::file_operations {

namespace {
using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::attachment::Attachment;
using qorv_inference::schema::attachment::UploadedAttachment;
namespace xai_wire = ::qorv_inference::lm_invoker::schema::xai;
}  // namespace

// Keeps the invoker under its own type as well, since `_create_client` is not part of
// OperationsInvoker. The invoker must outlive this object.
XAIFileOperations::XAIFileOperations(XAILMInvoker& invoker)
    : FileOperations(invoker, this), xai_(invoker) {}

const MethodSet& XAIFileOperations::_supported_methods() const {
  static const MethodSet methods = {"upload", "retrieve", "list", "delete", "download"};
  return methods;
}

// A record without an id, or with a non-string one, throws here, so no attachment with a missing
// id is handed out.
UploadedAttachmentPtr XAIFileOperations::_create_uploaded_attachment(const Json& file) {
  auto record = std::make_shared<UploadedAttachment>(
      file.at(xai_wire::Key::ID).get<std::string>(),
      std::string(qorv_core::enum_text(qorv_inference::schema::ModelProvider::XAI)));
  Json metadata = Json::object();
  // These three keys are present in every result, with null where the provider sent nothing:
  // {"id": "f1", "filename": "a.pdf", "size": 10} gives a null creation time. Other fields of the
  // record are dropped.
  metadata[xai_wire::Key::FILENAME] = file.value(xai_wire::Key::FILENAME, Json());
  metadata[xai_wire::Key::SIZE] = file.value(xai_wire::Key::SIZE, Json());
  metadata[xai_wire::Key::CREATED_AT] = file.value(xai_wire::Key::CREATED_AT, Json());
  record->metadata = std::move(metadata);
  return record;
}

Task<UploadedAttachmentPtr> XAIFileOperations::_upload(AttachmentPtr file) {
  // Held in a local so that the client stays alive while the coroutine is suspended in the call.
  auto client = xai_._create_client();
  Json record = co_await client->files_upload(file->data, file->filename);
  // Reading the id for the log already throws when it is missing, so such an upload is never
  // logged as done.
  _invoker._logger().info("Uploaded file with ID: " +
                          qorv_core::py_repr(record.at(xai_wire::Key::ID).get<std::string>()) +
                          ".");
  co_return _create_uploaded_attachment(record);
}

Task<std::vector<UploadedAttachmentPtr>> XAIFileOperations::_list() {
  auto client = xai_._create_client();
  Json listing = co_await client->files_list();
  // `at` makes an answer without "data" an error, so it is not mistaken for an empty store. The
  // reference points into `listing`, which must stay alive until the loop ends.
  const Json& records = listing.at("data");
  _invoker._logger().info("Found " + std::to_string(records.size()) + " files.");
  std::vector<UploadedAttachmentPtr> files;
  for (const Json& record : records) files.push_back(_create_uploaded_attachment(record));
  co_return files;
}

Task<UploadedAttachmentPtr> XAIFileOperations::_retrieve(std::string file_id) {
  auto client = xai_._create_client();
  Json record = co_await client->files_get(file_id);
  // Logs the id that was asked for; the returned attachment carries the id found in the record.
  _invoker._logger().info("Retrieved file with ID: " + qorv_core::py_repr(file_id) + ".");
  co_return _create_uploaded_attachment(record);
}

// Makes no request for the stored record, so the new attachment owes nothing to the original's
// name or type.
Task<AttachmentPtr> XAIFileOperations::_download(std::string file_id) {
  auto client = xai_._create_client();
  std::string content = co_await client->files_content(file_id);
  _invoker._logger().info("Downloaded content for file with ID: " + qorv_core::py_repr(file_id) +
                          ".");
  co_return std::make_shared<const Attachment>(Attachment::from_bytes(std::move(content)));
}

Task<void> XAIFileOperations::_delete(UploadedAttachmentPtr file) {
  auto client = xai_._create_client();
  // Copied out of the attachment for both the call and the log line. The call's answer is
  // discarded, so a deletion fails here only through an exception.
  const std::string file_id = file->id;
  (void)co_await client->files_delete(file_id);
  _invoker._logger().info("Deleted file with ID: " + qorv_core::py_repr(file_id) + ".");
}

}  // namespace qorv_inference::lm_invoker::operations::file_operations
