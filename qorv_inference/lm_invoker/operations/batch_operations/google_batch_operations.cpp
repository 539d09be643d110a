/*
 * Runs Gemini batch jobs whose requests and answers are carried inside the job itself, so no files
 * are involved. create turns each input into a generate-content request and stores the caller's id
 * in its metadata; the job name it returns is the id that status, retrieve and cancel take.
 * retrieve reads that metadata back to key the results. Each operation first calls _validate_auth
 * and then opens its own client, and status and list map state texts through one shared table.
 */
#include "qorv_inference/lm_invoker/operations/batch_operations/google_batch_operations.hpp"

#include <set>
#include <utility>

#include "qorv_clients/google_genai/batches.hpp"
#include "qorv_clients/google_genai/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_access.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/lm_invoker/google_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/schema/google.hpp"

namespace qorv_inference::lm_invoker::operations::batch_operations {

using qorv_core::Json;
using qorv_core::json_member;
using qorv_core::Task;
using qorv_inference::schema::BatchStatus;
namespace wire = qorv_inference::lm_invoker::schema::google;

namespace {

std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::string state_of(const Json& job) {
  return text_of(json_member(json_member(job, "metadata"), "state"));
}

// The length test comes first because the subtraction is unsigned and would wrap for a text
// shorter than the ending.
bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

// Built on first use, then shared. The text of each state is entered twice, once after JOB_STATE_
// and once after BATCH_STATE_, so a lookup works with either prefix; a cancelled job counts as
// FAILED.
const BatchStatusMap& GOOGLE_BATCH_STATUS_MAP() {
  static const BatchStatusMap table = [] {
    const std::pair<std::string_view, BatchStatus> rows[] = {
        {wire::JobState::PENDING, BatchStatus::IN_PROGRESS},
        {wire::JobState::RUNNING, BatchStatus::IN_PROGRESS},
        {wire::JobState::SUCCEEDED, BatchStatus::FINISHED},
        {wire::JobState::FAILED, BatchStatus::FAILED},
        {wire::JobState::CANCELLED, BatchStatus::FAILED},
        {wire::JobState::EXPIRED, BatchStatus::EXPIRED},
    };
    BatchStatusMap out;
    for (const auto& [state, status] : rows) {
      out["JOB_STATE_" + std::string(state)] = status;
      out["BATCH_STATE_" + std::string(state)] = status;
    }
    return out;
  }();
  return table;
}

GoogleBatchOperations::GoogleBatchOperations(GoogleLMInvoker& invoker)
    : BatchOperations(invoker), google_(invoker) {}

// Under Vertex the set is empty, in step with the refusal in _validate_auth.
const MethodSet& GoogleBatchOperations::_supported_methods() const {
  static const MethodSet methods = {"create", "status", "retrieve", "list", "cancel", "invoke"};
  static const MethodSet none = {};
  return google_.is_vertex() ? none : methods;
}

void GoogleBatchOperations::_validate_auth() const {
  if (google_.is_vertex()) {
    throw qorv_inference::exceptions::OperationUnsupportedError(
        qorv_inference::exceptions::InvokerErrorArgs{
            .message = "Inline batch operations are not supported with Google Vertex AI "
                       "authentication.",
            .class_name = class_name()});
  }
}

Task<std::string> GoogleBatchOperations::create(BatchRequests requests, Json hyperparameters) {
  _validate_auth();
  std::optional<std::string> display_name;
  if (hyperparameters.is_object()) {
    for (const auto& [key, value] : hyperparameters.items()) {
      // An empty mapping passes and leaves display_name unset, as null does; a wrong key and a
      // display_name that is not text both end here, with the key named.
      if (key != "display_name" || !value.is_string()) {
        throw qorv_core::ValueError(
            "The batch job configuration takes only a text `display_name`, "
            "got `" +
            key + "`.");
      }
      display_name = value.get<std::string>();
    }
  } else if (!hyperparameters.is_null()) {
    throw qorv_core::ValueError("The batch job configuration must be a mapping.");
  }
  // Checked over all requests before any is prepared or sent: retrieve keeps one output per key,
  // so two requests sharing an id would collapse into one result.
  std::set<std::string, std::less<>> seen;
  for (const auto& [id, input] : requests) {
    if (!seen.insert(id).second) {
      throw qorv_core::ValueError("Request ids must be unique; " + qorv_core::py_repr(id) +
                                  " is repeated.");
    }
  }
  // Each request as invoke sends it: its own contents with the invoker's configuration.
  Json entries = Json::array();
  for (const auto& [id, input] : requests) {
    auto [messages, config] = google_._process_input(input, std::nullopt);
    Json contents = google_._format_messages(messages);
    Json request = qorv_clients::google_genai::generate_content_request(contents, config);
    // The id travels as metadata.key, the field retrieve looks up; renaming it in only one of the
    // two places would leave results keyed by position.
    entries.push_back({{"request", std::move(request)}, {"metadata", {{"key", id}}}});
  }
  // The client is opened only after every request has been converted, so an input that cannot be
  // converted fails before any call to the service.
  auto client = google_._new_client();
  std::string model = google_.model_name().value_or("");
  Json job = co_await qorv_clients::google_genai::batches_create(*client, std::move(model),
                                                                 std::move(entries), display_name);
  const std::string name = text_of(json_member(job, wire::Key::NAME));
  // The name is the handle for polling or cancelling the job, so an answer without one is an error
  // and not an empty id.
  if (name.empty()) {
    throw qorv_core::RuntimeError("The provider's answer to the batch creation has no name.");
  }
  // Counts requests, because entries was moved into the call.
  _invoker._logger().info("Created batch job with ID " + qorv_core::py_repr(name) + " with " +
                          std::to_string(requests.size()) + " requests.");
  co_return name;
}

Task<BatchStatus> GoogleBatchOperations::status(std::string batch_id) {
  _validate_auth();
  auto client = google_._new_client();
  std::string name = batch_id;
  Json job = co_await qorv_clients::google_genai::batches_get(*client, std::move(name));
  BatchStatus status = _map_batch_status(state_of(job), GOOGLE_BATCH_STATUS_MAP());
  _invoker._logger().info("Batch job " + qorv_core::py_repr(batch_id) + " status: " +
                          qorv_core::py_repr(std::string(qorv_core::enum_text(status))) + ".");
  co_return status;
}

Task<BatchResults> GoogleBatchOperations::retrieve(std::string batch_id, Json options) {
  _validate_auth();
  auto client = google_._new_client();
  std::string name = batch_id;
  Json job = co_await qorv_clients::google_genai::batches_get(*client, std::move(name));
  _invoker._logger().info(
      "Retrieved results for batch job with ID: " + qorv_core::py_repr(batch_id) + ".");
  const std::string state = state_of(job);
  // Matching only the ending accepts both prefixes of the state name.
  if (!ends_with(state, wire::JobState::SUCCEEDED)) {
    // A job still at work, or one that ended without success, has no results yet: nothing
    // to return, and `status` tells which it is.
    _invoker._logger().info("Batch job %s did not succeed with state %s.",
                            qorv_core::py_repr(batch_id), qorv_core::py_repr(state));
    // An error under metadata wins; the top-level one is read only when that is null.
    const Json& error = json_member(json_member(job, "metadata"), "error").is_null()
                            ? json_member(job, "error")
                            : json_member(json_member(job, "metadata"), "error");
    if (!error.is_null()) _invoker._logger().info("Error: %s.", qorv_core::py_str(error));
    co_return BatchResults{};
  }
  // The list sits in a field with the same name as the object around it, hence the repeated
  // inlinedResponses step.
  const Json& responses = json_member(
      json_member(json_member(json_member(job, "metadata"), "output"), "inlinedResponses"),
      "inlinedResponses");
  BatchResults results;
  if (!responses.is_array() || responses.empty()) {
    _invoker._logger().info("No results found.");
    co_return results;
  }
  std::vector<std::string> custom_ids;
  const Json& given = json_member(options, wire::Key::CUSTOM_REQUEST_IDS);
  // Ids that are not text become empty and fall back to the position: ["a", 5] for two responses
  // gives the keys "a" and "2".
  if (given.is_array()) {
    for (const Json& id : given) custom_ids.push_back(text_of(id));
  }
  // An empty list counts as not given. Otherwise ids are matched by index, so a different length
  // would leave answers mislabelled or read past the end of custom_ids.
  if (!custom_ids.empty() && custom_ids.size() != responses.size()) {
    throw qorv_core::ValueError(
        "The length of custom_request_ids must match the number of responses.");
  }
  for (std::size_t i = 0; i < responses.size(); ++i) {
    const Json& entry = responses[i];
    qorv_inference::schema::LMOutput output;
    // A response takes precedence over an error; with neither, the entry still yields a default
    // output, so its key is not lost.
    if (!json_member(entry, "response").is_null()) {
      output = google_._process_standard_output(json_member(entry, "response"));
    } else if (!json_member(entry, "error").is_null()) {
      output.finish_details = json_member(entry, "error");
    }
    // The service keeps the request order; its metadata names the caller's id when kept.
    std::string key = text_of(json_member(json_member(entry, "metadata"), "key"));
    // The caller's custom id comes first, then the id kept in the metadata, then the position
    // counted from 1. An empty custom id replaces the metadata key too, and so leads to the
    // position.
    if (!custom_ids.empty()) key = custom_ids[i];
    if (key.empty()) key = std::to_string(i + 1);
    auto same =
        std::find_if(results.begin(), results.end(), [&](const auto& r) { return r.first == key; });
    // A repeated key keeps its first place in the list but takes the later output.
    if (same != results.end()) {
      same->second = std::move(output);
    } else {
      results.emplace_back(std::move(key), std::move(output));
    }
  }
  co_return results;
}

Task<Json> GoogleBatchOperations::list() {
  _validate_auth();
  auto client = google_._new_client();
  Json entries = Json::array();
  std::optional<std::string> token;
  std::set<std::string> tokens;
  // The first request carries no token, hence the test at the end. With next tokens "a", "b", "a",
  // three pages are fetched: the second "a" is already in tokens, so the loop stops.
  do {
    std::optional<std::string> page_token = token;
    Json page = co_await qorv_clients::google_genai::batches_list(*client, std::move(page_token));
    const Json& operations = json_member(page, "operations");
    if (operations.is_array()) {
      for (const Json& job : operations) {
        BatchStatus status = _map_batch_status(state_of(job), GOOGLE_BATCH_STATUS_MAP());
        entries.push_back(
            {{std::string(wire::Key::ID), text_of(json_member(job, wire::Key::NAME))},
             {std::string(wire::Key::STATUS), std::string(qorv_core::enum_text(status))}});
      }
    }
    std::string next = text_of(json_member(page, "nextPageToken"));
    // A token seen before would page forever.
    token = next.empty() || !tokens.insert(next).second ? std::nullopt : std::optional(next);
  } while (token);
  _invoker._logger().info("Found " + std::to_string(entries.size()) + " batch jobs.");
  co_return entries;
}

Task<void> GoogleBatchOperations::cancel(std::string batch_id) {
  _validate_auth();
  auto client = google_._new_client();
  std::string name = batch_id;
  // The service's answer is not read; the log line is reached only when the call did not throw.
  co_await qorv_clients::google_genai::batches_cancel(*client, std::move(name));
  _invoker._logger().info("Cancelled batch job with ID: " + qorv_core::py_repr(batch_id) + ".");
}

}  // namespace qorv_inference::lm_invoker::operations::batch_operations
