/*
 * Runs Anthropic message batches through the host interface. Creation has the host prepare each
 * input, splits the resulting configuration into request parameters and options of the batch call,
 * and submits everything at once. Each remote operation opens one client scope with a block that
 * captures the locals of its coroutine by reference; awaiting that scope before reading them keeps
 * the references valid. Retrieval maps the result lines one by one, giving a succeeded message the
 * same treatment as a standard invocation and keeping other outcomes as finish details.
 */
#include "qorv_inference/lm_invoker/operations/batch_operations/anthropic_batch_operations.hpp"

#include "qorv_clients/anthropic/batches.hpp"
#include "qorv_clients/anthropic/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_access.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/lm_invoker/anthropic_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/schema/anthropic.hpp"

namespace qorv_inference::lm_invoker::operations::batch_operations {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::BatchStatus;
using qorv_inference::schema::LMOutput;

namespace anthropic_batch_operations {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::BatchStatus;
using qorv_inference::schema::LMOutput;
using Key = qorv_inference::lm_invoker::schema::anthropic::Key;
using OutputType = qorv_inference::lm_invoker::schema::anthropic::OutputType;

// Fields of the Message Batches records that the shared vocabulary does not name.
struct BatchKey {
  static constexpr std::string_view CUSTOM_ID = "custom_id";
  static constexpr std::string_view PARAMS = "params";
  static constexpr std::string_view MODEL = "model";
  static constexpr std::string_view MESSAGES = "messages";
  static constexpr std::string_view RESULT = "result";
  static constexpr std::string_view MESSAGE = "message";
  static constexpr std::string_view ERROR = "error";
  static constexpr std::string_view PROCESSING_STATUS = "processing_status";
};

// Settings of the HTTP call that creates the batch, as opposed to parameters of a single request.
// The two functions below split a configuration on this set, one skipping these keys and the other
// keeping only them, so a key never lands on both sides.
const std::set<std::string, std::less<>> CREATE_BATCH_KEYS = {
    std::string(Key::BETAS), std::string(Key::EXTRA_HEADERS), std::string(Key::EXTRA_QUERY),
    std::string(Key::EXTRA_BODY), std::string(Key::TIMEOUT)};

// An ended batch maps to FINISHED even when some of its requests errored, expired or were
// cancelled; those outcomes show only in the individual results.
const BatchStatusMap BATCH_STATUS_MAP = {
    {std::string(OutputType::IN_PROGRESS), BatchStatus::IN_PROGRESS},
    {std::string(OutputType::CANCELING), BatchStatus::CANCELING},
    {std::string(OutputType::ENDED), BatchStatus::FINISHED},
};

// Builds the parameters of one batch entry. With a configuration of {"max_tokens": 100, "timeout":
// 30}, the entry gets the model, the messages and max_tokens, while timeout is left to
// batch_call_options.
Json batch_request_params(std::string_view model_name, Json messages, const Json& config) {
  Json params = Json::object();
  params[std::string(BatchKey::MODEL)] = std::string(model_name);
  params[std::string(BatchKey::MESSAGES)] = std::move(messages);
  if (!config.is_object()) return params;
  for (const auto& [key, value] : config.items()) {
    if (CREATE_BATCH_KEYS.count(key)) continue;
    // Both keys were filled in above, so a configuration that also carries one is rejected here;
    // falling through would silently overwrite the prepared value.
    if (key == BatchKey::MODEL || key == BatchKey::MESSAGES) {
      throw qorv_core::TypeError(
          "MessageCreateParamsNonStreaming() got multiple values for keyword argument " +
          qorv_core::py_repr(key));
    }
    params[key] = value;
  }
  return params;
}

// The other half of the split: a configuration that is not an object, or holds none of the call
// keys, gives an empty object.
Json batch_call_options(const Json& config) {
  Json options = Json::object();
  if (!config.is_object()) return options;
  for (const auto& [key, value] : config.items()) {
    if (CREATE_BATCH_KEYS.count(key)) options[key] = value;
  }
  return options;
}

namespace {

// A value of any type but text counts as absent, which leaves the fallback to the caller: creation
// throws, while the status lookup goes on with an empty text.
std::optional<std::string> text_member(const Json& record, std::string_view key) {
  Json value = qorv_core::json_member(record, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

LMOutput finish_with(Json finish_details) {
  LMOutput output;
  output.finish_details = std::move(finish_details);
  return output;
}

// A repeated custom id replaces the earlier result in its place, as a mapping would.
void put_result(BatchResults& results, std::string custom_id, LMOutput output) {
  // The linear scan keeps results in order of first arrival: ids a, b, a end as a with the third
  // output, followed by b. Every insertion walks the list, so the cost grows with the square of
  // the batch size.
  for (auto& entry : results) {
    if (entry.first == custom_id) {
      entry.second = std::move(output);
      return;
    }
  }
  results.emplace_back(std::move(custom_id), std::move(output));
}

}  // namespace

}  // namespace anthropic_batch_operations

namespace abo = anthropic_batch_operations;

// Borrows the host, which must outlive this object; the ownership member stays empty.
AnthropicBatchOperations::AnthropicBatchOperations(OperationsInvoker& invoker,
                                                   AnthropicOperationsHost& host)
    : BatchOperations(invoker), host_(host) {}

// The host created here refers back to the invoker, so the invoker must outlive these operations.
AnthropicBatchOperations::AnthropicBatchOperations(AnthropicLMInvoker& invoker)
    : AnthropicBatchOperations(invoker, make_anthropic_operations_host(invoker)) {}

// host_ is bound by dereferencing owned_host_, so the class must declare owned_host_ first, as
// members are initialised in declaration order. The pointer must not be null.
AnthropicBatchOperations::AnthropicBatchOperations(OperationsInvoker& invoker,
                                                   std::unique_ptr<AnthropicOperationsHost> host)
    : BatchOperations(invoker), owned_host_(std::move(host)), host_(*owned_host_) {}

const MethodSet& AnthropicBatchOperations::_supported_methods() const {
  static const MethodSet methods = {"create", "status", "retrieve", "list", "cancel", "invoke"};
  return methods;
}

// All inputs are prepared before a client scope opens, so an input that fails preparation raises
// with nothing sent.
Task<std::string> AnthropicBatchOperations::create(BatchRequests requests, Json hyperparameters) {
  if (requests.empty()) throw qorv_core::ValueError("Requests cannot be empty.");

  // Only the first request decides the options of the batch call.
  Json options =
      abo::batch_call_options(host_.process_input(requests.front().second, hyperparameters).second);
  const std::string model_name = host_.model_name();
  Json entries = Json::array();
  for (const auto& [request_id, input] : requests) {
    // The first request is prepared a second time here, now for its own entry. Call options found
    // in the configuration are dropped by batch_request_params.
    auto [messages, config] = host_.process_input(input, hyperparameters);
    Json entry = Json::object();
    entry[std::string(abo::BatchKey::CUSTOM_ID)] = request_id;
    entry[std::string(abo::BatchKey::PARAMS)] =
        abo::batch_request_params(model_name, host_.format_messages(messages), config);
    entries.push_back(std::move(entry));
  }

  Json batch;
  // The block moves both the entries and the options away, so it is good for a single run.
  AnthropicClientBlock block = [&](qorv_clients::anthropic::Client& client) -> Task<void> {
    options[std::string(abo::Key::REQUESTS)] = std::move(entries);
    batch = co_await qorv_clients::anthropic::batches_create(client, std::move(options));
  };
  co_await host_.with_client(std::move(block));
  const std::optional<std::string> created = abo::text_member(batch, abo::Key::ID);
  // Without its id the batch can be neither polled nor fetched: not a success.
  if (!created || created->empty()) {
    throw qorv_core::RuntimeError("The provider's answer to the batch creation has no batch id: " +
                                  qorv_core::py_str(batch));
  }
  const std::string& batch_id = *created;
  _invoker._logger().info("Created batch job with ID " + qorv_core::py_repr(batch_id) + " with " +
                          std::to_string(requests.size()) + " requests.");
  co_return batch_id;
}

Task<BatchStatus> AnthropicBatchOperations::status(std::string batch_id) {
  Json batch;
  AnthropicClientBlock block = [&](qorv_clients::anthropic::Client& client) -> Task<void> {
    batch = co_await qorv_clients::anthropic::batches_retrieve(client, batch_id);
  };
  co_await host_.with_client(std::move(block));
  // A record without a text status is looked up as empty text, so _map_batch_status decides what
  // an unmapped status becomes.
  const BatchStatus mapped =
      _map_batch_status(abo::text_member(batch, abo::BatchKey::PROCESSING_STATUS).value_or(""),
                        abo::BATCH_STATUS_MAP);
  _invoker._logger().info("Batch job " + qorv_core::py_repr(batch_id) + " status: " +
                          qorv_core::py_repr(std::string(qorv_core::enum_text(mapped))));
  co_return mapped;
}

// The second argument is part of the common signature and is ignored here. Mapping happens inside
// the client scope, so an ephemeral client closes only after the last line is mapped, and an
// exception from one line abandons the whole retrieval.
Task<BatchResults> AnthropicBatchOperations::retrieve(std::string batch_id, Json) {
  BatchResults results;
  AnthropicClientBlock block = [&](qorv_clients::anthropic::Client& client) -> Task<void> {
    const std::vector<Json> lines =
        co_await qorv_clients::anthropic::batches_results(client, batch_id);
    _invoker._logger().info(
        "Retrieved results for batch job with ID: " + qorv_core::py_repr(batch_id) + ".");
    // One result at a time: each mapping finishes before the next result is taken.
    for (const Json& line : lines) {
      LMOutput output = co_await _process_batch_result(line);
      abo::put_result(results, abo::text_member(line, abo::BatchKey::CUSTOM_ID).value_or(""),
                      std::move(output));
    }
  };
  co_await host_.with_client(std::move(block));
  co_return results;
}

// Turns one result line into an output without throwing for a request that failed: the caller
// recognises such a request by its finish details. For {"type": "errored", "error": {...}} these
// are the inner error object.
Task<LMOutput> AnthropicBatchOperations::_process_batch_result(const Json& line) {
  const Json result = qorv_core::json_member(line, abo::BatchKey::RESULT);
  const std::optional<std::string> type = abo::text_member(result, abo::Key::TYPE);
  // An empty optional compares unequal to every type, so a line without a readable type reaches
  // the last return.
  if (type == abo::OutputType::SUCCEEDED) {
    co_return co_await host_.process_standard_output(
        qorv_core::json_member(result, abo::BatchKey::MESSAGE));
  }
  if (type == abo::OutputType::ERRORED) {
    const Json error = qorv_core::json_member(result, abo::BatchKey::ERROR);
    // An errored line without its error response keeps the whole result rather than nothing.
    co_return abo::finish_with(error.is_object() ? error : result);
  }
  // Other outcomes, such as cancelled or expired, keep the whole result so that its type stays
  // readable. Anything that is not an object is replaced by an empty one, so the finish details
  // are an object on this path too.
  co_return abo::finish_with(result.is_object() ? result : Json::object());
}

// Makes a single listing call without paging arguments, so the summaries cover just what that call
// returns. They are built after the client scope has ended, from the local copy of the page.
Task<Json> AnthropicBatchOperations::list() {
  Json page;
  AnthropicClientBlock block = [&](qorv_clients::anthropic::Client& client) -> Task<void> {
    page = co_await qorv_clients::anthropic::batches_list(client);
  };
  co_await host_.with_client(std::move(block));
  co_return _batch_summaries(page, abo::BatchKey::PROCESSING_STATUS, abo::BATCH_STATUS_MAP);
}

Task<void> AnthropicBatchOperations::cancel(std::string batch_id) {
  // The returned record is discarded, and the log line below is reached only if the call did not
  // throw. Cancellation is a request: the batch can report CANCELING for a while before it ends,
  // so poll status() for the final state.
  AnthropicClientBlock block = [&](qorv_clients::anthropic::Client& client) -> Task<void> {
    (void)co_await qorv_clients::anthropic::batches_cancel(client, batch_id);
  };
  co_await host_.with_client(std::move(block));
  _log_cancelled(batch_id);
}

}  // namespace qorv_inference::lm_invoker::operations::batch_operations
