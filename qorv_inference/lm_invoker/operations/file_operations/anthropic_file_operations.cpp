/*
 * Carries out the file hooks of FileOperations against the Anthropic Files API. The public methods
 * of the base call the underscored hooks here; a hook puts its API call in a block, awaits it
 * through host_.with_client, and reads the result from its own coroutine frame afterwards. Records
 * describing stored files pass through one converter, which insists on an id and a MIME type and
 * keeps the remaining fields as metadata, while a download returns plain content as an Attachment.
 */
#include "qorv_inference/lm_invoker/operations/file_operations/anthropic_file_operations.hpp"

#include "qorv_clients/anthropic/client.hpp"
#include "qorv_clients/anthropic/files.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/lm_invoker/anthropic_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/schema/anthropic.hpp"
#include "qorv_inference/schema/model_id.hpp"

namespace qorv_inference::lm_invoker::operations::file_operations {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::attachment::Attachment;
using qorv_inference::schema::attachment::UploadedAttachment;

namespace anthropic_file_operations {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::attachment::Attachment;
using qorv_inference::schema::attachment::UploadedAttachment;
using Key = qorv_inference::lm_invoker::schema::anthropic::Key;

// The same two fields that _create_uploaded_attachment reads with required_text. A field added
// here must also be copied into the record there, or it would vanish from the result.
const std::set<std::string, std::less<>> FILE_KEYS = {std::string(Key::ID),
                                                      std::string(Key::MIME_TYPE)};

namespace {

// Throws ValueError when the record is not an object, the key is missing or its value is not a
// string. An empty string is accepted.
std::string required_text(const Json& file, std::string_view key) {
  if (file.is_object()) {
    auto it = file.find(key);
    if (it != file.end() && it->is_string()) return it->get<std::string>();
  }
  throw qorv_core::ValueError("The Anthropic file record has no text " +
                              qorv_core::py_repr(std::string(key)) + ".");
}

}  // namespace

}  // namespace anthropic_file_operations

namespace afo = anthropic_file_operations;

// `this` goes to the base before the members of this class are initialised, so the base
// constructor must not call back into them.
AnthropicFileOperations::AnthropicFileOperations(OperationsInvoker& invoker,
                                                 AnthropicOperationsHost& host)
    : FileOperations(invoker, this), host_(host) {}

AnthropicFileOperations::AnthropicFileOperations(AnthropicLMInvoker& invoker)
    : AnthropicFileOperations(invoker, make_anthropic_operations_host(invoker)) {}

// Relies on owned_host_ being declared before host_: the pointer is moved in first, then the
// reference is bound to what it owns. `host` must not be null.
AnthropicFileOperations::AnthropicFileOperations(OperationsInvoker& invoker,
                                                 std::unique_ptr<AnthropicOperationsHost> host)
    : FileOperations(invoker, this), owned_host_(std::move(host)), host_(*owned_host_) {}

// These are the names that FileOperations passes to is_wrapped and wrap, so deletion is listed as
// "delete" although the public method is delete_.
const MethodSet& AnthropicFileOperations::_supported_methods() const {
  static const MethodSet methods = {"upload", "list", "retrieve", "download", "delete"};
  return methods;
}

UploadedAttachmentPtr AnthropicFileOperations::_create_uploaded_attachment(const Json& file) {
  Json metadata = Json::object();
  if (file.is_object()) {
    for (const auto& [key, value] : file.items()) {
      // For a record with ID, MIME_TYPE and a size_bytes field, only size_bytes ends up in the
      // metadata.
      if (!afo::FILE_KEYS.count(key)) metadata[key] = value;
    }
  }
  auto record = std::make_shared<UploadedAttachment>(
      afo::required_text(file, afo::Key::ID),
      std::string(qorv_core::enum_text(qorv_inference::schema::ModelProvider::ANTHROPIC)));
  record->mime_type = afo::required_text(file, afo::Key::MIME_TYPE);
  record->metadata = std::move(metadata);
  return record;
}

Task<UploadedAttachmentPtr> AnthropicFileOperations::_upload(AttachmentPtr file) {
  Json record;
  AnthropicClientBlock block = [&](qorv_clients::anthropic::Client& client) -> Task<void> {
    // The content type is set even when mime_type is empty, since the optional is built from the
    // string as it stands. Name and data are copied out of the shared attachment, which is left
    // unchanged.
    qorv_clients::anthropic::FileUpload upload{
        .filename = file->filename,
        .data = file->data,
        .content_type = std::optional<std::string>(file->mime_type)};
    record = co_await qorv_clients::anthropic::files_upload(client, std::move(upload));
  };
  co_await host_.with_client(std::move(block));
  // Converted after the block, so a ValueError for an incomplete record is raised outside
  // with_client.
  UploadedAttachmentPtr uploaded = _create_uploaded_attachment(record);
  _invoker._logger().info("Uploaded file with ID: " + qorv_core::py_repr(uploaded->id) + ".");
  co_return uploaded;
}

Task<std::vector<UploadedAttachmentPtr>> AnthropicFileOperations::_list() {
  std::vector<UploadedAttachmentPtr> files;
  AnthropicClientBlock block = [&](qorv_clients::anthropic::Client& client) -> Task<void> {
    const std::vector<Json> records = co_await qorv_clients::anthropic::files_list(client);
    // Here the conversion runs inside the block, so its ValueError passes through with_client. One
    // incomplete record fails the whole listing, and no partial list is returned.
    for (const Json& record : records) files.push_back(_create_uploaded_attachment(record));
  };
  co_await host_.with_client(std::move(block));
  _invoker._logger().info("Found " + std::to_string(files.size()) + " files.");
  co_return files;
}

Task<UploadedAttachmentPtr> AnthropicFileOperations::_retrieve(std::string file_id) {
  Json record;
  AnthropicClientBlock block = [&](qorv_clients::anthropic::Client& client) -> Task<void> {
    record = co_await qorv_clients::anthropic::files_retrieve_metadata(client, file_id);
  };
  co_await host_.with_client(std::move(block));
  _invoker._logger().info("Retrieved file with ID: " + qorv_core::py_repr(file_id) + ".");
  co_return _create_uploaded_attachment(record);
}

Task<AttachmentPtr> AnthropicFileOperations::_download(std::string file_id) {
  std::string content;
  AnthropicClientBlock block = [&](qorv_clients::anthropic::Client& client) -> Task<void> {
    content = co_await qorv_clients::anthropic::files_download(client, file_id);
  };
  co_await host_.with_client(std::move(block));
  _invoker._logger().info("Downloaded content for file with ID: " + qorv_core::py_repr(file_id) +
                          ".");
  // The API call yields bytes only, so the attachment is built from them alone; `content` is moved
  // because nothing reads it afterwards.
  co_return std::make_shared<const Attachment>(Attachment::from_bytes(std::move(content)));
}

Task<void> AnthropicFileOperations::_delete(UploadedAttachmentPtr file) {
  // Only the id is used from the record, and `file` must not be null. The local copy serves both
  // the call and the log line.
  const std::string file_id = file->id;
  AnthropicClientBlock block = [&](qorv_clients::anthropic::Client& client) -> Task<void> {
    (void)co_await qorv_clients::anthropic::files_delete(client, file_id);
  };
  co_await host_.with_client(std::move(block));
  _invoker._logger().info("Deleted file with ID: " + qorv_core::py_repr(file_id) + ".");
}

}  // namespace qorv_inference::lm_invoker::operations::file_operations
