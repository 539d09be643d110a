/*
 * Runs the stored-file operations of the OpenAI invoker through a host that supplies the client.
 * Each hook wraps its Files call in a coroutine block, hands it to `with_client`, and lets the
 * block write the answer into a local variable of the hook. Logging and conversion happen only
 * after the host has finished, so an exception from the block or the host skips both. Deletion
 * also inspects the answer before it reports success.
 */
#include "qorv_inference/lm_invoker/operations/file_operations/openai_file_operations.hpp"

#include "qorv_clients/openai/files.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/schema/openai.hpp"
#include "qorv_inference/schema/model_id.hpp"

namespace qorv_inference::lm_invoker::operations::file_operations {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::attachment::Attachment;
using qorv_inference::schema::attachment::UploadedAttachment;
namespace vocab = qorv_inference::lm_invoker::schema::openai;
using vocab::InputType;

namespace {

// The provider's answer to a delete: {"id", "object", "deleted"}.
constexpr const char* DELETED = "deleted";

std::string quoted_id(const std::string& id) {
  return qorv_core::py_repr(id);
}

// The part's content type; an attachment without one is sent as plain bytes.
std::optional<std::string> content_type_of(
    const qorv_inference::schema::attachment::Attachment& file) {
  if (file.mime_type.empty()) return std::nullopt;
  return file.mime_type;
}

}  // namespace

// Borrows the host: `owned_host_` stays null and `host_` refers to the caller's object.
OpenAIFileOperations::OpenAIFileOperations(OperationsInvoker& invoker, OpenAIOperationsHost& host)
    : FileOperations(invoker, this), host_(host) {}

// Builds a host for the invoker and delegates to the private constructor, which takes ownership of
// it.
OpenAIFileOperations::OpenAIFileOperations(OpenAILMInvoker& invoker)
    : OpenAIFileOperations(invoker, make_openai_operations_host(invoker)) {}

// Relies on `owned_host_` being declared before `host_`: members are initialised in declaration
// order, so the pointer is filled before it is dereferenced. Swapping the two declarations would
// bind the reference through an unset pointer.
OpenAIFileOperations::OpenAIFileOperations(OperationsInvoker& invoker,
                                           std::unique_ptr<OpenAIOperationsHost> host)
    : FileOperations(invoker, this), owned_host_(std::move(host)), host_(*owned_host_) {}

const MethodSet& OpenAIFileOperations::_supported_methods() const {
  static const MethodSet methods = {"upload", "list", "retrieve", "download", "delete"};
  return methods;
}

// Splits a record into id and metadata, keeping the provider's key spelling. For example {"id":
// "file-1", "bytes": 120, "filename": "a.pdf"} gives id "file-1" and metadata with "bytes" and
// "filename". Anything that is not an object gives an empty id and empty metadata.
UploadedAttachmentPtr OpenAIFileOperations::_create_uploaded_attachment(const Json& file) {
  Json metadata = Json::object();
  std::string id;
  if (file.is_object()) {
    for (const auto& [key, value] : file.items()) {
      if (key == vocab::Key::ID) {
        // A non-string id leaves `id` empty; the `continue` below keeps it out of the metadata in
        // either case.
        if (value.is_string()) id = value.get<std::string>();
        continue;
      }
      metadata[key] = value;
    }
  }
  auto record = std::make_shared<UploadedAttachment>(
      id, std::string(qorv_core::enum_text(qorv_inference::schema::ModelProvider::OPENAI)));
  record->metadata = std::move(metadata);
  return record;
}

Task<UploadedAttachmentPtr> OpenAIFileOperations::_upload(AttachmentPtr file) {
  Json record;
  // The block captures this coroutine's locals by reference, which is valid because `with_client`
  // is awaited before they go out of scope. The same pattern serves the other hooks.
  OpenAIClientBlock block = [&](qorv_clients::openai::Client& client) -> Task<void> {
    // Built inside the block because the call consumes it: each run of the block starts from a
    // complete upload, and the shared attachment is left untouched.
    qorv_clients::openai::FileUpload upload{.filename = file->filename,
                                            .data = file->data,
                                            .content_type = content_type_of(*file),
                                            .purpose = std::string(InputType::USER_DATA)};
    record = co_await qorv_clients::openai::files_create(client, std::move(upload));
  };
  co_await host_.with_client(std::move(block));
  UploadedAttachmentPtr uploaded = _create_uploaded_attachment(record);
  // The id is taken from the converted record, so the log names exactly what the caller receives.
  _invoker._logger().info("Uploaded file with ID: " + quoted_id(uploaded->id) + ".");
  co_return uploaded;
}

// Collects the raw records first and converts them outside the block, one attachment per record in
// the provider's order.
Task<std::vector<UploadedAttachmentPtr>> OpenAIFileOperations::_list() {
  std::vector<Json> records;
  OpenAIClientBlock block = [&](qorv_clients::openai::Client& client) -> Task<void> {
    records = co_await qorv_clients::openai::files_list(client);
  };
  co_await host_.with_client(std::move(block));
  _invoker._logger().info("Found " + std::to_string(records.size()) + " files.");
  std::vector<UploadedAttachmentPtr> files;
  files.reserve(records.size());
  for (const Json& record : records) files.push_back(_create_uploaded_attachment(record));
  co_return files;
}

Task<UploadedAttachmentPtr> OpenAIFileOperations::_retrieve(std::string file_id) {
  Json record;
  OpenAIClientBlock block = [&](qorv_clients::openai::Client& client) -> Task<void> {
    // `file_id` is passed without being moved, since the log line below still needs it.
    record = co_await qorv_clients::openai::files_retrieve(client, file_id);
  };
  co_await host_.with_client(std::move(block));
  _invoker._logger().info("Retrieved file with ID: " + quoted_id(file_id) + ".");
  co_return _create_uploaded_attachment(record);
}

// Only the bytes are fetched, not the stored record, so the attachment is built from the content
// alone. The content is moved into it to spare a copy of what may be a large file.
Task<AttachmentPtr> OpenAIFileOperations::_download(std::string file_id) {
  std::string content;
  OpenAIClientBlock block = [&](qorv_clients::openai::Client& client) -> Task<void> {
    content = co_await qorv_clients::openai::files_content(client, file_id);
  };
  co_await host_.with_client(std::move(block));
  _invoker._logger().info("Downloaded content for file with ID: " + quoted_id(file_id) + ".");
  co_return std::make_shared<const Attachment>(Attachment::from_bytes(std::move(content)));
}

Task<void> OpenAIFileOperations::_delete(UploadedAttachmentPtr file) {
  const std::string file_id = file->id;
  // Starts as JSON null, which is not an object, so an answer that was never filled in counts as a
  // failed deletion.
  Json answer;
  OpenAIClientBlock block = [&](qorv_clients::openai::Client& client) -> Task<void> {
    answer = co_await qorv_clients::openai::files_delete(client, file_id);
  };
  co_await host_.with_client(std::move(block));
  // The provider says whether it removed the file; a refusal must not read as success.
  if (!answer.is_object() || answer.value(DELETED, Json()) != Json(true)) {
    // Only a boolean true passes: {"deleted": true} is accepted, while {"deleted": false},
    // {"deleted": "true"} and an answer without the key all end here. The answer's text goes into
    // the message to show which case it was.
    throw qorv_core::RuntimeError("The provider did not delete file " + quoted_id(file_id) + ": " +
                                  qorv_core::py_str(answer));
  }
  _invoker._logger().info("Deleted file with ID: " + quoted_id(file_id) + ".");
}

}  // namespace qorv_inference::lm_invoker::operations::file_operations
