#include "qorv_inference/lm_invoker/openai_chat_completions_lm_invoker.hpp"

#include <set>
#include <utility>

#include "qorv_clients/client_options.hpp"
#include "qorv_clients/openai/chat_completions.hpp"
#include "qorv_clients/openai/client.hpp"
#include "qorv_clients/transport.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/exceptions/lm_answer_failures.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions/format.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions/stream.hpp"
#include "qorv_inference/lm_invoker/schema/openai_chat_completions.hpp"
#include "qorv_inference/lm_invoker/stream_driver.hpp"
#include "qorv_inference/schema/_helper.hpp"
#include "qorv_inference/schema/otel.hpp"
#include "qorv_inference/utils/openai.hpp"
#include "qorv_support/json/release.hpp"
#include "qorv_support/json/writer.hpp"

namespace qorv_inference::lm_invoker {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::LMOutput;
using qorv_inference::schema::ModelProvider;
namespace cc = openai_chat_completions;
namespace cc_wire = lm_invoker::schema::openai_chat_completions;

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

const std::set<qorv_inference::schema::AttachmentType> ALL_ATTACHMENTS = {
    qorv_inference::schema::AttachmentType::AUDIO, qorv_inference::schema::AttachmentType::DOCUMENT,
    qorv_inference::schema::AttachmentType::IMAGE, qorv_inference::schema::AttachmentType::VIDEO};
const std::set<qorv_inference::schema::AttachmentType> URL_ATTACHMENTS = {
    qorv_inference::schema::AttachmentType::IMAGE, qorv_inference::schema::AttachmentType::VIDEO};

std::optional<std::string> openai_model_path(std::string_view base_url) {
  return utils::get_openai_model_id_path(std::string(base_url));
}

const ChatCompletionsTraits& openai_chat_completions_traits() {
  static const ChatCompletionsTraits traits{
      .provider = ModelProvider::OPENAI_CHAT_COMPLETIONS,
      .default_url = constants::OPENAI_DEFAULT_URL,
      .attachments = ALL_ATTACHMENTS,
      .url_attachments = URL_ATTACHMENTS,
      .model_path = &openai_model_path,
  };
  return traits;
}

// The key of a member: the option when non-empty, else the traits' variable, else the
// placeholder; ValueError naming the variable when it must be set.
std::optional<qorv_core::Secret> member_api_key(const ChatCompletionsTraits& traits,
                                                std::optional<qorv_core::Secret> api_key) {
  if (traits.api_key_env.empty()) return api_key;
  if (!traits.api_key_placeholder) {
    return qorv_clients::require_api_key(std::move(api_key), traits.api_key_env);
  }
  if (auto key = qorv_clients::find_api_key(std::move(api_key), traits.api_key_env)) return key;
  return qorv_core::Secret(std::string(*traits.api_key_placeholder));
}

void refuse_call_option(std::string_view name, std::string_view, const Json&) {
  throw qorv_core::TypeError("`" + std::string(name) + "` must be a mapping.");
}

// Runs before the base construction: nothing is set up when the key or the URL is refused.
BaseLMInvokerOptions prepared(const ChatCompletionsTraits& traits,
                              ChatCompletionsFamilyOptions& options) {
  options.api_key = member_api_key(traits, std::move(options.api_key));
  if (traits.check_base_url != nullptr) traits.check_base_url(options.base_url);
  options.base.model_id.provider = traits.provider;
  options.base.model_id.name = options.model_name;
  if (traits.model_path != nullptr)
    options.base.model_id.path = traits.model_path(options.base_url);
  return std::move(options.base);
}

}  // namespace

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
  options.api_key = qorv_clients::require_api_key(std::move(api_key), row->api_key_env);
  return options;
}

OpenAIChatCompletionsLMInvoker::OpenAIChatCompletionsLMInvoker(Options options)
    : OpenAIChatCompletionsLMInvoker(openai_chat_completions_traits(),
                                     chat_completions_family_options(options.model_name, options)) {
  _finish_family_construction();
}

OpenAIChatCompletionsLMInvoker::OpenAIChatCompletionsLMInvoker(const ChatCompletionsTraits& traits,
                                                               ChatCompletionsFamilyOptions options)
    : BaseLMInvoker(prepared(traits, options)), include_raw_response(options.include_raw_response) {
  _supported_attachments = traits.attachments;
  _supported_url_attachments = traits.url_attachments;
  _supported_native_tools = traits.native_tools;
  // `_build_request` copies the tools into the body as they are.
  _prewritten_config_keys = {std::string(cc_wire::Key::TOOLS)};
  pending_client_.model_kwargs = std::move(options.model_kwargs);
  pending_client_.api_key = std::move(options.api_key);
  pending_client_.base_url = std::move(options.base_url);
  // A key the member leaves absent is read by the client from OPENAI_API_KEY.
  pending_client_.api_key_env = traits.api_key_env.empty()
                                    ? qorv_clients::KeyVariable(qorv_clients::openai::API_KEY_ENV)
                                    : qorv_clients::KeyVariable{};
  pending_client_.placeholder_key =
      traits.api_key_placeholder && pending_client_.api_key &&
      pending_client_.api_key->reveal() == *traits.api_key_placeholder;
}

OpenAIChatCompletionsLMInvoker::OpenAIChatCompletionsLMInvoker(
    const OpenAIChatCompletionsLMInvoker& source)
    : invoker_core::ResourceHolder(source),
      PersistentClientMixin(source),
      BaseLMInvoker(source),
      StreamingBufferMixin(source),
      include_raw_response(source.include_raw_response),
      _send_stream_usage(source._send_stream_usage),
      mapper_model_id_(source.mapper_model_id_),
      pending_client_(source.pending_client_),
      client_settings_(source.client_settings_) {
  std::lock_guard lock(source.mapper_tools_mutex_);
  mapper_tools_ = source.mapper_tools_;
  mapper_tools_stamp_ = source.mapper_tools_stamp_;
}

OpenAIChatCompletionsLMInvoker::~OpenAIChatCompletionsLMInvoker() = default;

void OpenAIChatCompletionsLMInvoker::_finish_family_construction() {
  finish_construction();
  _connect_client();
}

void OpenAIChatCompletionsLMInvoker::_connect_client(bool honour_client_config) {
  PendingClient pending = std::move(pending_client_);
  OpenAIClientSetup setup = openai_client_setup(
      pending.model_kwargs, std::move(pending.api_key), std::move(pending.base_url),
      _client_timeout ? *_client_timeout : retry_config().timeout);
  if (!pending.placeholder_key) {
    warn_if_credential_over_plain_http(_logger(), BaseLMInvoker::_model_id.to_log_string(),
                                       setup.settings, pending.api_key_env);
  }
  client_settings_ = std::move(setup.settings);
  call_client_.reset();  // made from the former settings
  PersistentClientMixin::client_kwargs = std::move(setup.client_kwargs);
  _extend_client_kwargs(PersistentClientMixin::client_kwargs);
  // A member that honours no client configuration keeps the default (ephemeral) one.
  if (!honour_client_config) {
    PersistentClientMixin::client_config = qorv_inference::schema::ClientConfig::create();
  }
  _register_client();
}

std::shared_ptr<ChatCompletionsClient> OpenAIChatCompletionsLMInvoker::_create_client() {
  std::shared_ptr<qorv_support::http::Client> http =
      BaseLMInvoker::client_config ? BaseLMInvoker::client_config->http_client() : nullptr;
  if (http || !_is_ephemeral()) {
    auto client = std::make_shared<qorv_clients::openai::Client>(
        openai_client_options(client_settings_, http));
    return std::make_shared<ChatCompletionsClient>(std::move(client));
  }
  // One call's client ends with its call, and so does its connection: a transport that keeps
  // no idle connection closes it when the call is done with it. The calls share the provider
  // client over it; a call's own is only the wrapper it closes, whose close leaves the shared
  // client as it is.
  std::shared_ptr<qorv_clients::openai::Client> shared = call_client_.get(
      client_settings_.api_key.has_value(), qorv_clients::openai::API_KEY_ENV, [this] {
        return std::make_shared<qorv_clients::openai::Client>(
            openai_client_options(client_settings_, qorv_clients::make_unpooled_http()));
      });
  return std::make_shared<ChatCompletionsClient>(
      std::move(shared), client_management::noop_hook<qorv_clients::openai::Client>);
}

void OpenAIChatCompletionsLMInvoker::_extend_client_kwargs(Json&) const {}

std::string OpenAIChatCompletionsLMInvoker::_get_otel_provider_name() const {
  if (BaseLMInvoker::_model_id.provider != ModelProvider::OPENAI_CHAT_COMPLETIONS) {
    return BaseLMInvoker::_get_otel_provider_name();
  }
  const Json& base_url = cc::member(PersistentClientMixin::client_kwargs, cc_wire::Key::BASE_URL);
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
  return cc::format_tool(tool);
}

Json OpenAIChatCompletionsLMInvoker::_format_response_schema(
    qorv_inference::schema::ResponseSchema& response_schema) const {
  return cc::format_response_schema(response_schema);
}

void OpenAIChatCompletionsLMInvoker::_build_config() {
  Json config = Json::object();
  Json tool_list = Json::array();
  for (const auto& tool : tools) tool_list.push_back(_format_tool(tool));
  if (!tool_list.empty()) config[cc_wire::Key::TOOLS] = std::move(tool_list);
  if (response_schema)
    config[cc_wire::Key::RESPONSE_FORMAT] = _format_response_schema(*response_schema);
  if (thinking.enabled) {
    for (const auto& [name, value] : thinking.kwargs.items()) config[name] = value;
    if (thinking.effort) config[cc_wire::Key::REASONING_EFFORT] = *thinking.effort;
  }
  _builtin_config = std::move(config);
}

cc::OutputSettings OpenAIChatCompletionsLMInvoker::_output_settings() const {
  cc::OutputSettings settings;
  settings.thinking_enabled = thinking.enabled;
  {
    std::lock_guard lock(mapper_tools_mutex_);
    if (!mapper_tools_ || mapper_tools_stamp_ != tools.stamp()) {
      mapper_tools_ = std::make_shared<const std::vector<qorv_core::Tool>>(tools.read());
      mapper_tools_stamp_ = tools.stamp();
    }
    settings.shared_tools = mapper_tools_;
    if (mapper_model_id_.empty()) mapper_model_id_ = model_id();
    settings.model_id = mapper_model_id_;
  }
  settings.has_response_schema = response_schema.has_value();
  settings.extract_structured_output = [this](const Json& value) {
    return _extract_structured_output(value);
  };
  settings.logger = _logger();
  return settings;
}

std::unique_ptr<cc::OutputMapper> OpenAIChatCompletionsLMInvoker::_make_output_mapper() const {
  return std::make_unique<cc::OutputMapper>(_output_settings());
}

Json OpenAIChatCompletionsLMInvoker::_build_request(Json messages, const Json& config,
                                                    bool stream) const {
  Json body = Json::object();
  // Room for every member up front: an ordered object that grows copies its values (the
  // messages and tools among them) instead of moving them.
  body.get_ref<Json::object_t&>().reserve(4 + (config.is_object() ? config.size() : 0));
  if (_send_model_name) body[cc_wire::WireKey::MODEL] = model_name().value_or("");
  body[cc_wire::WireKey::MESSAGES] = std::move(messages);
  body[cc_wire::WireKey::STREAM] = stream;
  Json extra_body = nullptr;
  if (config.is_object()) {
    for (const auto& [name, value] : config.items()) {
      if ((name == cc_wire::WireKey::MODEL && _send_model_name) ||
          name == cc_wire::WireKey::MESSAGES || name == cc_wire::WireKey::STREAM) {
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
    Json options = body.contains(cc_wire::Key::STREAM_OPTIONS) &&
                           body[cc_wire::Key::STREAM_OPTIONS].is_object()
                       ? body[cc_wire::Key::STREAM_OPTIONS]
                       : Json::object();
    options[cc_wire::Key::INCLUDE_USAGE] = true;
    body[cc_wire::Key::STREAM_OPTIONS] = std::move(options);
  }
  extra_body = qorv_clients::read_extra_body(extra_body, &refuse_call_option);
  if (extra_body.is_object()) {
    for (const auto& [name, value] : extra_body.items()) body[name] = value;
  }
  return body;
}

Task<LMOutput> OpenAIChatCompletionsLMInvoker::_invoke(Json messages, const Json& config,
                                                       OutputTransformerChain* streamer,
                                                       bool stream) {
  // No frame of its own: the block carries the body into the client's call.
  auto block = [this, body = _build_request(std::move(messages), config, stream), streamer,
                stream](ChatCompletionsClient& client) mutable {
    return _invoke_with_client(client, std::move(body), streamer, stream);
  };
  return _get_client(std::move(block));
}

Task<LMOutput> OpenAIChatCompletionsLMInvoker::_invoke_with_client(ChatCompletionsClient& client,
                                                                   Json body,
                                                                   OutputTransformerChain* streamer,
                                                                   bool stream) {
  if (!stream) return _invoke_standard(client, std::move(body));
  if (streamer == nullptr) throw qorv_core::RuntimeError("A streamed call needs its streamer.");
  return _invoke_streamed(client, std::move(body), streamer);
}

Task<LMOutput> OpenAIChatCompletionsLMInvoker::_invoke_standard(ChatCompletionsClient& client,
                                                                Json body) {
  auto mapper = _make_output_mapper();
  qorv_clients::openai::Client& raw = *client.raw_client();
  Json response = co_await qorv_clients::openai::chat_completions_create(raw, std::move(body));
  LMOutput output = _map_standard_output(*mapper, response);
  if (include_raw_response) {
    output.metadata[cc_wire::Key::RAW_RESPONSE] = std::move(response);
  } else {
    qorv_support::json::release(response);
  }
  co_return output;
}

Task<LMOutput> OpenAIChatCompletionsLMInvoker::_invoke_streamed(ChatCompletionsClient& client,
                                                                Json body,
                                                                OutputTransformerChain* streamer) {
  auto mapper = _make_output_mapper();
  qorv_clients::openai::Client& raw = *client.raw_client();
  auto chunks = co_await qorv_clients::openai::chat_completions_stream(raw, std::move(body));
  cc::ChatCompletionsStreamAssembler assembler(*mapper, include_raw_response);
  std::exception_ptr unparsed;
  try {
    // Made at the stream's end: the driver's frame has no room for an output.
    std::unique_ptr<LMOutput> output;
    co_await drive_stream_into(output, chunks, assembler, *streamer);
    co_return std::move(*output);
  } catch (const qorv_core::JSONDecodeError&) {
    unparsed = std::current_exception();
  }
  _raise_stream_failure(unparsed, assembler);
}

LMOutput OpenAIChatCompletionsLMInvoker::_map_standard_output(const cc::OutputMapper& mapper,
                                                              const Json& response) const {
  mapper._raise_if_response_error(response);
  if (!cc::member(response, cc_wire::WireKey::CHOICES).is_array()) {
    exceptions::raise_invalid_response(class_name(), response, cc_wire::WireKey::CHOICES);
  }
  try {
    return mapper._process_standard_output(response);
  } catch (const qorv_core::JSONDecodeError&) {
    std::string text;
    Json calls = Json::array();
    const Json& choices = cc::member(response, cc_wire::WireKey::CHOICES);
    for (const Json& choice : choices.is_array() ? choices : Json::array()) {
      const Json& message = cc::member(choice, cc_wire::Key::MESSAGE);
      const Json& content = cc::member(message, cc_wire::Key::CONTENT);
      if (content.is_string()) text += content.get<std::string>();
      const Json& tool_calls = cc::member(message, cc_wire::Key::TOOL_CALLS);
      for (const Json& call : tool_calls.is_array() ? tool_calls : Json::array()) {
        const Json& function = cc::member(call, cc_wire::Key::FUNCTION);
        calls.push_back(
            Json{{cc_wire::Key::ID, cc::member(call, cc_wire::Key::ID)},
                 {cc_wire::Key::NAME, cc::member(function, cc_wire::Key::NAME)},
                 {cc_wire::Key::ARGUMENTS, cc::member(function, cc_wire::Key::ARGUMENTS)}});
      }
    }
    exceptions::raise_unparsed_tool_arguments(std::current_exception(), class_name(),
                                              std::move(text), std::move(calls));
  }
}

void OpenAIChatCompletionsLMInvoker::_raise_stream_failure(
    const std::exception_ptr& failure, const cc::ChatCompletionsStreamAssembler& assembler) const {
  try {
    std::rethrow_exception(failure);
  } catch (const qorv_core::JSONDecodeError&) {
    exceptions::raise_unparsed_tool_arguments(failure, class_name(), assembler.streamed_text(),
                                              assembler.raw_tool_calls());
  }
}

Json OpenAIChatCompletionsLMInvoker::_format_messages(
    const std::vector<qorv_inference::schema::Message>& messages) const {
  return cc::_format_messages(messages);
}

}  // namespace qorv_inference::lm_invoker

namespace qorv_inference::lm_invoker {

std::shared_ptr<BaseLMInvoker> OpenAIChatCompletionsLMInvoker::_copy() const {
  return copy_of(*this);
}

}  // namespace qorv_inference::lm_invoker
