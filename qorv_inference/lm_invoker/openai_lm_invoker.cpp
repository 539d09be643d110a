#include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"

#include <chrono>
#include <variant>

#include "qorv_clients/openai/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_inference/client_management/connection_identity.hpp"
#include "qorv_inference/lm_invoker/openai/format.hpp"
#include "qorv_inference/lm_invoker/openai/stream.hpp"
#include "qorv_inference/lm_invoker/operations/batch_operations/openai_batch_operations.hpp"
#include "qorv_inference/lm_invoker/operations/data_store_operations/openai_data_store_operations.hpp"
#include "qorv_inference/lm_invoker/operations/file_operations/openai_file_operations.hpp"
#include "qorv_inference/lm_invoker/schema/openai.hpp"
#include "qorv_inference/utils/openai.hpp"

namespace qorv_inference::lm_invoker {

namespace qs = ::qorv_inference::schema;

using qorv_core::Json;
using qorv_core::Task;
using qs::LMOutput;
using qs::NativeToolType;
namespace wire = lm_invoker::schema::openai;
using wire::InputType;
using wire::Key;

namespace {

const char* DEPRECATED_IMAGE_GENERATION =
    "The `image_generation` parameter is deprecated and will be removed in v0.7. Please pass the "
    "`NativeTool.image_generation()` to the `tools` parameter instead.";
const char* DEPRECATED_DATA_STORES =
    "The `data_stores` parameter and the `set_data_stores` method are deprecated and will be "
    "removed in v0.7. Please pass the `NativeTool.data_store()` to the `tools` parameter instead.";

// Python truthiness of a JSON value.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  return true;
}

const Json& option(const Json& kwargs, std::string_view key) {
  static const Json null_value = nullptr;
  if (!kwargs.is_object()) return null_value;
  auto it = kwargs.find(key);
  return it == kwargs.end() ? null_value : *it;
}

Json extra_params(const Json& kwargs) {
  const Json& extra = option(kwargs, Key::EXTRA_PARAMS);
  return extra.is_object() ? extra : Json::object();
}

std::string text_of(const Json& v) {
  return v.is_string() ? v.get<std::string>() : std::string();
}

BaseLMInvokerOptions base_options(OpenAISharedAttributes& a) {
  BaseLMInvokerOptions o;
  o.model_id = std::move(a.model_id);
  o.default_hyperparameters = std::move(a.default_hyperparameters);
  // Absent or empty tools become an empty list before the base sees them.
  o.tools = a.tools ? std::move(a.tools) : std::vector<qs::LMTool>{};
  o.response_schema = std::move(a.response_schema);
  o.output_analytics = a.output_analytics;
  o.retry_config = std::move(a.retry_config);
  o.input_transformers = std::move(a.input_transformers);
  o.output_transformers = std::move(a.output_transformers);
  o.input_transformer = std::move(a.input_transformer);
  o.output_transformer = std::move(a.output_transformer);
  o.thinking = std::move(a.thinking);
  o.client_config = std::move(a.client_config);
  o.content_policy = std::move(a.content_policy);
  return o;
}

OpenAISharedAttributes shared_of(OpenAILMInvokerOptions& o) {
  OpenAISharedAttributes a;
  qs::ModelId id;
  id.provider = qs::ModelProvider::OPENAI;
  id.name = o.model_name;
  id.path = utils::get_openai_model_id_path(o.base_url);
  a.model_id = std::move(id);
  a.default_hyperparameters = std::move(o.default_hyperparameters);
  a.tools = std::move(o.tools);
  a.response_schema = std::move(o.response_schema);
  a.output_analytics = o.output_analytics;
  a.retry_config = std::move(o.retry_config);
  a.input_transformers = std::move(o.input_transformers);
  a.output_transformers = std::move(o.output_transformers);
  a.thinking = std::move(o.thinking);
  a.image_generation = o.image_generation;
  a.data_stores = std::move(o.data_stores);
  a.input_transformer = std::move(o.input_transformer);
  a.output_transformer = std::move(o.output_transformer);
  a.client_config = std::move(o.client_config);
  a.content_policy = std::move(o.content_policy);
  return a;
}

}  // namespace

// ---- construction ----

OpenAILMInvoker::OpenAILMInvoker(SharedTag, OpenAISharedAttributes attributes)
    : BaseLMInvoker(base_options(attributes)) {
  image_generation = attributes.image_generation;
  data_stores = attributes.data_stores && !attributes.data_stores->empty()
                    ? std::move(*attributes.data_stores)
                    : std::vector<qs::AttachmentStore>{};
  _supported_attachments = {qs::AttachmentType::DOCUMENT, qs::AttachmentType::IMAGE};
  _supported_url_attachments = {qs::AttachmentType::DOCUMENT, qs::AttachmentType::IMAGE};
  _supported_native_tools = {NativeToolType::CODE_INTERPRETER, NativeToolType::DATA_STORE,
                             NativeToolType::IMAGE_GENERATION, NativeToolType::MCP_CONNECTOR,
                             NativeToolType::MCP_SERVER,       NativeToolType::WEB_SEARCH};
}

OpenAILMInvoker::OpenAILMInvoker(Options options)
    : OpenAILMInvoker(SharedTag{}, shared_of(options)) {
  _init_shared_attributes();
  qorv_core::CheckOptionalPackagesOptions check;
  check.extras = "openai";
  qorv_core::check_optional_packages("openai", check);
  _set_client_kwargs(options.model_kwargs, std::move(options.api_key), std::move(options.base_url));
  if (options.output_hooks) _output_hooks = std::move(*options.output_hooks);
  if (options.streaming_hooks) _streaming_hooks = std::move(*options.streaming_hooks);
  _register_persistent_client();
}

OpenAILMInvoker::~OpenAILMInvoker() = default;

void OpenAILMInvoker::_init_shared_attributes() {
  finish_construction();
}

void OpenAILMInvoker::_set_client_kwargs(const std::optional<Json>& model_kwargs,
                                         std::optional<qorv_core::Secret> api_key,
                                         std::string base_url) {
  Json kwargs = Json::object();
  ClientSettings settings;
  if (model_kwargs && !model_kwargs->is_null()) {
    if (!model_kwargs->is_object()) {
      throw qorv_core::ValueError("`model_kwargs` must be a mapping of client options.");
    }
    for (auto it = model_kwargs->begin(); it != model_kwargs->end(); ++it) {
      const std::string& name = it.key();
      if (name == "http_client") {
        throw qorv_core::ValueError(
            "`http_client` cannot be given in `model_kwargs`; pass the transport as "
            "`ClientConfig.http_client` with the persistent lifecycle, which leaves its "
            "lifetime to the caller.");
      }
      if (name == Key::API_KEY || name == Key::BASE_URL || name == Key::TIMEOUT ||
          name == Key::MAX_RETRIES) {
        continue;  // replaced below; a key given here is never kept in the clear
      }
      if (name == "organization" || name == "project") {
        if (!it->is_null() && !it->is_string()) {
          throw qorv_core::ValueError("`model_kwargs` option '" + name + "' must be a text.");
        }
        (name == "organization" ? settings.organization : settings.project) =
            it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
      } else if (name == "default_headers") {
        if (!it->is_null() && !it->is_object()) {
          throw qorv_core::ValueError("`model_kwargs` option 'default_headers' must be a mapping.");
        }
        if (it->is_object()) {
          for (auto h = it->begin(); h != it->end(); ++h) {
            if (!h->is_string()) {
              throw qorv_core::ValueError("Header '" + h.key() +
                                          "' in `default_headers` must be a text.");
            }
          }
          settings.default_headers = *it;
        }
      } else {
        throw qorv_core::ValueError("Unsupported OpenAI client option in `model_kwargs`: '" + name +
                                    "'.");
      }
      kwargs[name] = *it;
    }
  }
  std::optional<double> timeout = retry_config().timeout;
  kwargs[Key::API_KEY] =
      api_key ? Json(client_management::secret_fingerprint(*api_key)) : Json(nullptr);
  kwargs[Key::BASE_URL] = base_url;
  kwargs[Key::TIMEOUT] = timeout ? Json(*timeout) : Json(nullptr);
  kwargs[Key::MAX_RETRIES] = constants::INVOKER_PROPAGATED_MAX_RETRIES;
  settings.api_key = std::move(api_key);
  settings.base_url = std::move(base_url);
  settings.timeout = timeout;
  // A value that would split a request is the caller's invalid value: refused here, not at
  // the first call, where it would look like a failed connection.
  {
    qorv_clients::openai::ClientOptions checked;
    checked.api_key = settings.api_key;
    checked.base_url = settings.base_url;
    checked.organization = settings.organization;
    checked.project = settings.project;
    for (const auto& [name, value] : settings.default_headers.items()) {
      checked.default_headers.add(name, value.get<std::string>());
    }
    qorv_clients::openai::check_options(checked);
  }
  client_settings_ = std::move(settings);
  PersistentClientMixin::client_kwargs = std::move(kwargs);
}

void OpenAILMInvoker::_register_persistent_client() {
  PersistentClientMixin::client_config = BaseLMInvoker::client_config;
  PersistentClientMixin::_model_id = BaseLMInvoker::_model_id;
  _register_client();
}

std::shared_ptr<OpenAIClient> OpenAILMInvoker::_create_client() {
  qorv_clients::openai::ClientOptions options;
  options.api_key = client_settings_.api_key;
  options.base_url = client_settings_.base_url;
  if (client_settings_.timeout) {
    options.timeout = std::chrono::milliseconds(
        static_cast<std::int64_t>(*client_settings_.timeout * 1000.0 + 0.5));
  } else {
    options.timeout = std::nullopt;
  }
  options.organization = client_settings_.organization;
  options.project = client_settings_.project;
  for (auto it = client_settings_.default_headers.begin();
       it != client_settings_.default_headers.end(); ++it) {
    options.default_headers.set(it.key(), it->get<std::string>());
  }
  options.http_client = PersistentClientMixin::client_config->http_client();
  auto raw = std::make_shared<qorv_clients::openai::Client>(std::move(options));
  return std::make_shared<OpenAIClient>(std::move(raw));
}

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

Task<void> OpenAILMInvoker::release_resources() {
  co_await PersistentClientMixin::release_resources();
}

void OpenAILMInvoker::set_data_stores(std::vector<qs::AttachmentStore> stores) {
  data_stores = std::move(stores);
  std::vector<qs::NativeTool> kept;
  for (auto& tool : native_tools) {
    if (tool.type != NativeToolType::DATA_STORE) kept.push_back(tool);
  }
  native_tools = std::move(kept);
  _build_config();
}

// ---- request configuration ----

void OpenAILMInvoker::_build_config() {
  _handle_deprecated_features();
  _validate_config();
  Json config = Json::object();
  std::vector<McpAuthSlot> slots;
  Json entries = Json::array();
  for (const auto& tool : tools) entries.push_back(_format_tool(tool));
  for (const auto& tool : native_tools) {
    Json entry = _format_native_tool(tool);
    if (tool.type == NativeToolType::MCP_CONNECTOR && tool.auth) {
      slots.push_back(McpAuthSlot{option(entry, Key::SERVER_LABEL),
                                  option(entry, Key::CONNECTOR_ID), *tool.auth});
    }
    entries.push_back(std::move(entry));
  }
  if (!entries.empty()) config[Key::TOOLS] = std::move(entries);
  if (response_schema) {
    const bool empty_mapping =
        std::holds_alternative<Json>(*response_schema) &&
        (std::get<Json>(*response_schema).is_null() || std::get<Json>(*response_schema).empty());
    if (!empty_mapping) config[Key::TEXT] = _format_response_schema(*response_schema);
  }
  if (thinking.enabled) {
    Json reasoning = Json::object();
    reasoning[Key::SUMMARY] = InputType::DETAILED;
    if (thinking.kwargs.is_object()) {
      for (auto it = thinking.kwargs.begin(); it != thinking.kwargs.end(); ++it) {
        reasoning[it.key()] = it.value();
      }
    }
    if (thinking.effort) reasoning[Key::EFFORT] = *thinking.effort;
    config[Key::REASONING] = std::move(reasoning);
  }
  if (_has_native_tool(NativeToolType::CODE_INTERPRETER)) {
    config[Key::INCLUDE] = Json::array({InputType::CODE_INTERPRETER_CALL_OUTPUTS});
  }
  _builtin_config = std::move(config);
  mcp_auth_ = std::move(slots);
}

void OpenAILMInvoker::_handle_deprecated_features() {
  if (image_generation) {
    _logger().warning("%s", DEPRECATED_IMAGE_GENERATION);
    if (!_has_native_tool(NativeToolType::IMAGE_GENERATION)) {
      native_tools.push_back(qs::NativeTool::image_generation());
    }
  }
  if (!data_stores.empty()) {
    _logger().warning("%s", DEPRECATED_DATA_STORES);
    if (!_has_native_tool(NativeToolType::DATA_STORE)) {
      native_tools.push_back(qs::NativeTool::data_store(data_stores));
    }
  }
}

void OpenAILMInvoker::_validate_config() const {
  for (const auto& tool : native_tools) {
    if (tool.type != NativeToolType::DATA_STORE) continue;
    const Json& stores = option(tool.kwargs, Key::DATA_STORES);
    if (!stores.is_array()) continue;
    for (const Json& store : stores) {
      if (text_of(option(store, "provider")) != qorv_core::enum_text(qs::ModelProvider::OPENAI)) {
        throw qorv_core::ValueError(
            "`OpenAILMInvoker` only supports data stores with provider type `openai`.");
      }
    }
  }
}

Json OpenAILMInvoker::_format_tool(const qorv_core::Tool& tool) const {
  // "strict" is a required field of a function tool whose null leaves strictness to the
  // API's default; the parameters go unchanged, with no optional-field processing.
  return Json{{Key::TYPE, InputType::FUNCTION},
              {Key::NAME, tool.name()},
              {Key::DESCRIPTION, tool.description()},
              {Key::PARAMETERS, tool.input_schema()},
              {Key::STRICT, nullptr}};
}

Json OpenAILMInvoker::_format_native_tool(const qs::NativeTool& tool) const {
  const Json& kwargs = tool.kwargs;
  auto copy_all = [&](Json& entry) {
    if (!kwargs.is_object()) return;
    for (auto it = kwargs.begin(); it != kwargs.end(); ++it) entry[it.key()] = it.value();
  };
  switch (tool.type) {
    case NativeToolType::CODE_INTERPRETER: {
      Json entry = {{Key::TYPE, InputType::CODE_INTERPRETER}};
      copy_all(entry);
      if (!entry.contains(Key::CONTAINER))
        entry[Key::CONTAINER] = Json{{Key::TYPE, InputType::AUTO}};
      return entry;
    }
    case NativeToolType::DATA_STORE: {
      Json ids = Json::array();
      const Json& stores = option(kwargs, Key::DATA_STORES);
      if (stores.is_array()) {
        for (const Json& store : stores) ids.push_back(option(store, Key::ID));
      }
      Json entry = {{Key::TYPE, InputType::FILE_SEARCH}, {Key::VECTOR_STORE_IDS, std::move(ids)}};
      Json extra = extra_params(kwargs);
      for (auto it = extra.begin(); it != extra.end(); ++it) entry[it.key()] = it.value();
      return entry;
    }
    case NativeToolType::IMAGE_GENERATION: {
      Json entry = {{Key::TYPE, InputType::IMAGE_GENERATION}};
      copy_all(entry);
      return entry;
    }
    case NativeToolType::WEB_SEARCH: {
      Json entry = {{Key::TYPE, InputType::WEB_SEARCH}};
      copy_all(entry);
      return entry;
    }
    case NativeToolType::MCP_SERVER:
    case NativeToolType::MCP_CONNECTOR: {
      Json base = {{Key::TYPE, InputType::MCP}, {Key::SERVER_LABEL, option(kwargs, Key::NAME)}};
      static constexpr std::pair<std::string_view, std::string_view> MCP_TOOL_KEY_MAP[] = {
          {Key::CONNECTOR_ID, Key::CONNECTOR_ID},
          {Key::AUTH, Key::AUTHORIZATION},
          {Key::URL, Key::SERVER_URL},
          {Key::ALLOWED_TOOLS, Key::ALLOWED_TOOLS}};
      for (const auto& [from, to] : MCP_TOOL_KEY_MAP) {
        const Json& value = option(kwargs, from);
        if (truthy(value)) base[to] = value;
      }
      Json entry = extra_params(kwargs);
      for (auto it = base.begin(); it != base.end(); ++it) entry[it.key()] = it.value();
      if (!entry.contains(Key::REQUIRE_APPROVAL)) entry[Key::REQUIRE_APPROVAL] = InputType::NEVER;
      return entry;
    }
    default:
      throw qorv_core::ValueError("Unsupported native tool type: '" +
                                  std::string(qorv_core::enum_text(tool.type)) + "'.");
  }
}

Json OpenAILMInvoker::_format_response_schema(qs::ResponseSchema& response_schema) const {
  Json owned;
  Json* schema_ptr = nullptr;
  if (auto* record = std::get_if<qs::RecordType>(&response_schema)) {
    owned = record->json_schema;
    schema_ptr = &owned;
  } else {
    schema_ptr = &std::get<Json>(response_schema);
  }
  Json& schema_json = *schema_ptr;
  if (schema_json.is_object()) {
    if (auto defs = schema_json.find(Key::DEFS); defs != schema_json.end() && defs->is_object()) {
      for (auto it = defs->begin(); it != defs->end(); ++it) {
        _handle_json_schema_optional_field(it.value());
      }
    }
  }
  _handle_json_schema_optional_field(schema_json);
  Json name = option(schema_json, Key::TITLE);
  Json format = {{Key::TYPE, InputType::JSON_SCHEMA},
                 {Key::NAME, std::move(name)},
                 {Key::STRICT, true},
                 {Key::SCHEMA, schema_json}};
  return Json{{Key::FORMAT, std::move(format)}};
}

// ---- model call ----

Task<Json> OpenAILMInvoker::_transform_mcp_connector_auth(const Json& config) const {
  Json result = Json::object();
  Json auth_kwargs = Json::object();
  for (auto it = config.begin(); it != config.end(); ++it) {
    if (it.key() != Key::MCP_CONNECTOR_AUTH_KWARGS) {
      result[it.key()] = it.value();
    } else if (!it.value().is_null()) {
      auth_kwargs = it.value();
    }
  }
  if (!auth_kwargs.is_object()) {
    throw qorv_core::TypeError(std::string(Key::MCP_CONNECTOR_AUTH_KWARGS) +
                               " must be a mapping, not " +
                               qorv_core::json_type_name(auth_kwargs));
  }
  auto tools_it = result.find(Key::TOOLS);
  if (tools_it == result.end() || !tools_it->is_array() || mcp_auth_.empty()) co_return result;
  std::vector<bool> used(mcp_auth_.size(), false);
  for (Json& entry : *tools_it) {
    if (text_of(option(entry, Key::TYPE)) != InputType::MCP) continue;
    if (truthy(option(entry, Key::AUTHORIZATION))) continue;
    const McpAuthSlot* slot = nullptr;
    for (std::size_t i = 0; i < mcp_auth_.size(); ++i) {
      if (!used[i] && mcp_auth_[i].server_label == option(entry, Key::SERVER_LABEL) &&
          mcp_auth_[i].connector_id == option(entry, Key::CONNECTOR_ID)) {
        used[i] = true;
        slot = &mcp_auth_[i];
        break;
      }
    }
    if (!slot) continue;
    std::string token;
    if (const auto* secret = std::get_if<qorv_core::Secret>(&slot->auth)) {
      token = secret->reveal();
    } else if (const auto* credentials =
                   std::get_if<std::shared_ptr<qs::OAuthCredentials>>(&slot->auth)) {
      std::shared_ptr<qs::OAuthCredentials> held = *credentials;
      token = co_await held->get_access_token();
    } else {
      qs::AccessTokenFunction function = std::get<qs::AccessTokenFunction>(slot->auth);
      token = co_await function(auth_kwargs);
    }
    entry[Key::AUTHORIZATION] = std::move(token);
  }
  co_return result;
}

Task<LMOutput> OpenAILMInvoker::_invoke(Json messages, const Json& config,
                                        OutputTransformerChain* streamer, bool stream) {
  Json request_config = co_await _transform_mcp_connector_auth(config);
  for (std::string_view fixed : {Key::MODEL, Key::INPUT, std::string_view("stream")}) {
    if (request_config.contains(fixed)) {
      throw qorv_core::TypeError("responses.create() got multiple values for keyword argument '" +
                                 std::string(fixed) + "'");
    }
  }
  Json body = Json::object();
  body[Key::MODEL] = model_name().value_or("");
  body[Key::INPUT] = std::move(messages);
  body["stream"] = stream;
  for (auto it = request_config.begin(); it != request_config.end(); ++it) {
    body[it.key()] = std::move(it.value());
  }
  auto call = [this, &body, stream, streamer](qorv_clients::openai::Client& client) -> Task<LMOutput> {
    if (stream) {
      qorv_clients::openai::EventStream events = co_await client.responses_stream(std::move(body));
      LMOutput streamed = co_await _process_streaming_output(events, *streamer);
      co_return streamed;
    }
    Json response = co_await client.responses_create(std::move(body));
    co_return _process_standard_output(response);
  };
  LMOutput output = co_await with_client(std::move(call));
  co_return output;
}

Task<std::int64_t> OpenAILMInvoker::_count_input_tokens(Json messages, Json config) {
  // Connector authorizations are resolved as for a model call: a credentials record or a
  // token function has no wire form of its own.
  Json resolved = co_await _transform_mcp_connector_auth(config);
  Json body = Json::object();
  body[Key::MODEL] = model_name().value_or("");
  body[Key::INPUT] = std::move(messages);
  for (auto it = resolved.begin(); it != resolved.end(); ++it) {
    if (it.key() != Key::INCLUDE) body[it.key()] = std::move(it.value());
  }
  auto call = [&body](qorv_clients::openai::Client& client) -> Task<Json> {
    Json result = co_await client.responses_input_tokens_count(std::move(body));
    co_return result;
  };
  Json result = co_await with_client(std::move(call));
  const Json& count = openai::get_value(result, "input_tokens");
  if (!count.is_number_integer()) {
    throw qorv_clients::ProviderError("openai.APIResponseValidationError",
                                 "The input token count response has no integer `input_tokens`.");
  }
  co_return count.get<std::int64_t>();
}

LMOutput OpenAILMInvoker::_process_standard_output(const Json& response) const {
  _raise_for_embedded_error(response);
  LMOutput output;
  _process_output_components(response, output);
  return output;
}

void OpenAILMInvoker::_raise_for_embedded_error(const Json& response) const {
  if (text_of(openai::get_value(response, Key::STATUS)) == wire::ResponseStatus::FAILED) {
    throw openai::build_embedded_error(openai::get_value(response, Key::ERROR));
  }
}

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
  const bool truncated =
      text_of(openai::get_value(response, Key::STATUS)) == wire::ResponseStatus::INCOMPLETE;
  const openai::OutputSettings settings = _output_settings(truncated);
  const Json& items = openai::get_value(response, Key::OUTPUT);
  if (items.is_array()) {
    for (const Json& item : items) {
      openai::process_item(item, output, settings);
      for (const auto& hook : _output_hooks) hook(item, output);
    }
  }
  if (auto reason = openai::process_analytics(response, output)) {
    _logger().warning("Token usage of %s is invalid and left out: %s", model_id(), *reason);
  }
}

Task<LMOutput> OpenAILMInvoker::_process_streaming_output(qorv_clients::openai::EventStream& stream,
                                                          OutputTransformerChain& streamer) const {
  openai::StreamAssembler assembler;
  LMOutput output;
  while (true) {
    std::optional<Json> event = co_await stream.next();
    if (!event) break;
    openai::StreamStep step = assembler.feed(*event);
    if (step.mark_first_chunk) streamer.mark_first_chunk();
    for (auto& e : step.events) co_await streamer.emit(std::move(e));
    if (step.final_response) _process_output_components(*step.final_response, output);
    for (const auto& hook : _streaming_hooks) co_await hook(*event, streamer);
  }
  assembler.finish();
  co_return output;
}

// ---- message formatting ----

std::pair<std::vector<qs::Message>, Json> OpenAILMInvoker::_handle_system_message(
    std::vector<qs::Message> messages) const {
  auto [rest, system] = _separate_system_message(std::move(messages));
  Json config = Json::object();
  if (system && !system->empty()) config[Key::INSTRUCTIONS] = *system;
  return {std::move(rest), std::move(config)};
}

Json OpenAILMInvoker::_format_messages(const std::vector<qs::Message>& messages) const {
  return openai::format_messages(messages);
}
Json OpenAILMInvoker::_parse_attachment(const qs::AttachmentPtr& content) const {
  return openai::parse_attachment(*content);
}
Json OpenAILMInvoker::_parse_url_attachment(const qs::AttachmentPtr& content) const {
  return openai::parse_url_attachment(*content);
}
Json OpenAILMInvoker::_parse_tool_call(const qs::ToolCall& content) const {
  return openai::parse_tool_call(content);
}
Json OpenAILMInvoker::_parse_tool_result(const qs::ToolResult& content) const {
  return openai::parse_tool_result(content);
}
Json OpenAILMInvoker::_parse_thinking(const qs::Thinking& content) const {
  return openai::parse_thinking(content);
}
Json OpenAILMInvoker::_parse_text(const std::string& content, const Json& kwargs) const {
  qs::MessageRole role = qs::MessageRole::USER;
  const Json& r = option(kwargs, Key::ROLE);
  if (r.is_string() && r.get_ref<const std::string&>() == "assistant") {
    role = qs::MessageRole::ASSISTANT;
  }
  return openai::parse_text(content, role);
}

}  // namespace qorv_inference::lm_invoker
