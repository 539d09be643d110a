/*
 * Runs the stored-file operations of the Google invoker against the Gemini Files calls of the
 * client library. Each hook first refuses Vertex AI authentication, then awaits its client call
 * and logs the outcome; records that go back to the caller pass through one shared, lenient
 * converter. Upload has a second stage: after the bytes are sent, it polls the record under the
 * retry helper until the state is final, and only then chooses between an error and a result. The
 * pause and the number of looks come from public fields of the object.
 */
#include "qorv_inference/lm_invoker/operations/file_operations/google_file_operations.hpp"

#include <utility>

#include "qorv_clients/google_genai/files.hpp"
#include "qorv_clients/poller.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/lm_invoker/google_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/schema/google.hpp"
#include "qorv_inference/schema/model_id.hpp"

namespace qorv_inference::lm_invoker::operations::file_operations {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::attachment::UploadedAttachment;
using Key = qorv_inference::lm_invoker::schema::google::Key;

namespace {

// Puts an underscore before every ASCII capital and lowers it: "sizeBytes" becomes "size_bytes".
// Runs of capitals are split letter by letter, so "fileURL" would become "file_u_r_l".
std::string snake_case(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// Lenient read: a record that is not an object, a missing key and a non-string value all give an
// empty string, so callers cannot tell these cases apart.
std::string text_of(const Json& record, std::string_view key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "FAILED" counts as processed too, so that waiting ends on a failure; the caller must look at the
// state afterwards. A record without a state counts as still in progress.
bool processed(const Json& record) {
  const std::string state = text_of(record, "state");
  return state == "ACTIVE" || state == "FAILED";
}

}  // namespace

// Passing `this` gives the base the static type from which it finds the overridden hooks;
// `_download` is not among them and stays unwrapped. The invoker is also kept under its own type,
// because `is_vertex` and `_client` are not part of OperationsInvoker. It must outlive this
// object.
GoogleFileOperations::GoogleFileOperations(GoogleLMInvoker& invoker)
    : FileOperations(invoker, this), google_(invoker) {}

// The authentication mode is asked on each call, not stored. Both sets are static so that the
// returned reference stays valid.
const MethodSet& GoogleFileOperations::_supported_methods() const {
  static const MethodSet methods = {"upload", "list", "retrieve", "delete"};
  static const MethodSet none = {};
  return google_.is_vertex() ? none : methods;
}

// Hooks call this before they touch the client, so that a refusal costs no request.
void GoogleFileOperations::_validate_auth() const {
  if (google_.is_vertex()) {
    throw qorv_inference::exceptions::FileOperationError(
        qorv_inference::exceptions::InvokerErrorArgs{
            .message = "File operations are not supported with Google Vertex AI authentication.",
            .class_name = class_name()});
  }
}

// Never rejects a record: absent fields become empty strings. For example {"name": "files/a",
// "uri": "u", "sizeBytes": "5"} gives id "files/a", url "u" and metadata {"size_bytes": "5"}.
UploadedAttachmentPtr GoogleFileOperations::_create_uploaded_attachment(const Json& file) {
  auto record = std::make_shared<UploadedAttachment>(
      text_of(file, Key::NAME),
      std::string(qorv_core::enum_text(qorv_inference::schema::ModelProvider::GOOGLE)));
  record->url = text_of(file, Key::URI);
  // A file-data part names the file's type beside its URI; Vertex AI requires it.
  record->mime_type = text_of(file, "mimeType");
  Json metadata = Json::object();
  if (file.is_object()) {
    for (const auto& [key, value] : file.items()) {
      std::string name = snake_case(key);
      // The comparison uses the converted name. The MIME type is not excluded, so it appears both
      // in its own field and in the metadata.
      if (name != Key::NAME && name != Key::URI) metadata[name] = value;
    }
  }
  record->metadata = std::move(metadata);
  return record;
}

Task<UploadedAttachmentPtr> GoogleFileOperations::_upload(AttachmentPtr file) {
  _validate_auth();
  qorv_clients::google_genai::Client& client = google_._client();
  qorv_clients::google_genai::UploadFileConfig config{.mime_type = file->mime_type};
  // A copy, because the attachment is shared and const while the client call takes the bytes by
  // move.
  std::string bytes = file->data;
  Json first = co_await qorv_clients::google_genai::files_upload(client, std::move(bytes), config);
  // The limits are copied before the wait begins, so changing the public fields meanwhile does not
  // affect an upload already waiting.
  const std::chrono::milliseconds interval = status_check_interval;
  const std::size_t max_checks = max_status_checks;
  // Each attempt starts again from the record the upload returned.
  auto wait = [&client, interval, max_checks](Json start) -> Task<Json> {
    Json current = std::move(start);
    // A record that is already final when the upload returns needs no status call.
    if (processed(current)) co_return current;
    qorv_clients::PollOptions options;
    options.interval = interval;
    options.max_checks = max_checks;
    // The state was learned a moment ago, so the first look comes after a pause. With the
    // defaults, 3600 looks at 1000 ms apart bound one attempt to about an hour of pauses.
    options.pause_first = true;
    // Captures `current` by reference: each look replaces the record, and the last one is what the
    // attempt returns. This holds because `poll_until` is awaited while the frame owning `current`
    // is alive.
    std::function<Task<bool>()> check = [&]() -> Task<bool> {
      std::string name = text_of(current, Key::NAME);
      current = co_await qorv_clients::google_genai::files_get(client, std::move(name));
      co_return processed(current);
    };
    co_await qorv_clients::poll_until(check, options);
    co_return current;
  };
  // Only the wait is retried. The upload stays outside, so a failed status call does not send the
  // bytes again.
  Json record = co_await qorv_core::retry(wait, std::move(first), _invoker.retry_config());
  const std::string name = text_of(record, Key::NAME);
  // Checked after the retry, so a file the service has rejected is reported at once and not waited
  // for again.
  if (text_of(record, "state") == "FAILED") {
    std::string reason = "Unknown error";
    if (record.contains("error") && record["error"].is_object()) {
      reason = text_of(record["error"], "message");
    }
    throw qorv_inference::exceptions::FileOperationError(
        qorv_inference::exceptions::InvokerErrorArgs{
            .message = "Failed to upload file with ID: " + qorv_core::py_repr(name) + ": " + reason,
            .class_name = class_name()});
  }
  _invoker._logger().info("Uploaded file with ID: " + qorv_core::py_repr(name) + ".");
  co_return _create_uploaded_attachment(record);
}

// An answer without a "files" array yields an empty list, not an error.
Task<std::vector<UploadedAttachmentPtr>> GoogleFileOperations::_list() {
  _validate_auth();
  Json page = co_await qorv_clients::google_genai::files_list(google_._client());
  std::vector<UploadedAttachmentPtr> files;
  if (page.is_object() && page.contains("files") && page["files"].is_array()) {
    for (const Json& record : page["files"]) files.push_back(_create_uploaded_attachment(record));
  }
  _invoker._logger().info("Found " + std::to_string(files.size()) + " files.");
  co_return files;
}

// Returns the record as it stands, without waiting for processing; the state can be read from the
// metadata under "state".
Task<UploadedAttachmentPtr> GoogleFileOperations::_retrieve(std::string file_id) {
  _validate_auth();
  std::string name = file_id;
  Json record = co_await qorv_clients::google_genai::files_get(google_._client(), std::move(name));
  _invoker._logger().info("Retrieved file with ID: " + qorv_core::py_repr(file_id) + ".");
  co_return _create_uploaded_attachment(record);
}

Task<void> GoogleFileOperations::_delete(UploadedAttachmentPtr file) {
  _validate_auth();
  const std::string file_id = file->id;
  // A second copy is moved into the call, which leaves `file_id` intact for the log line.
  std::string name = file_id;
  co_await qorv_clients::google_genai::files_delete(google_._client(), std::move(name));
  _invoker._logger().info("Deleted file with ID: " + qorv_core::py_repr(file_id) + ".");
}

}  // namespace qorv_inference::lm_invoker::operations::file_operations
