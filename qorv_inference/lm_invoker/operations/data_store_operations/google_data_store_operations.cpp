/*
 * Runs data store operations against the Gemini file search stores. Each operation checks the
 * authentication mode first, then opens its own client for the calls it awaits. Store records from
 * the provider are turned into AttachmentStore values, whose id is what deletion and file upload
 * later send back as the store name. Adding a file is the long path: one upload, then polling of
 * the returned operation under the invoker's retry configuration, then a check for a provider
 * error.
 */
#include "qorv_inference/lm_invoker/operations/data_store_operations/google_data_store_operations.hpp"

#include <utility>

#include "qorv_clients/google_genai/client.hpp"
#include "qorv_clients/google_genai/file_search_stores.hpp"
#include "qorv_clients/poller.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/lm_invoker/google_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/schema/google.hpp"
#include "qorv_inference/schema/model_id.hpp"

namespace qorv_inference::lm_invoker::operations::data_store_operations {

using qorv_core::Json;
using qorv_core::Task;
using Key = qorv_inference::lm_invoker::schema::google::Key;

namespace {

// A record with no "done" field, or one that is not a boolean, counts as still running, so polling
// goes on.
bool done(const Json& operation) {
  if (!operation.is_object()) return false;
  auto it = operation.find("done");
  return it != operation.end() && it->is_boolean() && it->get<bool>();
}

// Gives an empty string when the record is not an object or its name is missing or not text.
std::string name_of(const Json& record) {
  if (!record.is_object()) return {};
  auto it = record.find(Key::NAME);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

GoogleDataStoreOperations::GoogleDataStoreOperations(GoogleLMInvoker& invoker)
    : DataStoreOperations(invoker), google_(invoker) {}

// Depends on the authentication mode: with Vertex AI the set is empty, matching the refusal in
// _validate_auth. The sets are static because a reference is returned.
const MethodSet& GoogleDataStoreOperations::_supported_methods() const {
  static const MethodSet methods = {"create", "add_file", "list", "delete"};
  static const MethodSet none = {};
  return google_.is_vertex() ? none : methods;
}

// Must stay the first step of each operation, so that a refusal comes before a client is created
// or a request is sent.
void GoogleDataStoreOperations::_validate_auth() const {
  if (google_.is_vertex()) {
    throw qorv_inference::exceptions::OperationUnsupportedError(
        qorv_inference::exceptions::InvokerErrorArgs{
            .message =
                "Data store operations are not supported with Google Vertex AI authentication.",
            .class_name = class_name()});
  }
}

// Splits a record into id and metadata: {"name": "fileSearchStores/a", "displayName": "docs"}
// gives the id "fileSearchStores/a" and the metadata {"displayName": "docs"}. A record that is not
// an object gives an empty id and empty metadata.
qorv_inference::schema::AttachmentStore GoogleDataStoreOperations::_create_attachment_store(
    const Json& store) {
  qorv_inference::schema::AttachmentStore out;
  out.id = name_of(store);
  out.provider = std::string(qorv_core::enum_text(qorv_inference::schema::ModelProvider::GOOGLE));
  Json metadata = Json::object();
  if (store.is_object()) {
    for (const auto& [key, value] : store.items()) {
      if (key != Key::NAME) metadata[key] = value;
    }
  }
  out.metadata = std::move(metadata);
  return out;
}

Task<qorv_inference::schema::AttachmentStore> GoogleDataStoreOperations::create(Json options) {
  _validate_auth();
  auto client = google_._new_client();
  Json store =
      co_await qorv_clients::google_genai::file_search_stores_create(*client, std::move(options));
  _invoker._logger().info("Created data store with ID: " + qorv_core::py_repr(name_of(store)) +
                          ".");
  co_return _create_attachment_store(store);
}

Task<std::vector<qorv_inference::schema::AttachmentStore>> GoogleDataStoreOperations::list() {
  _validate_auth();
  auto client = google_._new_client();
  Json page = co_await qorv_clients::google_genai::file_search_stores_list(*client);
  std::vector<qorv_inference::schema::AttachmentStore> stores;
  // A page without a store array gives an empty list rather than an error.
  if (page.is_object() && page.contains("fileSearchStores") &&
      page["fileSearchStores"].is_array()) {
    for (const Json& store : page["fileSearchStores"])
      stores.push_back(_create_attachment_store(store));
  }
  _invoker._logger().info("Found " + std::to_string(stores.size()) + " data stores.");
  co_return stores;
}

Task<void> GoogleDataStoreOperations::delete_(qorv_inference::schema::AttachmentStore data_store) {
  _validate_auth();
  auto client = google_._new_client();
  // Copied because the call consumes its argument, while the log line below still needs the id.
  std::string name = data_store.id;
  co_await qorv_clients::google_genai::file_search_stores_delete(*client, std::move(name), true);
  _invoker._logger().info("Deleted data store with ID: " + qorv_core::py_repr(data_store.id) + ".");
}

Task<void> GoogleDataStoreOperations::add_file(qorv_inference::schema::AttachmentStore data_store,
                                               qorv_inference::schema::AttachmentPtr file,
                                               Json options) {
  _validate_auth();
  auto client = google_._new_client();
  std::string name = data_store.id;
  // The file pointer must not be null. The bytes are copied, so the caller's attachment keeps its
  // data.
  std::string bytes = file->data;
  std::optional<std::string> mime_type = file->mime_type;
  // The upload stays outside the retried step, so a failure while polling does not send the file a
  // second time.
  Json first = co_await qorv_clients::google_genai::file_search_stores_upload(
      *client, std::move(name), std::move(bytes), std::move(mime_type), std::move(options));
  qorv_clients::google_genai::Client& c = *client;
  const std::chrono::milliseconds interval = status_check_interval;
  const std::size_t max_checks = max_status_checks;
  // Each attempt starts again from the operation the upload returned.
  auto wait = [&c, interval, max_checks](Json start) -> Task<Json> {
    Json current = std::move(start);
    // An import already finished in the upload's answer needs no polling.
    if (done(current)) co_return current;
    qorv_clients::PollOptions poll;
    poll.interval = interval;
    // With the defaults, 3600 checks at 1000 ms apart, one attempt pauses for about an hour in
    // total at most.
    poll.max_checks = max_checks;
    // The upload's answer has just been examined, so an immediate first look would add little.
    poll.pause_first = true;
    // Holds references to current and the client; both outlive the polling, since this coroutine's
    // frame stays suspended until poll_until finishes.
    std::function<Task<bool>()> check = [&]() -> Task<bool> {
      std::string operation = name_of(current);
      current = co_await qorv_clients::google_genai::operations_get(c, std::move(operation));
      co_return done(current);
    };
    co_await qorv_clients::poll_until(check, poll);
    co_return current;
  };
  Json operation = co_await qorv_core::retry(wait, std::move(first), _invoker.retry_config());
  // A done import may still have failed at the provider: not a success.
  if (operation.contains("error") && !operation["error"].is_null()) {
    const Json& error = operation["error"];
    // Prefers the provider's own message text; an error of another shape is reported whole, as
    // text.
    std::string message =
        error.is_object() && error.contains("message") && error["message"].is_string()
            ? error["message"].get<std::string>()
            : qorv_core::py_str(error);
    throw qorv_inference::exceptions::FileOperationError(
        qorv_inference::exceptions::InvokerErrorArgs{
            .message = "Failed to add file to data store with ID: " +
                       qorv_core::py_repr(data_store.id) + ": " + message,
            .class_name = class_name()});
  }
  _invoker._logger().info("Added file to data store with ID: " + qorv_core::py_repr(data_store.id) +
                          ".");
}

}  // namespace qorv_inference::lm_invoker::operations::data_store_operations
