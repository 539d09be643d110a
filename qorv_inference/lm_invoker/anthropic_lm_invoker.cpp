/*
 * Runs model calls against the Anthropic Messages API for the base invoker. Construction fills the
 * base options, then the attachment, tool and configuration defaults, then the client settings,
 * because building the configuration may already need a client. A call merges messages and
 * configuration in _request_body and sends that one JSON body from a block that is handed a
 * client; the reply becomes an LMOutput in one step or through a stream assembler. Both paths take
 * their structured-output handling from _output_settings. A change of tools or response schema is
 * undone when the rebuild it triggers throws.
 */
#include "qorv_inference/lm_invoker/anthropic_lm_invoker.hpp"

#include <exception>
#include <thread>
#include <utility>

#include "qorv_clients/anthropic/client.hpp"
#include "qorv_clients/client_options.hpp"
#include "qorv_clients/transport.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_access.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_core/value_repr.hpp"
#include "qorv_core/worker_pool.hpp"
#include "qorv_inference/exceptions/lm_answer_failures.hpp"
#include "qorv_inference/lm_invoker/anthropic/config.hpp"
#include "qorv_inference/lm_invoker/anthropic/format.hpp"
#include "qorv_inference/lm_invoker/anthropic/output.hpp"
#include "qorv_inference/lm_invoker/anthropic/stream.hpp"
#include "qorv_inference/lm_invoker/openai_client_settings.hpp"
#include "qorv_inference/lm_invoker/operations/batch_operations/anthropic_batch_operations.hpp"
#include "qorv_inference/lm_invoker/operations/file_operations/anthropic_file_operations.hpp"
#include "qorv_inference/lm_invoker/schema/anthropic.hpp"
#include "qorv_inference/lm_invoker/stream_driver.hpp"
#include "qorv_inference/utils/openai.hpp"
#include "qorv_inference/utils/plain_http.hpp"
#include "qorv_support/json/release.hpp"

namespace qorv_inference::lm_invoker {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::LMOutput;
namespace anthropic_wire = lm_invoker::schema::anthropic;

namespace {

// An exception_ptr gives no direct access to what it holds, so the text is reached by rethrowing.
// The pointer must be non-null. The message is copied into the returned string and so outlives the
// exception.
std::string error_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The record's `capabilities.thinking.types.adaptive.supported`; a record without one of those
// fields fails naming the first one missing, by its dotted path.
const Json& adaptive_support_flag(const Json& record) {
  static constexpr const char* PATH[] = {"capabilities", "thinking", "types", "adaptive",
                                         "supported"};
  const Json* node = &record;
  std::string path;
  for (const char* field : PATH) {
    // The path grows before the check, so the message ends with the field that failed: a record
    // with `capabilities` but no `thinking` in it reports "capabilities.thinking".
    path += path.empty() ? field : std::string(".") + field;
    if (!node->is_object() || !node->contains(field)) {
      throw qorv_core::ValueError("The model record has no `" + path + "`.");
    }
    node = &node->at(field);
  }
  // Points into the caller's record, which must outlive the returned reference.
  return *node;
}

}  // namespace

// ---- construction ----

BaseLMInvokerOptions AnthropicLMInvoker::prepare(Options& options) {
  qorv_core::check_optional_packages("anthropic", {.extras = "anthropic"});
  // Validated once; the base receives the record.
  qorv_core::RetryConfig retry = _build_retry_config(options.retry_config);
  // Written back into the caller's options, because the constructor body later reads this same
  // field with std::get<RetryConfig>, which throws if the variant holds another alternative.
  options.retry_config = std::move(retry);
  qorv_inference::schema::ModelId id;
  id.provider = qorv_inference::schema::ModelProvider::ANTHROPIC;
  id.name = options.model_name;
  return base_lm_invoker_options(std::move(id), options);
}

// prepare runs on the parameter itself, before the body, so the body sees the validated retry
// record while the key and the client keywords are still there to be consumed.
AnthropicLMInvoker::AnthropicLMInvoker(Options options) : BaseLMInvoker(prepare(options)) {
  _supported_attachments = {qorv_inference::schema::AttachmentType::DOCUMENT,
                            qorv_inference::schema::AttachmentType::IMAGE};
  _supported_url_attachments = {qorv_inference::schema::AttachmentType::DOCUMENT,
                                qorv_inference::schema::AttachmentType::IMAGE};
  _supported_native_tools = {qorv_inference::schema::NativeToolType::CODE_INTERPRETER,
                             qorv_inference::schema::NativeToolType::SKILL,
                             qorv_inference::schema::NativeToolType::WEB_SEARCH};
  _required_config = Json::object();
  // The Messages API requires max_tokens in each request, so a value has to be present even when
  // the hyperparameters give none.
  _required_config[anthropic_wire::Key::MAX_TOKENS] = DEFAULT_MAX_TOKENS;
  Json cache_control = Json::object();
  cache_control[anthropic_wire::Key::TYPE] = anthropic_wire::InputType::EPHEMERAL;
  _default_config = Json::object();
  _default_config[anthropic_wire::Key::CACHE_CONTROL] = std::move(cache_control);
  // `_request_body` copies the tools into the body as they are.
  _prewritten_config_keys = {std::string(anthropic_wire::Key::TOOLS)};

  // The client keywords exist before the configuration is built: the adaptive-thinking check
  // makes its client from them.
  const auto& retry = std::get<qorv_core::RetryConfig>(*options.retry_config);
  // Consumes the key: from here on it is read from client_settings_, not from options.
  anthropic::ClientSetup setup =
      anthropic::client_setup(options.model_kwargs, std::move(options.api_key), retry.timeout);
  client_settings_ = std::move(setup.settings);
  PersistentClientMixin::client_kwargs = std::move(setup.client_kwargs);
  // A value that would split a request is refused here, not at the first call.
  qorv_clients::anthropic::check_options(anthropic::client_options(client_settings_, nullptr));
  // No key at all is the caller's error now, before any request, as with every other
  // provider; the client itself still reads the variable when the key is left out.
  if (!client_settings_.api_key || client_settings_.api_key->empty()) {
    (void)qorv_clients::require_api_key(std::nullopt, qorv_clients::anthropic::API_KEY_ENV);
  }
  // has_key can be true without a test, since the check above has already thrown when neither the
  // settings nor the environment supply a key.
  if (client_settings_.base_url) {
    utils::warn_if_key_over_plain_http(_logger(), BaseLMInvoker::_model_id.to_log_string(),
                                       *client_settings_.base_url, /*has_key=*/true);
  }

  // Called from this constructor and not from a base one: during base construction a virtual call
  // would not reach this class's overrides, such as _build_config.
  finish_construction();

  // Comes last, so a constructor that throws in an earlier step has registered nothing.
  _register_client();
}

AnthropicLMInvoker::~AnthropicLMInvoker() = default;

// Builds a client from the stored settings, over the injected transport when the client
// configuration holds one. The wrapper gets no no-op hook here, unlike the one in
// _create_call_client, because this client is not shared between calls' wrappers.
std::shared_ptr<AnthropicClient> AnthropicLMInvoker::_create_client() {
  auto raw = std::make_shared<qorv_clients::anthropic::Client>(anthropic::client_options(
      client_settings_, PersistentClientMixin::client_config->http_client()));
  return std::make_shared<AnthropicClient>(std::move(raw));
}

std::shared_ptr<AnthropicClient> AnthropicLMInvoker::_create_call_client() {
  // An injected transport is used as given; the sharing below exists to supply an unpooled
  // transport, which an injected one replaces.
  if (PersistentClientMixin::client_config->http_client()) return _create_client();
  // A model call's connection ends with the call: the calls share the provider client over a
  // transport that keeps no idle connection, and a call's own is only the wrapper it closes,
  // whose close leaves the shared client as it is.
  std::shared_ptr<qorv_clients::anthropic::Client> shared = call_client_.get(
      client_settings_.api_key.has_value(), qorv_clients::anthropic::API_KEY_ENV, [this] {
        // Same settings as in _create_client; only the transport differs.
        return std::make_shared<qorv_clients::anthropic::Client>(
            anthropic::client_options(client_settings_, qorv_clients::make_unpooled_http()));
      });
  return std::make_shared<AnthropicClient>(
      std::move(shared), client_management::noop_hook<qorv_clients::anthropic::Client>);
}

std::shared_ptr<qorv_clients::anthropic::Client> AnthropicLMInvoker::client() const {
  if (_is_ephemeral()) {
    throw qorv_core::RuntimeError(
        "client is not available in ephemeral mode; no client is retained between calls.");
  }
  // Null means that a persistent invoker holds no client at the moment, so callers have to check
  // the result before use.
  return _client ? _client->raw_client() : nullptr;
}

std::unique_ptr<operations::batch_operations::BatchOperations> AnthropicLMInvoker::_make_batch() {
  // The namespace receives the invoker itself, so its requests can go through with_client and
  // follow the same client lifecycle. The file namespace below is made the same way.
  return std::make_unique<operations::batch_operations::AnthropicBatchOperations>(*this);
}
std::unique_ptr<operations::file_operations::FileOperations> AnthropicLMInvoker::_make_file() {
  return std::make_unique<operations::file_operations::AnthropicFileOperations>(*this);
}

// ---- settings whose rebuild may fail ----

void AnthropicLMInvoker::set_tools(
    std::optional<std::vector<qorv_inference::schema::LMTool>> new_tools) {
  // The base setter may have changed these three members by the time its rebuild throws. Thinking
  // and configuration need no copy here, because _build_config assigns them only after it has
  // succeeded.
  auto saved_tools = tools;
  auto saved_native = native_tools;
  auto saved_dict = _tool_dict;
  try {
    BaseLMInvoker::set_tools(std::move(new_tools));
  } catch (...) {
    tools = std::move(saved_tools);
    native_tools = std::move(saved_native);
    _tool_dict = std::move(saved_dict);
    // Rethrows the original exception, so the caller sees the cause of the failed rebuild with the
    // old tools already back in place.
    throw;
  }
}

void AnthropicLMInvoker::set_response_schema(
    std::optional<qorv_inference::schema::ResponseSchema> new_schema) {
  // Same pattern as set_tools, with the schema as the one member to restore.
  auto saved = response_schema;
  try {
    BaseLMInvoker::set_response_schema(std::move(new_schema));
  } catch (...) {
    response_schema = std::move(saved);
    throw;
  }
}

// ---- request configuration ----

void AnthropicLMInvoker::_build_config() {
  // Built on copies: a failure leaves the tools, thinking and configuration as they were.
  std::vector<qorv_inference::schema::NativeTool> native = native_tools;
  // The builder completes the thinking settings in place, so it works on this copy and the member
  // stays untouched until the end.
  qorv_inference::schema::ThinkingConfig completed = thinking;
  const std::string name = model_name().value_or("");
  anthropic::BuiltinConfigInput input{
      .tools = tools, .native_tools = native, .thinking = completed};
  if (response_schema) {
    const qorv_inference::schema::ResponseSchema& schema = *response_schema;
    // Set only when a schema exists. The block refers to the schema inside response_schema, so it
    // must be run before that member changes.
    input.schema_tool = [&schema] { return _create_response_schema_tool(schema); };
  }
  // Handed over as a question and not as an answer: the check is a blocking network request, so
  // its cost arises only if the builder asks.
  input.supports_adaptive = [this, &name] {
    return _supports_adaptive_thinking(client_settings_, name);
  };
  Json config = anthropic::build_builtin_config(input);
  // The commit point: building the configuration was the last step expected to fail, and the three
  // results are now moved in together so that they match each other.
  native_tools = std::move(native);
  thinking = std::move(completed);
  _builtin_config = std::move(config);
}

// Does the thinking part of _build_config alone. Settings and model name come from the arguments,
// so the support check can concern another model or connection than the invoker's own. The member
// is replaced only after the builder returns.
void AnthropicLMInvoker::_build_thinking_config(const anthropic::ClientSettings& settings,
                                                const std::string& name) {
  qorv_inference::schema::ThinkingConfig completed = thinking;
  anthropic::build_thinking_config(completed,
                                   [&] { return _supports_adaptive_thinking(settings, name); });
  thinking = std::move(completed);
}

bool AnthropicLMInvoker::_supports_adaptive_thinking(const anthropic::ClientSettings& settings,
                                                     const std::string& name) const {
  // Both variables are written by the worker and read here after join, which orders the accesses;
  // no lock or atomic is needed.
  std::exception_ptr failure;
  bool supported = false;
  // A thread of its own: the caller may be inside a coroutine, whose loop must not be used.
  std::thread worker([&] {
    // An exception that leaves a thread's function ends the program, so each one is caught here
    // and carried out through failure.
    try {
      auto check = qorv_core::syncify([&]() -> Task<Json> {
        qorv_clients::anthropic::Client client(anthropic::client_options(settings, nullptr));
        // co_await is not allowed inside a catch handler. The error is therefore kept, the client
        // closed on both paths, and the error rethrown afterwards.
        std::exception_ptr error;
        Json record;
        try {
          record = co_await client.models_retrieve(name);
        } catch (...) {
          error = std::current_exception();
        }
        co_await client.close();
        if (error) std::rethrow_exception(error);
        co_return record;
      });
      // The record needs a name: flag is a reference into it.
      const Json record = check();
      const Json& flag = adaptive_support_flag(record);
      // A flag that is present but false gives a quiet false, while a missing field throws and
      // ends in the warning below.
      supported = qorv_core::json_truthy(flag);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // Blocks the calling thread until the request is over. This also keeps the worker's by-reference
  // captures valid, as they point at this function's locals and arguments.
  worker.join();
  if (failure) {
    // The text goes in as an argument, not as the format, so a percent sign in an error message is
    // not read as a conversion.
    _logger().warning("%s",
                      "Failed to check model adaptive thinking support: " + error_text(failure));
    // A failed check counts as no support, so a network error here does not make building the
    // configuration fail.
    return false;
  }
  return supported;
}

Json AnthropicLMInvoker::_format_tool(const qorv_core::Tool& tool) const {
  return anthropic::format_tool(tool);
}

std::optional<Json> AnthropicLMInvoker::_format_native_tool(
    const qorv_inference::schema::NativeTool& tool) const {
  return anthropic::format_native_tool(tool);
}

// ---- model information ----

Task<qorv_inference::schema::ContextWindow> AnthropicLMInvoker::_get_context_window() {
  const std::string name = model_name().value_or("");
  // Capturing by reference works because name lives in this coroutine's frame, which stays alive
  // while with_client is awaited.
  auto call = [&name](qorv_clients::anthropic::Client& client) -> Task<Json> {
    Json record = co_await client.models_retrieve(name);
    co_return record;
  };
  Json record = co_await with_client(std::move(call));
  // Keeps three cases apart: a missing key is a malformed response and throws ProviderError, null
  // means that no limit is stated, and a value such as 4096.5 or a text throws ValueError. An
  // integer such as 200000 is returned as it is.
  auto limit = [&record](std::string_view key) -> std::optional<std::int64_t> {
    if (!record.is_object() || !record.contains(key)) {
      throw qorv_clients::ProviderError("anthropic.APIResponseValidationError",
                                        "The model record has no `" + std::string(key) + "`.");
    }
    const Json& value = record.at(key);
    if (value.is_null()) return std::nullopt;
    if (!value.is_number_integer()) {
      throw qorv_core::ValueError("The model record's " + std::string(key) +
                                  " is not a whole number.");
    }
    return value.get<std::int64_t>();
  };
  // Initializers run in order, so a record that lacks both fields is reported for
  // max_input_tokens. The output limit is read from the record's max_tokens field.
  qorv_inference::schema::ContextWindow window{
      .max_input_tokens = limit("max_input_tokens"),
      .max_output_tokens = limit(anthropic_wire::Key::MAX_TOKENS)};
  window.validate();
  co_return window;
}

Task<std::int64_t> AnthropicLMInvoker::_count_input_tokens(Json messages, Json config) {
  Json count_config = Json::object();
  // Counting produces no output, and its endpoint takes no max_tokens. The other keys are kept
  // because the system text and tools add to the input count.
  for (auto it = config.begin(); it != config.end(); ++it) {
    if (it.key() != anthropic_wire::Key::MAX_TOKENS) count_config[it.key()] = it.value();
  }
  Json body = _request_body(std::move(messages), count_config);
  auto call = [&body](qorv_clients::anthropic::Client& client) -> Task<Json> {
    // The body is moved out, so this block can be run only once.
    Json result = co_await client.messages_count_tokens(std::move(body));
    co_return result;
  };
  Json result = co_await with_client(std::move(call));
  const Json& count = qorv_core::json_member(result, "input_tokens");
  // A count that is missing or not an integer raises an error, so it is not mistaken for zero
  // tokens.
  if (!count.is_number_integer()) {
    throw qorv_clients::ProviderError(
        "anthropic.APIResponseValidationError",
        "The input token count response has no integer `input_tokens`.");
  }
  co_return count.get<std::int64_t>();
}

// ---- model call ----

Json AnthropicLMInvoker::_request_body(Json messages, const Json& config) const {
  // The copy loop at the end would let a configuration key overwrite the invoker's own model or
  // messages. Such a key is refused by name, in the wording of a duplicate keyword argument.
  for (std::string_view fixed : {std::string_view("model"), std::string_view("messages")}) {
    if (config.contains(fixed)) {
      throw qorv_core::TypeError("messages.create() got multiple values for keyword argument '" +
                                 std::string(fixed) + "'");
    }
  }
  Json body = Json::object();
  // Room for every member: an ordered object that grows copies its values (the messages).
  body.get_ref<Json::object_t&>().reserve(2 + (config.is_object() ? config.size() : 0));
  body["model"] = model_name().value_or("");
  body["messages"] = std::move(messages);
  // The configuration follows the two fixed keys in its own order: with max_tokens and system the
  // body has four members, matching the reserved 2 + 2. Values are copied because the caller keeps
  // its configuration.
  for (auto it = config.begin(); it != config.end(); ++it) body[it.key()] = it.value();
  return body;
}

anthropic::OutputSettings AnthropicLMInvoker::_output_settings() const {
  anthropic::OutputSettings settings;
  if (!response_schema) return settings;
  // A schema given as JSON counts as absent when it is null or empty, so the reply is then handled
  // as ordinary output. Any other form of schema turns structured output on.
  if (const auto* mapping = std::get_if<Json>(&*response_schema)) {
    if (mapping->is_null() || mapping->empty()) return settings;
  }
  // The block captures this, so the settings must not outlive the invoker.
  settings.structured = [this](const Json& input) { return _extract_structured_output(input); };
  return settings;
}

// Not a coroutine: it returns the chosen path's task. streamer is dereferenced only when stream is
// true and must then be non-null. config is passed on by reference and must live until the
// standard path has built its body from it.
Task<LMOutput> AnthropicLMInvoker::_invoke(Json messages, const Json& config,
                                           OutputTransformerChain* streamer, bool stream) {
  // No frame of its own: a stream holds the frames of its call chain for its whole life.
  if (stream) return _invoke_streaming(std::move(messages), config, *streamer);
  return _invoke_standard(std::move(messages), config);
}

Task<LMOutput> AnthropicLMInvoker::_invoke_standard(Json messages, const Json& config) {
  Json body = _request_body(std::move(messages), config);
  // The body is captured by reference and moved into the request, so the block is good for one
  // run. The frame of this coroutine keeps it alive until the await below ends.
  auto call = [this, &body](qorv_clients::anthropic::Client& client) -> Task<LMOutput> {
    Json message = co_await client.messages_create(std::move(body));
    // Not a message (empty, null, an array, a text, no content list): a fault, never an
    // empty answer.
    if (!anthropic::get_value(message, anthropic_wire::Key::CONTENT).is_array()) {
      exceptions::raise_invalid_response(class_name(), message, anthropic_wire::Key::CONTENT,
                                         "anthropic.APIResponseValidationError");
    }
    LMOutput output = _process_standard_output(message);
    // Comes after the output has been built, since message is not read past this point.
    qorv_support::json::release(message);
    co_return output;
  };
  LMOutput output = co_await _with_call_client(std::move(call));
  co_return output;
}

LMOutput AnthropicLMInvoker::_process_standard_output(const Json& message) const {
  return anthropic::process_standard_output(message, _output_settings());
}

// The body is built before the task is returned, so a refused configuration throws from the call
// itself and config need not live longer. streamer is captured by reference and has to outlive the
// task.
Task<LMOutput> AnthropicLMInvoker::_invoke_streaming(Json messages, const Json& config,
                                                     OutputTransformerChain& streamer) {
  // No frame of its own: the block carries the body into the client's call.
  auto call = [this, body = _request_body(std::move(messages), config),
               &streamer](qorv_clients::anthropic::Client& client) mutable -> Task<LMOutput> {
    qorv_clients::anthropic::EventStream events = co_await client.messages_stream(std::move(body));
    // One assembler per call, so no partial blocks carry over from one stream to another.
    anthropic::StreamAssembler assembler(_output_settings());
    // Made at the stream's end: the driver's frame has no room for an output.
    std::unique_ptr<LMOutput> output;
    co_await drive_stream_into(output, events, assembler, streamer);
    // Relies on the driver having set output whenever it returns normally; a stream that breaks
    // off leaves through an exception before this line.
    co_return std::move(*output);
  };
  return _with_call_client(std::move(call));
}

// ---- message formatting ----

std::pair<std::vector<qorv_inference::schema::Message>, Json>
AnthropicLMInvoker::_handle_system_message(
    std::vector<qorv_inference::schema::Message> messages) const {
  auto [rest, system] = _separate_system_message(std::move(messages));
  Json config = Json::object();
  // A missing and an empty system text are treated alike: the key is left out of the
  // configuration. A non-empty one reaches the body through _request_body's copy loop.
  if (system && !system->empty()) config[anthropic_wire::Key::SYSTEM] = *system;
  return {std::move(rest), std::move(config)};
}

Json AnthropicLMInvoker::_format_messages(
    const std::vector<qorv_inference::schema::Message>& messages) const {
  Json out = Json::array();
  for (const auto& message : messages) {
    Json blocks = Json::array();
    for (const auto& content : message.contents) {
      Json block = _parse_content(content);
      // Null is the signal from _parse_thinking that a content has no block. Only that content is
      // dropped: a message with such a thinking and one text still gives an entry with one block.
      if (block.is_null()) {
        // Another provider's reasoning: the API refuses a thinking block without a signature.
        const auto* thought = std::get_if<qorv_inference::schema::Thinking>(&content);
        _logger().debug("%s", "Skipping a thinking content of type " +
                                  qorv_core::get_value_repr(Json(thought ? thought->type : "")) +
                                  ": it has no Anthropic thinking block.");
        continue;
      }
      blocks.push_back(std::move(block));
    }
    Json entry = Json::object();
    entry[anthropic_wire::Key::ROLE] = qorv_core::enum_text(message.role);
    entry[anthropic_wire::Key::CONTENT] = std::move(blocks);
    out.push_back(std::move(entry));
  }
  return out;
}

// The pointer is dereferenced for the converter, so it must be non-null. The same holds for the
// URL variant below.
Json AnthropicLMInvoker::_parse_attachment(
    const qorv_inference::schema::AttachmentPtr& content) const {
  return anthropic::parse_attachment(*content);
}

Json AnthropicLMInvoker::_parse_url_attachment(
    const qorv_inference::schema::AttachmentPtr& content) const {
  return anthropic::parse_url_attachment(*content);
}

Json AnthropicLMInvoker::_parse_tool_call(const qorv_inference::schema::ToolCall& content) const {
  return anthropic::parse_tool_call(content);
}

Json AnthropicLMInvoker::_parse_tool_result(
    const qorv_inference::schema::ToolResult& content) const {
  return anthropic::parse_tool_result(content);
}

Json AnthropicLMInvoker::_parse_thinking(const qorv_inference::schema::Thinking& content) const {
  std::optional<Json> block = anthropic::parse_thinking(content);
  // Turns the converter's empty optional into JSON null, the value _format_messages tests for when
  // it skips a content.
  return block ? std::move(*block) : Json(nullptr);
}

// The second argument is part of the base signature and has no effect here.
Json AnthropicLMInvoker::_parse_text(const std::string& content, const Json&) const {
  return anthropic::parse_text(content);
}

}  // namespace qorv_inference::lm_invoker

namespace qorv_inference::lm_invoker {

// Overridden so that copy_of is given this class as its static type, not a base.
std::shared_ptr<BaseLMInvoker> AnthropicLMInvoker::_copy() const {
  return copy_of(*this);
}

}  // namespace qorv_inference::lm_invoker
