#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>

#include "qorv_clients/openai/chat_completions.hpp"
#include "qorv_clients/openai/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/client_management/connection_identity.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions/format.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions/stream.hpp"
#include "qorv_inference/lm_invoker/schema/openai_chat_completions.hpp"
#include "qorv_inference/schema/_helper.hpp"
#include "qorv_inference/schema/otel.hpp"
#include "qorv_inference/utils/openai.hpp"
#include "qorv_support/net/url.hpp"

namespace qorv_inference::lm_invoker {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::LMOutput;
using qorv_inference::schema::ModelProvider;
namespace cc = openai_chat_completions;
using Key = lm_invoker::schema::openai_chat_completions::Key;
using WireKey = lm_invoker::schema::openai_chat_completions::WireKey;
using InputType = lm_invoker::schema::openai_chat_completions::InputType;

const std::vector<CompatibleProviderConfig> OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG = {
    {ModelProvider::ALIBABA, "https://dashscope-intl.aliyuncs.com/compatible-mode/v1",
     "ALIBABA_API_KEY"},
    {ModelProvider::DEEPINFRA, "https://api.deepinfra.com/v1", "DEEPINFRA_API_KEY"},
    {ModelProvider::GROQ, "https://api.groq.com/openai/v1", "GROQ_API_KEY"},
    {ModelProvider::MOONSHOTAI, "https://api.moonshot.ai/v1", "MOONSHOT_API_KEY"},
    {ModelProvider::NOVITAAI, "https://api.novita.ai/openai/v1", "NOVITA_API_KEY"},
    {ModelProvider::TOGETHERAI, "https://api.together.xyz/v1", "TOGETHER_API_KEY"},
    {ModelProvider::ZAI, "https://api.z.ai/api/paas/v4", "ZAI_API_KEY"},
};

const CompatibleProviderConfig* compatible_provider_config(ModelProvider provider) {
  for (const auto& row : OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG) {
    if (row.provider == provider) return &row;
  }
  return nullptr;
}

namespace {

std::string_view trim_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

BaseLMInvokerOptions base_options(ChatCompletionsSharedAttributes& a) {
  BaseLMInvokerOptions o;
  o.model_id = std::move(a.model_id);
  o.default_hyperparameters = std::move(a.default_hyperparameters);
  o.tools = std::move(a.tools);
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

ChatCompletionsSharedAttributes shared_from_options(OpenAIChatCompletionsLMInvokerOptions& o) {
  ChatCompletionsSharedAttributes a;
  a.model_id.provider = ModelProvider::OPENAI_CHAT_COMPLETIONS;
  a.model_id.name = o.model_name;
  a.model_id.path = utils::get_openai_model_id_path(o.base_url);
  a.default_hyperparameters = std::move(o.default_hyperparameters);
  a.tools = std::move(o.tools);
  a.response_schema = std::move(o.response_schema);
  a.output_analytics = o.output_analytics;
  a.retry_config = std::move(o.retry_config);
  a.input_transformers = std::move(o.input_transformers);
  a.output_transformers = std::move(o.output_transformers);
  a.input_transformer = std::move(o.input_transformer);
  a.output_transformer = std::move(o.output_transformer);
  a.thinking = std::move(o.thinking);
  a.client_config = std::move(o.client_config);
  a.include_raw_response = o.include_raw_response;
  a.content_policy = std::move(o.content_policy);
  return a;
}

const std::set<qorv_inference::schema::AttachmentType> ALL_ATTACHMENTS = {
    qorv_inference::schema::AttachmentType::AUDIO, qorv_inference::schema::AttachmentType::DOCUMENT,
    qorv_inference::schema::AttachmentType::IMAGE, qorv_inference::schema::AttachmentType::VIDEO};
const std::set<qorv_inference::schema::AttachmentType> URL_ATTACHMENTS = {
    qorv_inference::schema::AttachmentType::IMAGE, qorv_inference::schema::AttachmentType::VIDEO};

}  // namespace

qorv_core::Secret resolve_api_key(const std::optional<qorv_core::Secret>& api_key,
                                  std::string_view env_var) {
  if (api_key && !api_key->empty()) return *api_key;
  const std::string name(env_var);
  const char* value = std::getenv(name.c_str());
  if (value != nullptr && *value != '\0') return qorv_core::Secret(value);
  throw qorv_core::ValueError("If `api_key` is not provided, the `" + name +
                              "` environment variable must be set.");
}

OpenAIChatCompletionsLMInvokerOptions compatible_provider_options(
    ModelProvider provider, std::string model_name, std::optional<qorv_core::Secret> api_key) {
  const CompatibleProviderConfig* row = compatible_provider_config(provider);
  if (row == nullptr) {
    throw qorv_core::ValueError("Provider '" +
                                std::string(qorv_inference::schema::to_string(provider)) +
                                "' is not an OpenAI-compatible provider of the table.");
  }
  OpenAIChatCompletionsLMInvokerOptions options;
  options.model_name = std::move(model_name);
  options.base_url = std::string(row->base_url);
  options.api_key = resolve_api_key(api_key, row->api_key_env);
  return options;
}

bool is_loopback_url(std::string_view url) {
  try {
    const auto endpoint = qorv_support::net::parse_endpoint(url);
    const std::string& host = endpoint.host;
    return host == "localhost" || host.ends_with(".localhost") || host == "::1" ||
           host.starts_with("127.");
  } catch (const qorv_support::net::UrlError&) {
    return false;
  }
}

OpenAIChatCompletionsLMInvoker::OpenAIChatCompletionsLMInvoker(Options options)
    : OpenAIChatCompletionsLMInvoker(SharedTag{}, shared_from_options(options)) {
  finish_construction();
  _set_client(options.model_kwargs, std::move(options.api_key), std::move(options.base_url));
  _register_client();
}

OpenAIChatCompletionsLMInvoker::OpenAIChatCompletionsLMInvoker(
    SharedTag, ChatCompletionsSharedAttributes attributes)
    : BaseLMInvoker(base_options(attributes)),
      include_raw_response(attributes.include_raw_response) {
  _supported_attachments = ALL_ATTACHMENTS;
  _supported_url_attachments = URL_ATTACHMENTS;
}

OpenAIChatCompletionsLMInvoker::~OpenAIChatCompletionsLMInvoker() = default;

Task<void> OpenAIChatCompletionsLMInvoker::release_resources() {
  co_await PersistentClientMixin::release_resources();
}

void OpenAIChatCompletionsLMInvoker::_set_client(const std::optional<Json>& model_kwargs,
                                                 std::optional<qorv_core::Secret> api_key,
                                                 std::string base_url) {
  ClientSettings settings;
  Json kwargs = Json::object();
  if (model_kwargs && !model_kwargs->is_null()) {
    if (!model_kwargs->is_object()) throw qorv_core::TypeError("`model_kwargs` must be a mapping.");
    for (const auto& [name, value] : model_kwargs->items()) {
      if (name == Key::API_KEY || name == Key::BASE_URL || name == Key::TIMEOUT ||
          name == Key::MAX_RETRIES) {
        continue;  // the invoker's own values win
      }
      if (name == "organization" || name == "project") {
        if (!value.is_string() && !value.is_null()) {
          throw qorv_core::TypeError("`model_kwargs` entry '" + name + "' must be a text.");
        }
        (name == "organization" ? settings.organization : settings.project) =
            value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
      } else if (name == "default_headers") {
        if (!value.is_object()) {
          throw qorv_core::TypeError("`model_kwargs` entry 'default_headers' must be a mapping.");
        }
        for (const auto& [header, text] : value.items()) {
          if (!text.is_string()) {
            throw qorv_core::TypeError("Header '" + header +
                                       "' in `default_headers` must be a text.");
          }
        }
        settings.default_headers = value;
      } else {
        throw qorv_core::ValueError("Unsupported client option " + qorv_core::py_repr(name) +
                                    " in `model_kwargs`; supported: 'organization', 'project', "
                                    "'default_headers'.");
      }
      kwargs[name] = value;
    }
  }
  kwargs[Key::API_KEY] =
      api_key ? Json(client_management::secret_fingerprint(*api_key)) : Json(nullptr);
  kwargs[Key::BASE_URL] = base_url;
  kwargs[Key::TIMEOUT] = retry_config().timeout ? Json(*retry_config().timeout) : Json(nullptr);
  kwargs[Key::MAX_RETRIES] = constants::INVOKER_PROPAGATED_MAX_RETRIES;

  if (api_key && !api_key->empty() && base_url.starts_with("http://") &&
      !is_loopback_url(base_url)) {
    _logger().warning("The API key of " + BaseLMInvoker::_model_id.to_log_string() +
                      " is sent over plain HTTP to " +
                      qorv_inference::schema::redact_url(base_url) +
                      "; use https unless the server is on a trusted network.");
  }
  settings.api_key = std::move(api_key);
  settings.base_url = std::move(base_url);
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
  PersistentClientMixin::client_config = BaseLMInvoker::client_config;
  PersistentClientMixin::_model_id = BaseLMInvoker::_model_id;
}

std::shared_ptr<ChatCompletionsClient> OpenAIChatCompletionsLMInvoker::_create_client() {
  qorv_clients::openai::ClientOptions options;
  options.api_key = client_settings_.api_key;
  options.base_url = client_settings_.base_url;
  if (const auto timeout = retry_config().timeout) {
    options.timeout =
        std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(*timeout * 1000.0)));
  } else {
    options.timeout = std::nullopt;
  }
  options.organization = client_settings_.organization;
  options.project = client_settings_.project;
  for (const auto& [name, value] : client_settings_.default_headers.items()) {
    options.default_headers.set(name, value.get<std::string>());
  }
  if (BaseLMInvoker::client_config)
    options.http_client = BaseLMInvoker::client_config->http_client();
  auto client = std::make_shared<qorv_clients::openai::Client>(std::move(options));
  return std::make_shared<ChatCompletionsClient>(std::move(client));
}

std::string OpenAIChatCompletionsLMInvoker::_get_otel_provider_name() const {
  if (BaseLMInvoker::_model_id.provider != ModelProvider::OPENAI_CHAT_COMPLETIONS) {
    return BaseLMInvoker::_get_otel_provider_name();
  }
  const Json& base_url = cc::member(PersistentClientMixin::client_kwargs, Key::BASE_URL);
  if (!base_url.is_string() || base_url.get_ref<const std::string&>().empty()) {
    return BaseLMInvoker::_get_otel_provider_name();
  }
  const std::string_view url = trim_slashes(base_url.get_ref<const std::string&>());
  if (url == constants::OPENAI_DEFAULT_URL) return "openai";
  for (const auto& row : OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG) {
    if (trim_slashes(row.base_url) == url)
      return std::string(qorv_inference::schema::to_string(row.provider));
  }
  return "unknown";
}

Json OpenAIChatCompletionsLMInvoker::_format_tool(const qorv_core::Tool& tool) const {
  Json function = Json::object();
  function[Key::NAME] = tool.name();
  function[Key::DESCRIPTION] = tool.description();
  function[Key::PARAMETERS] = tool.input_schema();
  Json out = Json::object();
  out[Key::TYPE] = InputType::FUNCTION;
  out[Key::FUNCTION] = std::move(function);
  return out;
}

Json OpenAIChatCompletionsLMInvoker::_format_response_schema(
    qorv_inference::schema::ResponseSchema& response_schema) const {
  // A caller's mapping is processed in place, as it is stored.
  Json record_schema;
  Json* target = std::get_if<Json>(&response_schema);
  if (target == nullptr) {
    record_schema = std::get<qorv_inference::schema::RecordType>(response_schema).json_schema;
    target = &record_schema;
  }
  Json& processed = *target;
  if (processed.is_object() && processed.contains(Key::DEFS) && processed[Key::DEFS].is_object()) {
    for (auto& [name, definition] : processed[Key::DEFS].items()) {
      (void)name;
      _handle_json_schema_optional_field(definition);
    }
  }
  _handle_json_schema_optional_field(processed);
  Json json_schema = Json::object();
  json_schema[Key::NAME] = cc::member(processed, Key::TITLE);
  json_schema[Key::STRICT] = true;
  json_schema[Key::SCHEMA] = processed;
  Json out = Json::object();
  out[Key::TYPE] = InputType::JSON_SCHEMA;
  out[Key::JSON_SCHEMA] = std::move(json_schema);
  return out;
}

void OpenAIChatCompletionsLMInvoker::_build_config() {
  Json config = Json::object();
  Json tool_list = Json::array();
  for (const auto& tool : tools) tool_list.push_back(_format_tool(tool));
  if (!tool_list.empty()) config[Key::TOOLS] = std::move(tool_list);
  if (response_schema) config[Key::RESPONSE_FORMAT] = _format_response_schema(*response_schema);
  if (thinking.enabled) {
    for (const auto& [name, value] : thinking.kwargs.items()) config[name] = value;
    if (thinking.effort) config[Key::REASONING_EFFORT] = *thinking.effort;
  }
  _builtin_config = std::move(config);
}

cc::OutputSettings OpenAIChatCompletionsLMInvoker::_output_settings() const {
  cc::OutputSettings settings;
  settings.thinking_enabled = thinking.enabled;
  settings.tools = tools;
  settings.has_response_schema = response_schema.has_value();
  settings.extract_structured_output = [this](const Json& value) {
    return _extract_structured_output(value);
  };
  settings.model_id = model_id();
  settings.logger = _logger();
  return settings;
}

std::unique_ptr<cc::OutputMapper> OpenAIChatCompletionsLMInvoker::_make_output_mapper() const {
  return std::make_unique<cc::OutputMapper>(_output_settings());
}

Json OpenAIChatCompletionsLMInvoker::_build_request(Json messages, const Json& config,
                                                    bool stream) const {
  Json body = Json::object();
  body[WireKey::MODEL] = model_name().value_or("");
  body[WireKey::MESSAGES] = std::move(messages);
  body[WireKey::STREAM] = stream;
  Json extra_body = nullptr;
  if (config.is_object()) {
    for (const auto& [name, value] : config.items()) {
      if (name == WireKey::MODEL || name == WireKey::MESSAGES || name == WireKey::STREAM) {
        throw qorv_core::TypeError("The request got multiple values for argument " +
                                   qorv_core::py_repr(name) + ".");
      }
      if (name == "extra_body") {
        extra_body = value;
        continue;
      }
      body[name] = value;
    }
  }
  if (stream && _send_stream_usage) {
    // The request's own copy: the caller's and the invoker's configuration stay as they are.
    Json options = body.contains(Key::STREAM_OPTIONS) && body[Key::STREAM_OPTIONS].is_object()
                       ? body[Key::STREAM_OPTIONS]
                       : Json::object();
    options[Key::INCLUDE_USAGE] = true;
    body[Key::STREAM_OPTIONS] = std::move(options);
  }
  if (extra_body.is_object()) {
    for (const auto& [name, value] : extra_body.items()) body[name] = value;
  } else if (!extra_body.is_null()) {
    throw qorv_core::TypeError("`extra_body` must be a mapping.");
  }
  return body;
}

Task<LMOutput> OpenAIChatCompletionsLMInvoker::_invoke(Json messages, const Json& config,
                                                       OutputTransformerChain* streamer,
                                                       bool stream) {
  Json body = _build_request(std::move(messages), config, stream);
  auto block = [this, &body, streamer, stream](ChatCompletionsClient& client) {
    return _invoke_with_client(client, std::move(body), streamer, stream);
  };
  co_return co_await _get_client(std::move(block));
}

Task<LMOutput> OpenAIChatCompletionsLMInvoker::_invoke_with_client(ChatCompletionsClient& client,
                                                                   Json body,
                                                                   OutputTransformerChain* streamer,
                                                                   bool stream) {
  auto mapper = _make_output_mapper();
  qorv_clients::openai::Client& raw = *client.raw_client();
  if (!stream) {
    Json response = co_await qorv_clients::openai::chat_completions_create(raw, std::move(body));
    LMOutput output = mapper->_process_standard_output(response);
    if (include_raw_response) output.metadata[Key::RAW_RESPONSE] = std::move(response);
    co_return output;
  }
  if (streamer == nullptr) throw qorv_core::RuntimeError("A streamed call needs its streamer.");
  auto chunks = co_await qorv_clients::openai::chat_completions_stream(raw, std::move(body));
  cc::ChatCompletionsStreamAssembler assembler(*mapper, *this, *streamer);
  Json raw_chunks = Json::array();
  while (true) {
    std::optional<Json> chunk = co_await chunks.next();
    if (!chunk) break;
    co_await assembler.on_chunk(*chunk);
    if (include_raw_response) raw_chunks.push_back(std::move(*chunk));
  }
  LMOutput output = co_await assembler.finish();
  if (include_raw_response) output.metadata[Key::RAW_RESPONSE] = std::move(raw_chunks);
  co_return output;
}

Json OpenAIChatCompletionsLMInvoker::_format_messages(
    const std::vector<qorv_inference::schema::Message>& messages) const {
  auto parse = [this](const qorv_inference::schema::MessageContent& content) {
    return _parse_content(content);
  };
  return cc::_format_messages(messages, parse);
}

Json OpenAIChatCompletionsLMInvoker::_parse_attachment(
    const qorv_inference::schema::AttachmentPtr& content) const {
  return cc::_parse_attachment(*content);
}
Json OpenAIChatCompletionsLMInvoker::_parse_url_attachment(
    const qorv_inference::schema::AttachmentPtr& content) const {
  return cc::_parse_url_attachment(*content);
}
Json OpenAIChatCompletionsLMInvoker::_parse_tool_call(
    const qorv_inference::schema::ToolCall& content) const {
  return cc::_parse_tool_call(content);
}
Json OpenAIChatCompletionsLMInvoker::_parse_tool_result(
    const qorv_inference::schema::ToolResult& content) const {
  return cc::_parse_tool_result(content);
}
Json OpenAIChatCompletionsLMInvoker::_parse_thinking(
    const qorv_inference::schema::Thinking& content) const {
  return cc::_parse_thinking(content);
}
Json OpenAIChatCompletionsLMInvoker::_parse_text(const std::string& content, const Json&) const {
  return cc::_parse_text(content);
}

}  // namespace qorv_inference::lm_invoker
