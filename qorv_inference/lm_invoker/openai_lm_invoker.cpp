/*
 * Sends one model's requests to OpenAI's Responses API and maps the answers, whole or streamed, to
 * an LMOutput. Construction sets the fields first, then the client settings, then registers the
 * client that _create_client builds from them. _build_config turns tools, response schema and
 * thinking into the reusable _builtin_config and keeps connector credentials apart in mcp_auth_. A
 * model call or token count works on its own copy of the configuration, puts the connector tokens
 * into that copy and sends it through with_client. Standard and streamed answers share
 * _process_output_components, so both are mapped by the same rules.
 */
#include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"

#include <chrono>
#include <variant>

#include "qorv_clients/openai/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_access.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/option_holder_detail.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_inference/client_management/connection_identity.hpp"
#include "qorv_inference/exceptions/lm_answer_failures.hpp"
#include "qorv_inference/lm_invoker/openai/format.hpp"
#include "qorv_inference/lm_invoker/openai/output.hpp"
#include "qorv_inference/lm_invoker/openai/stream.hpp"
#include "qorv_inference/lm_invoker/operations/batch_operations/openai_batch_operations.hpp"
#include "qorv_inference/lm_invoker/operations/data_store_operations/openai_data_store_operations.hpp"
#include "qorv_inference/lm_invoker/operations/file_operations/openai_file_operations.hpp"
#include "qorv_inference/lm_invoker/schema/openai.hpp"
#include "qorv_inference/lm_invoker/stream_driver.hpp"
#include "qorv_inference/utils/openai.hpp"
#include "qorv_support/json/release.hpp"

QORV_CORE_OPTION_HOLDER_INSTANTIATE(qorv_inference::lm_invoker::OpenAIOutputHooksOption)
QORV_CORE_OPTION_HOLDER_INSTANTIATE(qorv_inference::lm_invoker::OpenAIStreamingHooksOption)

namespace qorv_inference::lm_invoker {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::LMOutput;
using qorv_inference::schema::NativeToolType;
namespace openai_wire = lm_invoker::schema::openai;

namespace {

const char* DEPRECATED_IMAGE_GENERATION =
    "The `image_generation` parameter is deprecated and will be removed in v0.7. Please pass the "
    "`NativeTool.image_generation()` to the `tools` parameter instead.";
const char* DEPRECATED_DATA_STORES =
    "The `data_stores` parameter and the `set_data_stores` method are deprecated and will be "
    "removed in v0.7. Please pass the `NativeTool.data_store()` to the `tools` parameter instead.";

bool truthy(const Json& v) {
  return qorv_core::json_truthy(v);
}

const Json& option(const Json& kwargs, std::string_view key) {
  return qorv_core::json_member(kwargs, key);
}

// Anything but a string reads as empty text, so a null or numeric field simply fails a comparison
// with a status or type name instead of throwing.
std::string text_of(const Json& v) {
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

// ---- construction ----

OpenAILMInvoker::OpenAILMInvoker(
    SharedTag, BaseLMInvokerOptions base, bool image_generation_,
    std::optional<std::vector<qorv_inference::schema::AttachmentStore>> data_stores_)
    : BaseLMInvoker(std::move(base)) {
  // These fields and sets are filled in the delegated constructor so that they are in place before
  // the public constructor's body calls _init_shared_attributes().
  image_generation = image_generation_;
  // An absent list and an empty one both become an empty vector, so later code needs to test only
  // for emptiness.
  data_stores = data_stores_ && !data_stores_->empty()
                    ? std::move(*data_stores_)
                    : std::vector<qorv_inference::schema::AttachmentStore>{};
  _supported_attachments = {qorv_inference::schema::AttachmentType::DOCUMENT,
                            qorv_inference::schema::AttachmentType::IMAGE};
  _supported_url_attachments = {qorv_inference::schema::AttachmentType::DOCUMENT,
                                qorv_inference::schema::AttachmentType::IMAGE};
  _supported_native_tools = {NativeToolType::CODE_INTERPRETER, NativeToolType::DATA_STORE,
                             NativeToolType::IMAGE_GENERATION, NativeToolType::MCP_CONNECTOR,
                             NativeToolType::MCP_SERVER,       NativeToolType::WEB_SEARCH};
}

// The model id's path is derived from options.base_url here, in the initializer list, because the
// body later moves that string into _set_client_kwargs.
OpenAILMInvoker::OpenAILMInvoker(Options options)
    : OpenAILMInvoker(SharedTag{},
                      base_lm_invoker_options(
                          qorv_inference::schema::ModelId{
                              .provider = qorv_inference::schema::ModelProvider::OPENAI,
                              .name = options.model_name,
                              .path = utils::get_openai_model_id_path(options.base_url)},
                          options),
                      options.image_generation, std::move(options.data_stores)) {
  _init_shared_attributes();
  qorv_core::check_optional_packages("openai", {.extras = "openai"});
  // Must precede _register_persistent_client(): it fills client_settings_, which _create_client
  // reads, and the client_kwargs of the mixin.
  _set_client_kwargs(options.model_kwargs, std::move(options.api_key), std::move(options.base_url));
  if (options.output_hooks) _output_hooks = std::move(*options.output_hooks);
  if (options.streaming_hooks) _streaming_hooks = std::move(*options.streaming_hooks);
  _register_persistent_client();
}

OpenAILMInvoker::~OpenAILMInvoker() = default;

void OpenAILMInvoker::_init_shared_attributes() {
  finish_construction();
}

// The setup has two halves: the settings, key included, stay in client_settings_ for building the
// client, while client_kwargs goes to PersistentClientMixin. The client's time-out is the one of
// the retry configuration, so that configuration has to be set by the base constructor first.
void OpenAILMInvoker::_set_client_kwargs(const std::optional<Json>& model_kwargs,
                                         std::optional<qorv_core::Secret> api_key,
                                         std::string base_url) {
  // An absent key is read by the client from OPENAI_API_KEY; Azure always brings its own.
  OpenAIClientSetup setup = openai_client_setup(model_kwargs, std::move(api_key),
                                                std::move(base_url), retry_config().timeout);
  // The check reads setup.settings, so it has to run before the next statement moves them away.
  warn_if_credential_over_plain_http(_logger(), BaseLMInvoker::_model_id.to_log_string(),
                                     setup.settings, qorv_clients::openai::API_KEY_ENV);
  client_settings_ = std::move(setup.settings);
  PersistentClientMixin::client_kwargs = std::move(setup.client_kwargs);
}

void OpenAILMInvoker::_register_persistent_client() {
  _register_client();
}

// Works only from stored state, client_settings_ and the HTTP client of the mixin's client_config,
// so it takes no arguments and can run long after construction. The raw client is wrapped in an
// OpenAIClient; client() reaches it again through raw_client().
std::shared_ptr<OpenAIClient> OpenAILMInvoker::_create_client() {
  auto raw = std::make_shared<qorv_clients::openai::Client>(
      openai_client_options(client_settings_, PersistentClientMixin::client_config->http_client()));
  return std::make_shared<OpenAIClient>(std::move(raw));
}

// Gives access to the retained raw client. In ephemeral mode there is none to hand out, hence the
// exception; in the other mode the result is null as long as _client is unset, so callers must
// check it.
std::shared_ptr<qorv_clients::openai::Client> OpenAILMInvoker::client() const {
  if (_is_ephemeral()) {
    throw qorv_core::RuntimeError(
        "client is not available in ephemeral mode; no client is retained between calls.");
  }
  return _client ? _client->raw_client() : nullptr;
}

std::unique_ptr<operations::batch_operations::BatchOperations> OpenAILMInvoker::_make_batch() {
  return std::make_unique<operations::batch_operations::OpenAIBatchOperations>(*this);
}
std::unique_ptr<operations::data_store_operations::DataStoreOperations>
OpenAILMInvoker::_make_data_store() {
  return std::make_unique<operations::data_store_operations::OpenAIDataStoreOperations>(*this);
}
std::unique_ptr<operations::file_operations::FileOperations> OpenAILMInvoker::_make_file() {
  return std::make_unique<operations::file_operations::OpenAIFileOperations>(*this);
}

// Old data store tools are removed before the rebuild because _handle_deprecated_features adds one
// from data_stores only when none is present; left in place, the old tool would win over the new
// stores. With tools [web search, data store A] and stores {B}, the list shrinks to [web search]
// and the rebuild makes it [web search, data store B]. An empty argument leaves no data store
// tool. Data store tools that were passed in native_tools are dropped as well.
void OpenAILMInvoker::set_data_stores(std::vector<qorv_inference::schema::AttachmentStore> stores) {
  data_stores = std::move(stores);
  std::vector<qorv_inference::schema::NativeTool> kept;
  for (auto& tool : native_tools) {
    if (tool.type != NativeToolType::DATA_STORE) kept.push_back(tool);
  }
  native_tools = std::move(kept);
  _build_config();
}

// ---- request configuration ----

void OpenAILMInvoker::_build_config() {
  // Runs before validation because it may append to native_tools; a data store that came through
  // the deprecated parameter is then validated like the others. Validation and formatting write to
  // locals only, so an exception there leaves the previous _builtin_config and mcp_auth_ in place.
  _handle_deprecated_features();
  _validate_config();
  Json config = Json::object();
  std::vector<McpAuthSlot> slots;
  Json entries = Json::array();
  for (const auto& tool : tools) entries.push_back(_format_tool(tool));
  for (const auto& tool : native_tools) {
    Json entry = _format_native_tool(tool);
    // A connector's credentials may need an awaited call to become a token, which cannot happen in
    // this synchronous step. The slot records the label and connector id of the formatted entry,
    // by which _transform_mcp_connector_auth finds the entry again. It must be taken before the
    // entry is moved into the array.
    if (tool.type == NativeToolType::MCP_CONNECTOR && tool.auth) {
      slots.push_back(McpAuthSlot{option(entry, openai_wire::Key::SERVER_LABEL),
                                  option(entry, openai_wire::Key::CONNECTOR_ID), *tool.auth});
    }
    entries.push_back(std::move(entry));
  }
  if (!entries.empty()) config[openai_wire::Key::TOOLS] = std::move(entries);
  if (response_schema) {
    // A schema given as null or as an empty mapping counts as no schema, and the request then
    // carries no text format. A schema of another variant alternative is always formatted.
    const bool empty_mapping =
        std::holds_alternative<Json>(*response_schema) &&
        (std::get<Json>(*response_schema).is_null() || std::get<Json>(*response_schema).empty());
    if (!empty_mapping) config[openai_wire::Key::TEXT] = _format_response_schema(*response_schema);
  }
  // The order of writes sets the precedence. The detailed summary is a default that
  // thinking.kwargs can replace, while thinking.effort comes last and overrides an effort in the
  // kwargs. With kwargs {"effort": "low"} and effort "high", the request says "high"; without
  // thinking.effort it says "low".
  if (thinking.enabled) {
    Json reasoning = Json::object();
    reasoning[openai_wire::Key::SUMMARY] = openai_wire::InputType::DETAILED;
    if (thinking.kwargs.is_object()) {
      for (auto it = thinking.kwargs.begin(); it != thinking.kwargs.end(); ++it) {
        reasoning[it.key()] = it.value();
      }
    }
    if (thinking.effort) reasoning[openai_wire::Key::EFFORT] = *thinking.effort;
    config[openai_wire::Key::REASONING] = std::move(reasoning);
  }
  if (_has_native_tool(NativeToolType::CODE_INTERPRETER)) {
    config[openai_wire::Key::INCLUDE] =
        Json::array({openai_wire::InputType::CODE_INTERPRETER_CALL_OUTPUTS});
  }
  _builtin_config = std::move(config);
  // Replaced together with _builtin_config, so the slots describe the connectors in the
  // configuration just built.
  mcp_auth_ = std::move(slots);
  // A call fills the connectors' authorizations into the tools: then they stay a tree.
  _prewritten_config_keys.clear();
  // The set is emptied on each rebuild, so adding a connector with credentials later takes the
  // tools key out again.
  if (mcp_auth_.empty()) _prewritten_config_keys.emplace(openai_wire::Key::TOOLS);
}

// Maps the two deprecated parameters onto native tools. An existing tool of the same type takes
// precedence, which also keeps repeated builds from adding duplicates: the first build appends the
// tool, the next one finds it. The warning is logged on every build while the parameter is set.
void OpenAILMInvoker::_handle_deprecated_features() {
  if (image_generation) {
    _logger().warning("%s", DEPRECATED_IMAGE_GENERATION);
    if (!_has_native_tool(NativeToolType::IMAGE_GENERATION)) {
      native_tools.push_back(qorv_inference::schema::NativeTool::image_generation());
    }
  }
  if (!data_stores.empty()) {
    _logger().warning("%s", DEPRECATED_DATA_STORES);
    if (!_has_native_tool(NativeToolType::DATA_STORE)) {
      native_tools.push_back(qorv_inference::schema::NativeTool::data_store(data_stores));
    }
  }
}

void OpenAILMInvoker::_validate_config() const {
  for (const auto& tool : native_tools) {
    if (tool.type != NativeToolType::DATA_STORE) continue;
    // Stores that are not an array are passed over here. Within an array, an entry whose provider
    // is missing or not a string reads as empty text and is refused like a foreign provider.
    const Json& stores = option(tool.kwargs, openai_wire::Key::DATA_STORES);
    if (!stores.is_array()) continue;
    for (const Json& store : stores) {
      if (text_of(option(store, "provider")) !=
          qorv_core::enum_text(qorv_inference::schema::ModelProvider::OPENAI)) {
        throw qorv_core::ValueError(
            "`OpenAILMInvoker` only supports data stores with provider type `openai`.");
      }
    }
  }
}

Json OpenAILMInvoker::_format_tool(const qorv_core::Tool& tool) const {
  return openai::format_tool(tool);
}

Json OpenAILMInvoker::_format_native_tool(const qorv_inference::schema::NativeTool& tool) const {
  return openai::format_native_tool(tool);
}

Json OpenAILMInvoker::_format_response_schema(
    qorv_inference::schema::ResponseSchema& response_schema) const {
  return openai::format_response_schema(response_schema);
}

// ---- model call ----

Task<Json> OpenAILMInvoker::_transform_mcp_connector_auth(const Json& config) const {
  // The result is the call's own copy, so tokens are resolved anew for each call and are not
  // written back into the configuration passed in. The connector kwargs entry is an argument for
  // token functions, not a request field, and is left out of the copy.
  Json result = Json::object();
  result.get_ref<Json::object_t&>().reserve(config.is_object() ? config.size() : 0);
  Json auth_kwargs = Json::object();
  for (auto it = config.begin(); it != config.end(); ++it) {
    if (it.key() != openai_wire::Key::MCP_CONNECTOR_AUTH_KWARGS) {
      result[it.key()] = it.value();
    } else if (!it.value().is_null()) {
      // A null value counts as not given, and token functions then receive an empty mapping.
      auth_kwargs = it.value();
    }
  }
  // Checked before the early return below, so kwargs of a wrong type fail even when no connector
  // would use them.
  if (!auth_kwargs.is_object()) {
    throw qorv_core::TypeError(std::string(openai_wire::Key::MCP_CONNECTOR_AUTH_KWARGS) +
                               " must be a mapping, not " + qorv_core::json_type_name(auth_kwargs));
  }
  auto tools_it = result.find(openai_wire::Key::TOOLS);
  if (tools_it == result.end() || !tools_it->is_array() || mcp_auth_.empty()) co_return result;
  // Each slot serves one entry. If two entries without an authorization share the same label and
  // connector id, the first takes the first slot and the second takes the next one, so each gets
  // its own credentials in tool order.
  std::vector<bool> used(mcp_auth_.size(), false);
  for (Json& entry : *tools_it) {
    if (text_of(option(entry, openai_wire::Key::TYPE)) != openai_wire::InputType::MCP) continue;
    // An authorization already present in the entry is kept, and no slot is spent on it.
    if (truthy(option(entry, openai_wire::Key::AUTHORIZATION))) continue;
    const McpAuthSlot* slot = nullptr;
    for (std::size_t i = 0; i < mcp_auth_.size(); ++i) {
      // Matching goes by label and connector id rather than by position, since the array also
      // holds function tools and MCP entries that have no slot.
      if (!used[i] && mcp_auth_[i].server_label == option(entry, openai_wire::Key::SERVER_LABEL) &&
          mcp_auth_[i].connector_id == option(entry, openai_wire::Key::CONNECTOR_ID)) {
        used[i] = true;
        slot = &mcp_auth_[i];
        break;
      }
    }
    // An MCP entry without a matching slot goes out as it stands, with no authorization added.
    if (!slot) continue;
    std::string token;
    // The token comes from one of three sources: a secret is revealed directly, a credentials
    // record is awaited, and a token function is called with the connector kwargs.
    if (const auto* secret = std::get_if<qorv_core::Secret>(&slot->auth)) {
      token = secret->reveal();
    } else if (const auto* credentials =
                   std::get_if<std::shared_ptr<qorv_inference::schema::OAuthCredentials>>(
                       &slot->auth)) {
      // This copy of the pointer keeps the credentials alive while the coroutine is suspended,
      // even if mcp_auth_ is replaced meanwhile.
      std::shared_ptr<qorv_inference::schema::OAuthCredentials> held = *credentials;
      token = co_await held->get_access_token();
    } else {
      // The function is copied for the same reason: a coroutine made from it may refer to its
      // captures until it finishes.
      qorv_inference::schema::AccessTokenFunction function =
          std::get<qorv_inference::schema::AccessTokenFunction>(slot->auth);
      token = co_await function(auth_kwargs);
    }
    entry[openai_wire::Key::AUTHORIZATION] = std::move(token);
  }
  co_return result;
}

Task<LMOutput> OpenAILMInvoker::_invoke(Json messages, const Json& config,
                                        OutputTransformerChain* streamer, bool stream) {
  Json request_config = co_await _transform_mcp_connector_auth(config);
  // These members are set by the invoker itself. The loop that copies the configuration runs after
  // them and would silently overwrite them, so a clash is raised instead.
  for (std::string_view fixed :
       {openai_wire::Key::MODEL, openai_wire::Key::INPUT, std::string_view("stream")}) {
    if (request_config.contains(fixed)) {
      throw qorv_core::TypeError("responses.create() got multiple values for keyword argument '" +
                                 std::string(fixed) + "'");
    }
  }
  Json body = Json::object();
  // Room for every member up front: an ordered object that grows copies its values (the
  // input and tools among them) instead of moving them.
  body.get_ref<Json::object_t&>().reserve(3 + request_config.size());
  body[openai_wire::Key::MODEL] = model_name().value_or("");
  body[openai_wire::Key::INPUT] = std::move(messages);
  body["stream"] = stream;
  // request_config belongs to this call alone, so its values can be moved out instead of copied.
  for (auto it = request_config.begin(); it != request_config.end(); ++it) {
    body[it.key()] = std::move(it.value());
  }
  // The body is captured by reference and stays alive in this frame until with_client has
  // finished. It is moved into the request, so the closure is good for one send.
  auto call = [this, &body, stream,
               streamer](qorv_clients::openai::Client& client) -> Task<LMOutput> {
    // A streamed call needs a non-null streamer. The event stream is a local of this coroutine,
    // and awaiting the processing here keeps it alive until the last event is read.
    if (stream) {
      qorv_clients::openai::EventStream events = co_await client.responses_stream(std::move(body));
      LMOutput streamed = co_await _process_streaming_output(events, *streamer);
      co_return streamed;
    }
    Json response = co_await client.responses_create(std::move(body));
    // A failed response may lack an output array. It is let through this check so that
    // _process_standard_output can raise the provider's own error rather than a complaint about
    // the missing field.
    const bool failed = text_of(openai::get_value(response, openai_wire::Key::STATUS)) ==
                        openai_wire::ResponseStatus::FAILED;
    if (!failed && !openai::get_value(response, openai_wire::Key::OUTPUT).is_array()) {
      exceptions::raise_invalid_response(class_name(), response, openai_wire::Key::OUTPUT);
    }
    LMOutput output = _process_standard_output(response);
    // Has to follow the mapping, which still reads the response.
    qorv_support::json::release(response);
    co_return output;
  };
  LMOutput output = co_await with_client(std::move(call));
  co_return output;
}

// Builds the body like a model call, but without a stream member, so that tools, instructions and
// schema are counted along with the messages.
Task<std::int64_t> OpenAILMInvoker::_count_input_tokens(Json messages, Json config) {
  // Connector authorizations are resolved as for a model call: a credentials record or a
  // token function has no wire form of its own.
  Json resolved = co_await _transform_mcp_connector_auth(config);
  Json body = Json::object();
  body[openai_wire::Key::MODEL] = model_name().value_or("");
  body[openai_wire::Key::INPUT] = std::move(messages);
  for (auto it = resolved.begin(); it != resolved.end(); ++it) {
    // The include entry asks for extra content in an answer, and a count produces no answer.
    if (it.key() != openai_wire::Key::INCLUDE) body[it.key()] = std::move(it.value());
  }
  auto call = [&body](qorv_clients::openai::Client& client) -> Task<Json> {
    Json result = co_await client.responses_input_tokens_count(std::move(body));
    co_return result;
  };
  Json result = co_await with_client(std::move(call));
  const Json& count = openai::get_value(result, "input_tokens");
  // A missing, textual or fractional count is refused rather than converted, so the caller never
  // gets a made-up number such as 0.
  if (!count.is_number_integer()) {
    throw qorv_clients::ProviderError(
        "openai.APIResponseValidationError",
        "The input token count response has no integer `input_tokens`.");
  }
  co_return count.get<std::int64_t>();
}

LMOutput OpenAILMInvoker::_process_standard_output(const Json& response) const {
  // Comes first, so a failed response raises and no partly filled output is returned.
  _raise_for_embedded_error(response);
  LMOutput output;
  _process_output_components(response, output);
  return output;
}

void OpenAILMInvoker::_raise_for_embedded_error(const Json& response) const {
  if (text_of(openai::get_value(response, openai_wire::Key::STATUS)) ==
      openai_wire::ResponseStatus::FAILED) {
    throw openai::build_embedded_error(openai::get_value(response, openai_wire::Key::ERROR));
  }
}

// Turns the invoker's current state into what the item mapping needs. The structured callback
// stays unset without a schema or with an empty one. When set, it captures this invoker and the
// truncated flag, so the settings must not outlive the invoker; _process_output_components keeps
// them in a local.
openai::OutputSettings OpenAILMInvoker::_output_settings(bool truncated) const {
  openai::OutputSettings settings;
  settings.has_tools = !tools.empty();
  settings.thinking_enabled = thinking.enabled;
  if (response_schema) {
    const bool empty_mapping =
        std::holds_alternative<Json>(*response_schema) && std::get<Json>(*response_schema).empty();
    if (!empty_mapping) {
      settings.structured = [this, truncated](std::string_view text) {
        return _extract_structured_output_from_text(text, truncated);
      };
    }
  }
  return settings;
}

void OpenAILMInvoker::_process_output_components(const Json& response, LMOutput& output) const {
  // An incomplete status means the answer was cut off. The flag travels through the settings to
  // the structured output extraction, which can then tell a cut text from a malformed one.
  const bool truncated = text_of(openai::get_value(response, openai_wire::Key::STATUS)) ==
                         openai_wire::ResponseStatus::INCOMPLETE;
  const openai::OutputSettings settings = _output_settings(truncated);
  const Json& items = openai::get_value(response, openai_wire::Key::OUTPUT);
  if (items.is_array()) {
    try {
      for (const Json& item : items) {
        openai::process_item(item, output, settings);
        // Hooks run right after their item is mapped, in list order, and see the output as filled
        // so far. With two items and hooks A and B, the order is item 1, A, B, item 2, A, B.
        for (const auto& hook : _output_hooks) hook(item, output);
      }
    } catch (const qorv_core::JSONDecodeError&) {
      // Tool arguments that do not parse would otherwise surface as a bare JSON error. The raised
      // failure takes along the answer's text and the raw tool calls, so the caller can still see
      // what the model said. A JSON decode error thrown by an output hook ends up here too.
      exceptions::raise_unparsed_tool_arguments(std::current_exception(), class_name(),
                                                openai::response_text(response),
                                                openai::raw_tool_calls(response));
    }
  }
  // Invalid usage figures cost only a warning: the returned reason is logged and the mapped output
  // is kept.
  if (auto reason = openai::process_analytics(response, output)) {
    _logger().warning("Token usage of %s is invalid and left out: %s", model_id(), *reason);
  }
}

Task<LMOutput> OpenAILMInvoker::_process_streaming_output(qorv_clients::openai::EventStream& stream,
                                                          OutputTransformerChain& streamer) const {
  // The assembly gets the standard mapping as its callback, so a response put together from events
  // goes through the same items, hooks and usage handling as a standard one. The callback captures
  // this invoker, which must therefore live until the stream has been driven to its end.
  openai::ResponsesStreamAssembly assembly([this](const Json& response, LMOutput& output) {
    _process_output_components(response, output);
  });
  LMOutput output = co_await drive_stream(stream, assembly, streamer, _streaming_hooks);
  co_return output;
}

// ---- message formatting ----

std::pair<std::vector<qorv_inference::schema::Message>, Json>
OpenAILMInvoker::_handle_system_message(
    std::vector<qorv_inference::schema::Message> messages) const {
  // The system message is taken out of the list and travels as the request's instructions. With no
  // system message, or an empty one, the returned configuration is an empty object and the request
  // has no instructions member.
  auto [rest, system] = _separate_system_message(std::move(messages));
  Json config = Json::object();
  if (system && !system->empty()) config[openai_wire::Key::INSTRUCTIONS] = *system;
  return {std::move(rest), std::move(config)};
}

Json OpenAILMInvoker::_format_messages(
    const std::vector<qorv_inference::schema::Message>& messages) const {
  return openai::format_messages(messages);
}

}  // namespace qorv_inference::lm_invoker

namespace qorv_inference::lm_invoker {

std::shared_ptr<BaseLMInvoker> OpenAILMInvoker::_copy() const {
  return copy_of(*this);
}

}  // namespace qorv_inference::lm_invoker
