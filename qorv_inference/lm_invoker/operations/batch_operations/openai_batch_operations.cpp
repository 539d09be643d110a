/*
 * Runs batches over the Responses API by way of files: the requests are uploaded as one JSON Lines
 * file, and the answers are downloaded from an output file and an error file. create builds each
 * line with the host's message and configuration handling, uploads the file, then starts the batch
 * on it. retrieve reads the batch record, fetches the files it names and turns each line into an
 * LMOutput. Client calls sit in blocks passed to host_.with_client, and the blocks leave what they
 * fetch in locals of the awaiting method.
 */
#include "qorv_inference/lm_invoker/operations/batch_operations/openai_batch_operations.hpp"

#include "qorv_clients/openai/batches.hpp"
#include "qorv_clients/openai/files.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_access.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/schema/openai.hpp"
#include "qorv_support/json/reader.hpp"
#include "qorv_support/json/writer.hpp"

namespace qorv_inference::lm_invoker::operations::batch_operations {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::BatchStatus;
using qorv_inference::schema::LMOutput;
namespace vocab = qorv_inference::lm_invoker::schema::openai;
using vocab::InputType;
using vocab::Key;
using vocab::OpenAIBatchStatus;

// Fields of the Files and Batch records that the shared vocabulary does not name.
struct BatchKey {
  static constexpr const char* DATA = "data";
  static constexpr const char* ERRORS = "errors";
  static constexpr const char* OUTPUT_FILE_ID = "output_file_id";
  static constexpr const char* ERROR_FILE_ID = "error_file_id";
};

namespace openai_batch_operations {

// The first three states count as still working. CANCELLING has a status of its own, which is not
// IN_PROGRESS, so the polling in invoke stops on it; CANCELLED ends as FAILED.
const BatchStatusMap BATCH_STATUS_MAP = {
    {std::string(OpenAIBatchStatus::VALIDATING), BatchStatus::IN_PROGRESS},
    {std::string(OpenAIBatchStatus::IN_PROGRESS), BatchStatus::IN_PROGRESS},
    {std::string(OpenAIBatchStatus::FINALIZING), BatchStatus::IN_PROGRESS},
    {std::string(OpenAIBatchStatus::COMPLETED), BatchStatus::FINISHED},
    {std::string(OpenAIBatchStatus::CANCELLING), BatchStatus::CANCELING},
    {std::string(OpenAIBatchStatus::CANCELLED), BatchStatus::FAILED},
    {std::string(OpenAIBatchStatus::FAILED), BatchStatus::FAILED},
    {std::string(OpenAIBatchStatus::EXPIRED), BatchStatus::EXPIRED},
};

namespace {

std::optional<std::string> text_member(const Json& record, std::string_view key) {
  Json value = qorv_core::json_member(record, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// Picks a name for the error message: the label first, then the connector id, then the server URL.
// None is left unquoted, so it cannot be taken for a connector with that name.
std::string connector_name(const Json& tool) {
  for (std::string_view key : {Key::SERVER_LABEL, Key::CONNECTOR_ID, Key::SERVER_URL}) {
    if (auto name = text_member(tool, key)) return qorv_core::py_repr(*name);
  }
  return "None";
}

}  // namespace

// Makes one request's configuration fit to wait in a file: an MCP tool either carries a static
// token or needs none, and one whose token must be obtained at send time raises. authorizations
// runs parallel to the tools list, index by index.
Json batch_request_config(
    Json config,
    const std::vector<std::optional<qorv_inference::schema::McpAuth>>& authorizations) {
  if (!config.is_object()) return config;
  // Removed before the early return below, so it is stripped from configurations without tools as
  // well.
  config.erase(std::string(Key::MCP_CONNECTOR_AUTH_KWARGS));
  auto tools = config.find(std::string(Key::TOOLS));
  if (tools == config.end() || !tools->is_array()) return config;
  for (std::size_t i = 0; i < tools->size(); ++i) {
    Json& tool = (*tools)[i];
    if (text_member(tool, Key::TYPE) != std::string(InputType::MCP)) continue;
    const Json auth = qorv_core::json_member(tool, Key::AUTHORIZATION);
    if (auth.is_string() && !auth.get_ref<const std::string&>().empty()) continue;
    // Anything truthy left here is not text, such as a filled object, and cannot serve as a token.
    // A null or empty value is not refused yet, because the parallel list may still supply one.
    bool refuse = qorv_core::json_truthy(auth);
    // The index test lets the list be shorter than tools; a tool beyond its end, like one with an
    // empty slot, stays as it is.
    if (!refuse && i < authorizations.size() && authorizations[i]) {
      // Only a Secret holds a fixed value. It is written in clear into the request, so the
      // uploaded file contains the token; any other kind of McpAuth is refused.
      if (const auto* token = std::get_if<qorv_core::Secret>(&*authorizations[i])) {
        tool[std::string(Key::AUTHORIZATION)] = token->reveal();
      } else {
        refuse = true;
      }
    }
    if (refuse) {
      throw qorv_core::ValueError(
          "MCP connector " + connector_name(tool) +
          " needs an access token obtained at request time, which a batch cannot do: its "
          "requests wait at the provider. Give the connector a static access token for "
          "batch use.");
    }
  }
  return config;
}

Json batch_request_body(std::string_view model_name, Json input, const Json& config) {
  Json body = Json::object();
  body[std::string(Key::MODEL)] = std::string(model_name);
  body[std::string(Key::INPUT)] = std::move(input);
  if (config.is_object()) {
    for (const auto& [key, value] : config.items()) body[key] = value;
  }
  return body;
}

Json batch_request_line(std::string_view custom_id, Json body) {
  Json line = Json::object();
  line[std::string(Key::CUSTOM_ID)] = std::string(custom_id);
  line[std::string(Key::METHOD)] = std::string(Key::METHOD_POST);
  line[std::string(Key::URL)] = std::string(OPENAI_RESPONSES_API_ENDPOINT);
  line[std::string(Key::BODY)] = std::move(body);
  return line;
}

// Line breaks go between the lines only: three requests give two breaks and none at the end, and
// no requests give an empty text.
std::string batch_input_file(const std::vector<Json>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += qorv_support::json::dumps(lines[i]);
  }
  return text;
}

// Returns the first problem found, or nullopt when the record can go on to the output mapping. The
// object test comes first because the later ones read members; a null status is accepted.
std::optional<std::string> response_record_error(const Json& body) {
  if (!body.is_object()) return "a Responses record is an object";
  if (!qorv_core::json_member(body, Key::ID).is_string()) return "field 'id' must be a string";
  const Json output = qorv_core::json_member(body, Key::OUTPUT);
  if (!output.is_array()) return "field 'output' must be a list";
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (!output[i].is_object()) return "output item " + std::to_string(i) + " is not an object";
    if (!qorv_core::json_member(output[i], Key::TYPE).is_string()) {
      return "output item " + std::to_string(i) + " has no 'type'";
    }
  }
  const Json status = qorv_core::json_member(body, Key::STATUS);
  if (!status.is_null() && !status.is_string()) return "field 'status' must be a string";
  return std::nullopt;
}

// The linear search keeps results in arrival order; a repeated id keeps its place and takes the
// newer output.
void put_result(BatchResults& results, std::string custom_id, LMOutput output) {
  for (auto& entry : results) {
    if (entry.first == custom_id) {
      entry.second = std::move(output);
      return;
    }
  }
  results.emplace_back(std::move(custom_id), std::move(output));
}

}  // namespace openai_batch_operations

using namespace openai_batch_operations;

namespace {

std::string quoted_or_none(const std::optional<std::string>& value) {
  return value ? qorv_core::py_repr(*value) : std::string("None");
}

LMOutput finish_with(Json finish_details) {
  LMOutput output;
  output.finish_details = std::move(finish_details);
  return output;
}

Json error_entry(std::string_view type, const std::string& message) {
  Json error = Json::object();
  error[std::string(Key::TYPE)] = std::string(type);
  error[std::string(Key::MESSAGE)] = message;
  return error;
}

Json error_details(std::string_view type, const std::string& message) {
  Json details = Json::object();
  details[std::string(Key::ERROR)] = error_entry(type, message);
  return details;
}

// Cancelling is left out because such a job has not ended yet; retrieve then gives an empty answer
// instead of raising.
bool ended_unsuccessfully(const std::string& status) {
  return status == OpenAIBatchStatus::FAILED || status == OpenAIBatchStatus::EXPIRED ||
         status == OpenAIBatchStatus::CANCELLED;
}

// Every non-blank line of a JSON Lines text, decoded; a line that is no JSON raises.
template <typename F>
void for_each_line(const std::string& text, F&& f) {
  // Each piece is a view into text, which must outlive the loop. On the last line end is the size
  // of the text, so start becomes size + 1 and the loop stops. A text of 1, a blank line and 2
  // calls f twice, with 1 and with 2.
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view piece(text.data() + start, end - start);
    if (piece.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos) {
      f(qorv_support::json::loads(piece));
    }
    start = end + 1;
  }
}

}  // namespace

OpenAIBatchOperations::OpenAIBatchOperations(OperationsInvoker& invoker, OpenAIOperationsHost& host)
    : BatchOperations(invoker), host_(host) {}

OpenAIBatchOperations::OpenAIBatchOperations(OpenAILMInvoker& invoker)
    : OpenAIBatchOperations(invoker, make_openai_operations_host(invoker)) {}

// owned_host_ must be initialised before host_, which refers to the object it owns; members follow
// their declaration order, not the order of this list.
OpenAIBatchOperations::OpenAIBatchOperations(OperationsInvoker& invoker,
                                             std::unique_ptr<OpenAIOperationsHost> host)
    : BatchOperations(invoker), owned_host_(std::move(host)), host_(*owned_host_) {}

const MethodSet& OpenAIBatchOperations::_supported_methods() const {
  static const MethodSet methods = {"create", "status", "retrieve", "list", "cancel", "invoke"};
  return methods;
}

Task<std::string> OpenAIBatchOperations::create(BatchRequests requests, Json hyperparameters) {
  // The lines are all built in memory before a client is requested, so a request that fails its
  // preparation leaves nothing uploaded.
  std::vector<Json> lines;
  lines.reserve(requests.size());
  const std::string model_name = host_.model_name();
  for (const auto& [request_id, input] : requests) {
    auto [messages, config] = host_.process_input(input, hyperparameters);
    Json items = host_.format_messages(messages);
    // Read from config before the next statement moves it, and from the same tools list, so that
    // the indices agree in batch_request_config.
    const auto authorizations =
        host_.mcp_authorizations(qorv_core::json_member(config, Key::TOOLS));
    Json body = batch_request_body(model_name, std::move(items),
                                   batch_request_config(std::move(config), authorizations));
    lines.push_back(batch_request_line(request_id, std::move(body)));
  }
  std::string file_text = batch_input_file(lines);

  std::string batch_id;
  // Capturing by reference holds because with_client is awaited while file_text and batch_id are
  // alive. file_text is moved into the upload, so the block can serve one run only.
  OpenAIClientBlock block = [&](qorv_clients::openai::Client& client) -> Task<void> {
    qorv_clients::openai::FileUpload upload{.filename = std::string(BATCH_INPUT_FILENAME),
                                            .data = std::move(file_text),
                                            .content_type = std::string(BATCH_INPUT_CONTENT_TYPE),
                                            .purpose = std::string(BATCH_FILE_PURPOSE)};
    Json file = co_await qorv_clients::openai::files_create(client, std::move(upload));
    // The batch refers to its requests by file id, so the upload has to finish first. The endpoint
    // is the same constant as the url in each line, and the two must stay equal.
    qorv_clients::openai::BatchCreate request{
        .input_file_id = text_member(file, Key::ID).value_or(""),
        .endpoint = std::string(OPENAI_RESPONSES_API_ENDPOINT),
        .completion_window = std::string(DEFAULT_BATCH_COMPLETION_WINDOW)};
    Json batch = co_await qorv_clients::openai::batches_create(client, std::move(request));
    batch_id = text_member(batch, Key::ID).value_or("");
  };
  co_await host_.with_client(std::move(block));
  _invoker._logger().info("Created batch job with ID " + qorv_core::py_repr(batch_id) + " with " +
                          std::to_string(lines.size()) + " requests.");
  co_return batch_id;
}

Task<BatchStatus> OpenAIBatchOperations::status(std::string batch_id) {
  Json batch;
  OpenAIClientBlock block = [&](qorv_clients::openai::Client& client) -> Task<void> {
    batch = co_await qorv_clients::openai::batches_retrieve(client, batch_id);
  };
  co_await host_.with_client(std::move(block));
  const std::string state = text_member(batch, Key::STATUS).value_or("");
  const BatchStatus mapped = _map_batch_status(state, BATCH_STATUS_MAP);
  _invoker._logger().info("Batch job " + qorv_core::py_repr(batch_id) + " status: " +
                          qorv_core::py_repr(std::string(qorv_core::enum_text(mapped))));
  co_return mapped;
}

Task<BatchResults> OpenAIBatchOperations::retrieve(std::string batch_id, Json) {
  Json batch;
  // A text left unset means its file was not asked for, which differs from a file with empty
  // content.
  std::optional<std::string> output_text;
  std::optional<std::string> error_text;
  OpenAIClientBlock block = [&](qorv_clients::openai::Client& client) -> Task<void> {
    batch = co_await qorv_clients::openai::batches_retrieve(client, batch_id);
    // Leaves the block only, not retrieve; the state is judged again below, once with_client is
    // done.
    if (text_member(batch, Key::STATUS) != std::string(OpenAIBatchStatus::COMPLETED)) co_return;
    // A batch whose every request failed has no output file, one where none failed has no
    // error file: only the files that exist are asked for.
    if (auto id = text_member(batch, BatchKey::OUTPUT_FILE_ID); id && !id->empty()) {
      output_text = co_await qorv_clients::openai::files_content(client, *id);
    }
    if (auto id = text_member(batch, BatchKey::ERROR_FILE_ID); id && !id->empty()) {
      error_text = co_await qorv_clients::openai::files_content(client, *id);
    }
  };
  co_await host_.with_client(std::move(block));

  const std::string state = text_member(batch, Key::STATUS).value_or("");
  if (state != OpenAIBatchStatus::COMPLETED) {
    const auto logger = _invoker._logger();
    const std::string not_done = "Batch job " + qorv_core::py_repr(batch_id) +
                                 " did not succeed with state " + qorv_core::py_repr(state) + ".";
    logger.info(not_done);
    const Json batch_errors = qorv_core::json_member(batch, BatchKey::ERRORS);
    if (qorv_core::json_truthy(batch_errors))
      logger.info("Error: " + qorv_core::py_str(batch_errors) + ".");
    if (ended_unsuccessfully(state)) {
      // An ended batch never produces results: an empty answer would read as "not yet".
      Json debug = Json::object();
      debug["batch_id"] = batch_id;
      debug["status"] = state;
      if (qorv_core::json_truthy(batch_errors)) debug["errors"] = batch_errors;
      throw qorv_inference::exceptions::InvokerRuntimeError(
          qorv_inference::exceptions::InvokerErrorArgs{
              .message = not_done, .class_name = _invoker.class_name(), .debug_info = debug});
    }
    // The job is still working, is being cancelled or has a state not recognised here, so the
    // caller gets no results and no error.
    co_return BatchResults{};
  }

  BatchResults results;
  // Output lines go in first, then error lines, each file in its own order. Output lines for q2
  // and q1 followed by an error line for q3 give q2, q1, q3; an error line whose id is already
  // present replaces that output.
  if (output_text) {
    for_each_line(*output_text, [&](const Json& data) {
      put_result(results, text_member(data, Key::CUSTOM_ID).value_or(""),
                 _process_batch_result(data));
    });
  }
  if (error_text) {
    for_each_line(*error_text, [&](const Json& data) {
      put_result(results, text_member(data, Key::CUSTOM_ID).value_or(""),
                 _process_batch_error(data));
    });
  }
  _invoker._logger().info(
      "Retrieved results for batch job with ID: " + qorv_core::py_repr(batch_id) + ".");
  co_return results;
}

Task<Json> OpenAIBatchOperations::list() {
  Json page;
  OpenAIClientBlock block = [&](qorv_clients::openai::Client& client) -> Task<void> {
    page = co_await qorv_clients::openai::batches_list(client);
  };
  co_await host_.with_client(std::move(block));
  co_return _batch_summaries(page, Key::STATUS, BATCH_STATUS_MAP);
}

Task<void> OpenAIBatchOperations::cancel(std::string batch_id) {
  // The record in the answer is dropped. The provider may still be winding the job down
  // afterwards, which status reports as CANCELING.
  OpenAIClientBlock block = [&](qorv_clients::openai::Client& client) -> Task<void> {
    (void)co_await qorv_clients::openai::batches_cancel(client, batch_id);
  };
  co_await host_.with_client(std::move(block));
  _log_cancelled(batch_id);
}

// Tests for three failures in order: a provider error, a missing body, a body of the wrong shape.
// Each is logged as a warning and returned as an output with finish details alone, so the failure
// of one line does not cost the caller the other results. Only a body that passes goes to the
// standard mapping.
LMOutput OpenAIBatchOperations::_process_batch_result(const Json& data) const {
  const auto logger = _invoker._logger();
  const std::optional<std::string> custom_id = text_member(data, Key::CUSTOM_ID);
  const Json error = qorv_core::json_member(data, Key::ERROR);
  if (qorv_core::json_truthy(error)) {
    logger.warning("Batch result for custom ID " + quoted_or_none(custom_id) +
                   " has a provider error: " + qorv_core::py_str(error) + ".");
    // The provider's error is handed on as it is, while the two cases below build an entry of
    // their own under the error key.
    return finish_with(error);
  }
  const Json body = qorv_core::json_member(qorv_core::json_member(data, Key::RESPONSE), Key::BODY);
  if (!qorv_core::json_truthy(body)) {
    const std::string text =
        "OpenAI batch result for custom ID " + quoted_or_none(custom_id) + " has no response body.";
    logger.warning(text);
    return finish_with(error_details("response_body_missing", text));
  }
  if (auto problem = response_record_error(body)) {
    const std::string text = "Failed to parse the OpenAI batch response body for custom ID " +
                             quoted_or_none(custom_id) + ".";
    logger.warning(text + "\n" + *problem);
    return finish_with(error_details("response_parse_error", text));
  }
  return host_.process_standard_output(body);
}

// Handles one line of the error file. A top-level error is treated as in the output file;
// otherwise the failure is an HTTP answer whose error sits in the response body.
LMOutput OpenAIBatchOperations::_process_batch_error(const Json& data) const {
  if (qorv_core::json_truthy(qorv_core::json_member(data, Key::ERROR)))
    return _process_batch_result(data);
  const std::optional<std::string> custom_id = text_member(data, Key::CUSTOM_ID);
  const Json response = qorv_core::json_member(data, Key::RESPONSE);
  Json details = qorv_core::json_member(qorv_core::json_member(response, Key::BODY), Key::ERROR);
  // details must be a non-empty object, since the status code is added to it as a member below;
  // anything else is replaced by a generic entry.
  if (!details.is_object() || details.empty()) {
    details = error_entry("batch_request_failed", "OpenAI batch request for custom ID " +
                                                      quoted_or_none(custom_id) +
                                                      " failed without error details.");
  }
  const Json status_code = qorv_core::json_member(response, Key::STATUS_CODE);
  // A status code already in the details is kept. A response with code 400 and a body error
  // holding only the message "bad" ends as that message with 400 beside it.
  if (!status_code.is_null() && !details.contains(std::string(Key::STATUS_CODE))) {
    details[std::string(Key::STATUS_CODE)] = status_code;
  }
  _invoker._logger().warning("Batch result for custom ID " + quoted_or_none(custom_id) +
                             " has a provider error: " + qorv_core::py_str(details) + ".");
  return finish_with(std::move(details));
}

}  // namespace qorv_inference::lm_invoker::operations::batch_operations
