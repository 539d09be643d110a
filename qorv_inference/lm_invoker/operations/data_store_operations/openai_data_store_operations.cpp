/*
 * Creates, lists, deletes and fills OpenAI vector stores. The public operations put their API
 * calls in a block, hand it to host_.with_client and await it; the block writes its answers by
 * reference into the operation's own coroutine frame, and they are read once that await has
 * returned. Adding a file is the long path: upload, attach, then poll under a retry loop, with a
 * failure of the wait carried out of the block and judged afterwards. The wait reads time and
 * sleeps through clock_, so a replacement clock has to move `now` forward as `sleep` is called for
 * a deadline to be reached.
 */
#include "qorv_inference/lm_invoker/operations/data_store_operations/openai_data_store_operations.hpp"

#include <functional>

#include "qorv_clients/openai/files.hpp"
#include "qorv_clients/openai/vector_stores.hpp"
#include "qorv_clients/poller.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_access.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_core/timeout.hpp"
#include "qorv_core/timeout_units.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/schema/openai.hpp"
#include "qorv_inference/schema/model_id.hpp"

namespace qorv_inference::lm_invoker::operations::data_store_operations {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::AttachmentStore;
namespace vocab = qorv_inference::lm_invoker::schema::openai;
using vocab::FileUploadStatus;
using namespace openai_data_store_operations;

namespace {

// Fields of the vector-store records that the shared vocabulary does not name.
struct StoreKey {
  static constexpr const char* DATA = "data";
  static constexpr const char* DELETED = "deleted";
  static constexpr const char* LAST_ERROR = "last_error";
  static constexpr const char* VECTOR_STORE_ID = "vector_store_id";
};

using Clock = std::chrono::steady_clock;

// A value that is not a string becomes an empty string rather than an error, so an empty id or
// status from here can mean that the record held something else.
std::string text_member(const Json& record, std::string_view key) {
  Json value = qorv_core::json_member(record, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Changes only the ASCII letters A to Z, independent of the locale; the bytes of multi-byte UTF-8
// characters pass through untouched.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A time-out of the wait: ours, or the retry loop's, possibly translated into an invoker
// error that keeps it as its cause.
bool is_timeout(const std::exception_ptr& error) {
  if (!error) return false;
  // An exception_ptr does not reveal its type, so the error is rethrown here and sorted by the
  // catch clauses.
  try {
    std::rethrow_exception(error);
  } catch (const qorv_core::TimeoutError&) {
    return true;
  } catch (const qorv_inference::exceptions::BaseInvokerError& e) {
    // Follows the chain of causes, so a time-out wrapped in several invoker errors is still found.
    // The comparison with `error` stops an error that names itself as its cause from recursing
    // without end.
    return e.error() && e.error() != error && is_timeout(e.error());
  } catch (...) {
  }
  return false;
}

std::string seconds_text(double seconds) {
  return qorv_core::py_repr(seconds);
}

// The part's content type; an attachment without one is sent as plain bytes.
std::optional<std::string> content_type_of(
    const qorv_inference::schema::attachment::Attachment& file) {
  if (file.mime_type.empty()) return std::nullopt;
  return file.mime_type;
}

}  // namespace

DataStoreClock DataStoreClock::system() {
  return DataStoreClock{
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep =
          [](double seconds) {
            return qorv_core::sleep_for(qorv_core::timeout_in<Clock::duration>(seconds));
          },
      .retry = qorv_core::RetryClock::system()};
}

OpenAIDataStoreOperations::OpenAIDataStoreOperations(OperationsInvoker& invoker,
                                                     OpenAIOperationsHost& host)
    : DataStoreOperations(invoker), host_(host), clock_(DataStoreClock::system()) {}

OpenAIDataStoreOperations::OpenAIDataStoreOperations(OpenAILMInvoker& invoker)
    : OpenAIDataStoreOperations(invoker, make_openai_operations_host(invoker)) {}

// owned_host_ is declared before host_ in the class, so it already holds the moved pointer when
// host_ is bound to its target; swapping the two declarations would bind the reference through an
// empty pointer. `host` must not be null. With the public two-argument constructor owned_host_
// stays empty and the host is only borrowed.
OpenAIDataStoreOperations::OpenAIDataStoreOperations(OperationsInvoker& invoker,
                                                     std::unique_ptr<OpenAIOperationsHost> host)
    : DataStoreOperations(invoker),
      owned_host_(std::move(host)),
      host_(*owned_host_),
      clock_(DataStoreClock::system()) {}

const MethodSet& OpenAIDataStoreOperations::_supported_methods() const {
  static const MethodSet methods = {"create", "add_file", "list", "delete"};
  return methods;
}

// Static and free of client calls, so create() and list() share it for single records. A store
// that is not an object yields a record with an empty id and empty metadata, still marked with the
// OpenAI provider.
AttachmentStore OpenAIDataStoreOperations::_create_attachment_store(const Json& store) {
  AttachmentStore record;
  record.id = text_member(store, vocab::Key::ID);
  record.provider =
      std::string(qorv_core::enum_text(qorv_inference::schema::ModelProvider::OPENAI));
  record.metadata = Json::object();
  if (store.is_object()) {
    for (const auto& [key, value] : store.items()) {
      // Only the NAME field is left out. The ID field is therefore present twice, as record.id and
      // inside the metadata.
      if (key != vocab::Key::NAME) record.metadata[key] = value;
    }
  }
  return record;
}

Task<AttachmentStore> OpenAIDataStoreOperations::create(Json options) {
  if (options.is_null()) options = Json::object();
  Json store;
  // Capturing by reference works because this coroutine stays suspended in the await below while
  // the block runs. `options` is given up by the move, so the block is meant for a single run.
  OpenAIClientBlock block = [&](qorv_clients::openai::Client& client) -> Task<void> {
    store = co_await qorv_clients::openai::vector_stores_create(client, std::move(options));
  };
  co_await host_.with_client(std::move(block));
  AttachmentStore record = _create_attachment_store(store);
  _invoker._logger().info("Created vector store with ID: " + qorv_core::py_repr(record.id) + ".");
  co_return record;
}

Task<std::vector<AttachmentStore>> OpenAIDataStoreOperations::list() {
  Json page;
  OpenAIClientBlock block = [&](qorv_clients::openai::Client& client) -> Task<void> {
    page = co_await qorv_clients::openai::vector_stores_list(client);
  };
  co_await host_.with_client(std::move(block));
  std::vector<AttachmentStore> stores;
  const Json data = qorv_core::json_member(page, StoreKey::DATA);
  // An answer whose data is not an array gives an empty result and a log line of 0 stores, not an
  // error.
  if (data.is_array()) {
    for (const Json& entry : data) stores.push_back(_create_attachment_store(entry));
  }
  _invoker._logger().info("Found " + std::to_string(stores.size()) + " vector stores.");
  co_return stores;
}

Task<void> OpenAIDataStoreOperations::delete_(AttachmentStore data_store) {
  Json answer;
  OpenAIClientBlock block = [&](qorv_clients::openai::Client& client) -> Task<void> {
    answer = co_await qorv_clients::openai::vector_stores_delete(client, data_store.id);
  };
  co_await host_.with_client(std::move(block));
  // The provider says whether it removed the store; a refusal must not read as success.
  if (qorv_core::json_member(answer, StoreKey::DELETED) != Json(true)) {
    Json debug = Json::object();
    debug["vector_store_id"] = data_store.id;
    debug["response"] = answer;
    throw qorv_inference::exceptions::FileOperationError(
        qorv_inference::exceptions::InvokerErrorArgs{
            .message = "The provider did not delete vector store " +
                       qorv_core::py_repr(data_store.id) + ".",
            .class_name = _invoker.class_name(),
            .debug_info = debug});
  }
  _invoker._logger().info("Deleted vector store with ID: " + qorv_core::py_repr(data_store.id) +
                          ".");
}

Task<void> OpenAIDataStoreOperations::add_file(AttachmentStore data_store,
                                               qorv_inference::schema::AttachmentPtr file,
                                               Json options) {
  // Checked before the upload: a refused attach call would leave the file uploaded.
  if (options.is_null()) options = Json::object();
  if (!options.is_object()) {
    throw qorv_core::TypeError("add_file() options must be a mapping, got " +
                               qorv_core::py_repr(options));
  }
  // Both ids are supplied by this method, the store's from `data_store` and the file's from the
  // upload, so options that carry either one are refused instead of competing with them.
  for (std::string_view fixed :
       {std::string_view(StoreKey::VECTOR_STORE_ID), std::string_view(vocab::Key::FILE_ID)}) {
    if (options.contains(std::string(fixed))) {
      throw qorv_core::TypeError(
          "vector_stores.files.create() got multiple values for keyword argument " +
          qorv_core::py_repr(fixed));
    }
  }
  const auto logger = _invoker._logger();
  // A local copy: only its time-out is replaced below, and the other retry settings stay those of
  // the invoker. Without a processing time-out the copy is used as it is.
  qorv_core::RetryConfig wait_config = _invoker.retry_config();
  if (file_processing_timeout_) {
    qorv_core::RetryConfig::Update update;
    update.timeout = file_processing_timeout_;
    wait_config = wait_config.model_copy(std::move(update));
  }

  std::string file_id;
  std::exception_ptr wait_failure;
  // The order is fixed by the data: the attach call needs the id that the upload returns, and the
  // poll needs the record that the attach call returns. An exception from the upload or the attach
  // call leaves the block directly; only the wait has its own handler.
  OpenAIClientBlock block = [&](qorv_clients::openai::Client& client) -> Task<void> {
    logger.info("Uploading file " + qorv_core::py_repr(file->filename) + " to OpenAI Files API.");
    qorv_clients::openai::FileUpload upload{.filename = file->filename,
                                            .data = file->data,
                                            .content_type = content_type_of(*file),
                                            .purpose = std::string(VECTOR_STORE_FILE_PURPOSE)};
    Json uploaded = co_await qorv_clients::openai::files_create(client, std::move(upload));
    // Stored in the outer frame because the time-out error built after the block names the file.
    file_id = text_member(uploaded, vocab::Key::ID);
    logger.info("Adding file " + qorv_core::py_repr(file_id) + " to vector store " +
                data_store.repr() + ".");
    Json attached = co_await qorv_clients::openai::vector_stores_files_create(client, data_store.id,
                                                                              file_id, options);
    // Set once, after the attach call and before the retry loop, so upload time does not count and
    // all attempts share one limit. With the default of 300.0 and an upload of 40 seconds, the
    // deadline falls 300 seconds after the attach call returned, and a second attempt does not
    // start a new 300.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (file_processing_timeout_) {
      deadline = clock_.now() + qorv_core::timeout_in<Clock::duration>(*file_processing_timeout_);
    }
    try {
      // Only poll is retried. Putting the upload or the attach call inside the loop would send the
      // file again on each attempt.
      co_await qorv_core::retry_with_clock(clock_.retry, &OpenAIDataStoreOperations::poll, this,
                                           &client, std::move(attached), deadline, wait_config);
    } catch (...) {
      // Held back so that it does not travel through with_client as an exception; the block ends
      // normally and the code after it decides what the caller sees.
      wait_failure = std::current_exception();
    }
  };
  co_await host_.with_client(std::move(block));
  if (!wait_failure) co_return;
  // Other failures, such as the FileOperationError that poll raises for a failed or cancelled
  // file, keep their own type and message.
  if (!is_timeout(wait_failure)) std::rethrow_exception(wait_failure);
  // The bound that is reported follows the one that applied: the processing time-out if set, else
  // the retry configuration's, else 0.0 when neither has a value.
  const double bound =
      file_processing_timeout_ ? *file_processing_timeout_ : wait_config.timeout.value_or(0.0);
  Json debug = Json::object();
  debug["file_id"] = file_id;
  debug["vector_store_id"] = data_store.id;
  debug["timeout"] = bound;
  throw qorv_inference::exceptions::FileOperationError(qorv_inference::exceptions::InvokerErrorArgs{
      .message = "File " + qorv_core::py_repr(file_id) +
                 " was still being processed by vector store " + qorv_core::py_repr(data_store.id) +
                 " after " + seconds_text(bound) + " seconds; it stays attached at the provider.",
      .class_name = _invoker.class_name(),
      .debug_info = debug,
      .error = wait_failure});
}

// A single wait without deadline or retry loop: it ends when the file is completed, when it failed
// or was cancelled, or when a query throws.
Task<void> OpenAIDataStoreOperations::_await_add_file_operation(
    qorv_clients::openai::Client& client, const Json& file) {
  co_await poll(&client, file, std::nullopt);
}

Task<void> OpenAIDataStoreOperations::poll(
    qorv_clients::openai::Client* client, Json file,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Both ids come from the attach record rather than from the caller, so `file` must be a record
  // that carries its own ID and the store's id.
  const std::string file_id = text_member(file, vocab::Key::ID);
  const std::string store_id = text_member(file, StoreKey::VECTOR_STORE_ID);
  // A query at once, then one per interval. `deadline` is checked after each query, so the
  // file's state at the deadline is seen before the wait gives up.
  qorv_clients::PollOptions wait;
  wait.interval =
      qorv_core::timeout_in<Clock::duration>(constants::UPLOAD_FILE_STATUS_CHECK_INTERVAL);
  wait.now = clock_.now;
  // A pause of exactly one interval is passed on as the original constant, which avoids rounding
  // it through Clock::duration and back; any other pause is converted to seconds. The interval is
  // captured by value because `wait` is moved into poll_until.
  wait.sleep = [this, every = wait.interval](Clock::duration pause) {
    return clock_.sleep(pause == every ? constants::UPLOAD_FILE_STATUS_CHECK_INTERVAL
                                       : std::chrono::duration<double>(pause).count());
  };
  // True ends the wait, false asks for another round, and an exception abandons it.
  std::function<Task<bool>()> check = [&]() -> Task<bool> {
    Json current =
        co_await qorv_clients::openai::vector_stores_files_retrieve(*client, store_id, file_id);
    const std::string status = text_member(current, vocab::Key::STATUS);
    if (status == qorv_core::enum_text(FileUploadStatus::COMPLETED)) co_return true;
    if (status == qorv_core::enum_text(FileUploadStatus::FAILED) ||
        status == qorv_core::enum_text(FileUploadStatus::CANCELLED)) {
      const Json last_error = qorv_core::json_member(current, StoreKey::LAST_ERROR);
      // An error that is not an object, or is an empty one, is replaced by the fixed code and
      // message below, so the exception has a reason to show in that case too.
      const bool has_error = last_error.is_object() && !last_error.empty();
      const Json code =
          has_error ? qorv_core::json_member(last_error, vocab::Key::CODE) : Json("unknown_error");
      const Json message = has_error ? qorv_core::json_member(last_error, vocab::Key::MESSAGE)
                                     : Json("Unknown error");
      Json debug = Json::object();
      debug["file_id"] = file_id;
      debug["vector_store_id"] = store_id;
      debug["status"] = status;
      debug["error_code"] = code;
      debug["error_message"] = message;
      // With status "failed" and no usable last_error the message reads "File processing failed:
      // Unknown error". A message that is not a string is rendered as text first.
      throw qorv_inference::exceptions::FileOperationError(
          qorv_inference::exceptions::InvokerErrorArgs{
              .message =
                  "File processing " + lower(status) + ": " +
                  (message.is_string() ? message.get<std::string>() : qorv_core::py_str(message)),
              .class_name = _invoker.class_name(),
              .debug_info = debug});
    }
    // Reached for every status other than the three handled above, an empty one included, so an
    // unfamiliar status counts as still in progress. Because the final states are tested first, a
    // file found completed after the deadline is still a success. Without a deadline this never
    // throws.
    if (deadline && clock_.now() >= *deadline) {
      throw qorv_core::TimeoutError("File " + qorv_core::py_repr(file_id) +
                                    " is still being processed.");
    }
    co_return false;
  };
  co_await qorv_clients::poll_until(check, std::move(wait));
  _invoker._logger().info("Added file to data store with ID: " + qorv_core::py_repr(store_id) +
                          ".");
}

}  // namespace qorv_inference::lm_invoker::operations::data_store_operations
