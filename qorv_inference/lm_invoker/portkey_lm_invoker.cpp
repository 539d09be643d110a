/*
 * Connects the chat completions family to the Portkey gateway. The constructor builds the family
 * from a copy of the options, runs the config checks, settles one authentication method in
 * `auth_`, and only then connects. `_create_client` reads `auth_` to fill the request headers and
 * credentials, so the choice has to come before `_connect_client`. `_extend_client_kwargs`
 * describes the same connection as JSON, with fingerprints in place of the keys.
 */
#include "qorv_inference/lm_invoker/portkey_lm_invoker.hpp"

#include <cmath>
#include <utility>

#include "qorv_clients/auth.hpp"
#include "qorv_clients/openai/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_core/timeout_units.hpp"
#include "qorv_inference/client_management/connection_identity.hpp"
#include "qorv_inference/lm_invoker/portkey/output.hpp"
#include "qorv_inference/lm_invoker/schema/portkey.hpp"
#include "qorv_inference/utils/plain_http.hpp"

namespace qorv_inference::lm_invoker {

namespace portkey_wire = lm_invoker::schema::portkey;
using qorv_core::Json;

const std::string VALID_AUTH_METHODS =
    "1. Model Name from Model Catalog (parameters: `model_name`)\n"
    "2. Provider Auth (parameters: `provider_api_key`, `provider`)\n"
    "3. Provider Custom Host (parameters: `provider_api_key`, `provider`, `custom_host`)\n"
    "4. Config ID (parameters: `config`)\n"
    "See more details in the documentation: "
    "https://portkey.ai/docs/api-reference/inference-api/headers";

namespace {

// An empty string counts as not given, so blank settings do not select an authentication method.
bool present(const std::optional<std::string>& value) {
  return value && !value->empty();
}
bool present(const std::optional<qorv_core::Secret>& value) {
  return value && !value->reveal().empty();
}

// Formats parameter names for the log. No names gives `[]`, as happens for a catalog model without
// a custom host.
std::string names_text(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += qorv_core::py_repr(names[i]);
  }
  return out + "]";
}

// The gateway key the client sends: the legacy name wins when given (its conflicts are
// raised after the base construction, as the thinking checks come first).
std::optional<qorv_core::Secret> gateway_key(const PortkeyLMInvokerOptions& o) {
  // Given means that the optional holds a value, so even an empty legacy key takes the place of
  // `api_key`.
  return o.portkey_api_key ? o.portkey_api_key : o.api_key;
}

}  // namespace

// A function-local static is ready when the constructor's initializer list hands it to the base,
// before this object's own members exist. Images are in both attachment lists, while video is
// listed for URLs alone.
const ChatCompletionsTraits& PortkeyLMInvoker::traits() {
  static const ChatCompletionsTraits traits{
      .provider = qorv_inference::schema::ModelProvider::PORTKEY,
      .api_key_env = "PORTKEY_API_KEY",
      // No key at all is a gateway that needs none; the placeholder is never sent.
      .api_key_placeholder = std::string_view(""),
      .default_url = PORTKEY_URL,
      .attachments = {qorv_inference::schema::AttachmentType::AUDIO,
                      qorv_inference::schema::AttachmentType::DOCUMENT,
                      qorv_inference::schema::AttachmentType::IMAGE},
      .url_attachments = {qorv_inference::schema::AttachmentType::IMAGE,
                          qorv_inference::schema::AttachmentType::VIDEO},
  };
  return traits;
}

PortkeyLMInvoker::PortkeyLMInvoker(Options options)
    : OpenAIChatCompletionsLMInvoker(traits(), [&options] {
        // The family takes what it needs from a copy: the options stay whole for the
        // authentication steps below.
        Options copy = options;
        std::optional<qorv_core::Secret> key = gateway_key(copy);
        // A missing model name enters the family as an empty string; the constructor body later
        // stores the original optional in the model id.
        auto family = chat_completions_family_options(copy.model_name.value_or(""), copy);
        family.api_key = std::move(key);
        return family;
      }()) {
  if (options.model_kwargs && options.model_kwargs->is_object() && !options.model_kwargs->empty())
    model_kwargs = *options.model_kwargs;
  // `_build_config` puts the model into the config itself, and only when the name is not empty.
  _send_model_name = false;
  _send_stream_usage = false;
  // The thinking checks of _build_config fail the construction before any key check.
  finish_construction();
  // The base construction sets the family's model id: the name may be absent, and the path
  // is the custom host.
  BaseLMInvoker::_model_id.name = options.model_name;
  BaseLMInvoker::_model_id.path = options.custom_host;

  std::optional<qorv_core::Secret> api_key = options.api_key;
  std::optional<qorv_core::Secret> provider_api_key = options.provider_api_key;
  if (options.portkey_api_key) {
    _logger().warning(
        "`portkey_api_key` is deprecated and will be removed in v0.7. Use `api_key` instead and "
        "pass the provider API key as the `provider_api_key` parameter.");
    // Beside the legacy name, `api_key` is taken as the provider's key. With `portkey_api_key` P
    // and `api_key` K, the gateway key is P and K moves to `provider_api_key`. If that slot is
    // already filled, the move would overwrite a key the caller gave, so all three together are
    // refused.
    if (api_key) {
      if (provider_api_key) {
        throw qorv_core::ValueError(
            "Cannot specify both `api_key`, `provider_api_key`, and `portkey_api_key`.Please use "
            "`api_key` for Portkey API key and `provider_api_key` for provider API key.");
      }
      provider_api_key = std::move(api_key);
    }
  }
  auth_ = _determine_auth_method(options.model_name, options.provider, provider_api_key,
                                 options.config, options.custom_host);
  _connect_client();
  // This covers the case where the provider's key is the only credential sent; with a gateway key
  // present the step is skipped.
  if (auth_.authorization && !present(client_settings().api_key)) {
    utils::warn_if_key_over_plain_http(_logger(), BaseLMInvoker::_model_id.to_log_string(),
                                       client_settings().base_url, true);
  }
}

// Tries the methods in a fixed order, config, catalog model, then provider, and the first match
// ends the search. With model "@team/model-a" and a provider both given, the catalog step returns
// and the provider is left out of the result.
PortkeyAuth PortkeyLMInvoker::_determine_auth_method(
    const std::optional<std::string>& model_name, const std::optional<std::string>& provider,
    const std::optional<qorv_core::Secret>& provider_api_key,
    const std::optional<std::string>& config, const std::optional<std::string>& custom_host) const {
  PortkeyAuth auth;
  // A config ID overrides everything else, so a custom host given with it is not recorded.
  if (present(config)) {
    auth.config = config;
    auth.names.emplace_back(portkey_wire::AuthConfig::CONFIG);
    _logger().info("Using Portkey Config ID authentication with parameters: %s",
                   names_text(auth.names));
    return auth;
  }
  // A custom host is not a method by itself: it accompanies a catalog model or a provider, and
  // alone it still ends in the error below.
  if (present(custom_host)) {
    auth.custom_host = custom_host;
    auth.names.emplace_back("custom_host");
  }
  // Both marks are required: "@team/model-a" qualifies, while "@team" and "team/model-a" fall
  // through to the provider step.
  if (present(model_name) && model_name->starts_with('@') &&
      model_name->find('/') != std::string::npos) {
    _logger().info("Using Portkey Model Catalog authentication with parameters: %s",
                   names_text(auth.names));
    return auth;
  }
  if (present(provider)) {
    auth.provider = provider;
    auth.names.emplace_back("provider");
    _logger().info("Using Portkey Provider authentication with parameters: %s",
                   names_text(auth.names));
    // A provider starting with "@" needs no key of its own, and a `provider_api_key` passed beside
    // it is not kept.
    if (provider->starts_with('@')) return auth;
    if (!present(provider_api_key)) {
      throw qorv_core::ValueError(
          "`provider_api_key` is required when using provider authentication.");
    }
    auth.authorization = provider_api_key;
    auth.names.emplace_back(portkey_wire::Key::AUTHORIZATION);
    // Logged a second time because the list now includes the authorization entry. Only parameter
    // names are written, not the key.
    _logger().info("Using Portkey Provider authentication with parameters: %s",
                   names_text(auth.names));
    return auth;
  }
  throw qorv_core::ValueError("No authentication method provided. Valid authentication methods:\n" +
                              VALID_AUTH_METHODS);
}

void PortkeyLMInvoker::_build_config() {
  // The config is assembled in a local and stored at the end, so a check that throws leaves the
  // previous `_builtin_config` in place.
  Json config = Json::object();
  Json tool_list = Json::array();
  for (const auto& tool : tools) tool_list.push_back(_format_tool(tool));
  if (!tool_list.empty()) config[portkey_wire::Key::TOOLS] = std::move(tool_list);
  // An empty schema mapping counts as no schema.
  const Json* schema_mapping = response_schema ? std::get_if<Json>(&*response_schema) : nullptr;
  if (response_schema && !(schema_mapping != nullptr && schema_mapping->empty()))
    config[portkey_wire::Key::RESPONSE_FORMAT] = _format_response_schema(*response_schema);
  if (thinking.enabled) {
    if (thinking.effort) {
      throw qorv_core::ValueError(
          "`thinking.effort` is not supported by PortkeyLMInvoker; use provider-specific "
          "`thinking.kwargs`.");
    }
    // The defaults are written into the member itself, so later readers of `thinking.kwargs` see
    // the budget that is sent. Without a given budget the minimum is filled in, which then passes
    // the range check below.
    if (!thinking.kwargs.is_object()) thinking.kwargs = Json::object();
    if (!thinking.kwargs.contains(portkey_wire::Key::BUDGET_TOKENS))
      thinking.kwargs[portkey_wire::Key::BUDGET_TOKENS] = MIN_THINKING_BUDGET;
    const Json& budget = thinking.kwargs[portkey_wire::Key::BUDGET_TOKENS];
    if (!budget.is_number()) {
      throw qorv_core::TypeError("The thinking `budget_tokens` must be a number.");
    }
    // The bound is inclusive. Comparing as doubles keeps fractions, so a budget half a token under
    // the minimum is refused instead of being rounded up to it.
    if (budget.get<double>() < static_cast<double>(MIN_THINKING_BUDGET)) {
      throw qorv_core::ValueError(
          "The thinking `budget_tokens` must be greater than or equal to 1024.");
    }
    Json block = Json::object();
    block[portkey_wire::Key::TYPE] = portkey_wire::InputType::ENABLED;
    // The kwargs are copied after the type is set, so an entry with the same key replaces the
    // enabled marker.
    for (const auto& [name, value] : thinking.kwargs.items()) block[name] = value;
    config[portkey_wire::Key::THINKING] = std::move(block);
  }
  if (auto name = model_name(); name && !name->empty()) config[portkey_wire::Key::MODEL] = *name;
  _builtin_config = std::move(config);
}

std::shared_ptr<qorv_clients::openai::Client> PortkeyLMInvoker::client() const {
  if (_is_ephemeral()) {
    throw qorv_core::RuntimeError(
        "client is not available in ephemeral mode; no client is retained between calls.");
  }
  // Null means that no client has been created, so callers must check the result.
  return _client ? _client->raw_client() : nullptr;
}

// Lists the plain headers for the chosen method; fields that `_determine_auth_method` left unset
// add nothing. The two keys are absent because `_create_client` passes them as credentials
// instead.
std::vector<std::pair<std::string, std::string>> PortkeyLMInvoker::portkey_headers() const {
  std::vector<std::pair<std::string, std::string>> headers;
  if (auth_.config) headers.emplace_back(portkey_wire::Header::CONFIG, *auth_.config);
  if (auth_.custom_host)
    headers.emplace_back(portkey_wire::Header::CUSTOM_HOST, *auth_.custom_host);
  if (auth_.provider) headers.emplace_back(portkey_wire::Header::PROVIDER, *auth_.provider);
  if (const auto& timeout = retry_config().timeout) {
    // Whole milliseconds, rounded up, as the gateway reads them ("30000", never "30000.0").
    headers.emplace_back(
        portkey_wire::Header::REQUEST_TIMEOUT,
        std::to_string(qorv_core::timeout_in<std::chrono::milliseconds>(*timeout).count()));
  }
  // The gateway's own client sends false unless true is asked for, and nothing here asks.
  headers.emplace_back(portkey_wire::Header::STRICT_OPEN_AI_COMPLIANCE, "false");
  return headers;
}

std::shared_ptr<ChatCompletionsClient> PortkeyLMInvoker::_create_client() {
  qorv_clients::openai::ClientOptions options = openai_client_options(
      client_settings(),
      BaseLMInvoker::client_config ? BaseLMInvoker::client_config->http_client() : nullptr);
  for (auto& [name, value] : portkey_headers()) options.default_headers.set(name, value);
  // Holds at most two credentials, the gateway key and the provider key, each in its own header.
  // The list stays empty when neither is set, for example with a config ID and no gateway key.
  std::vector<qorv_clients::Credential> credentials;
  if (present(client_settings().api_key)) {
    credentials.push_back({.header = std::string(portkey_wire::Header::API_KEY),
                           .secret = *client_settings().api_key});
  }
  if (auth_.authorization) {
    // As given: the gateway passes it upstream unchanged, so no "Bearer " is added.
    credentials.push_back(
        {.header = std::string(portkey_wire::Key::AUTHORIZATION), .secret = *auth_.authorization});
  }
  options.authorizer =
      std::make_shared<qorv_clients::StaticHeaderAuthorizer>(std::move(credentials));
  auto client = std::make_shared<qorv_clients::openai::Client>(std::move(options));
  return std::make_shared<ChatCompletionsClient>(std::move(client));
}

// Adds the settings that shape this connection to the client's JSON description. Keys go in as
// fingerprints, so the secrets themselves do not appear there.
void PortkeyLMInvoker::_extend_client_kwargs(Json& client_kwargs) const {
  const auto& key = client_settings().api_key;
  client_kwargs["api_key"] =
      present(key) ? Json(client_management::secret_fingerprint(*key)) : Json(nullptr);
  const auto& timeout = retry_config().timeout;
  // Milliseconds are left unrounded here, unlike in the request header: a timeout of 0.0125
  // seconds gives 12.5 here and "13" there.
  client_kwargs["request_timeout"] = timeout ? Json(*timeout * 1000.0) : Json(nullptr);
  // Null unless thinking is enabled, whereas the header carries "false" in either case.
  client_kwargs["strict_open_ai_compliance"] = thinking.enabled ? Json(false) : Json(nullptr);
  if (auth_.config) client_kwargs["config"] = *auth_.config;
  if (auth_.custom_host) client_kwargs["custom_host"] = *auth_.custom_host;
  if (auth_.provider) client_kwargs["provider"] = *auth_.provider;
  if (auth_.authorization) {
    client_kwargs[std::string(portkey_wire::Key::AUTHORIZATION)] =
        client_management::secret_fingerprint(*auth_.authorization);
  }
}

// Supplying this mapper is what makes streamed reasoning come from the content blocks. Each call
// builds a new one from the output settings of that moment.
std::unique_ptr<openai_chat_completions::OutputMapper> PortkeyLMInvoker::_make_output_mapper()
    const {
  return std::make_unique<portkey::PortkeyOutputMapper>(_output_settings());
}

}  // namespace qorv_inference::lm_invoker

namespace qorv_inference::lm_invoker {

std::shared_ptr<BaseLMInvoker> PortkeyLMInvoker::_copy() const {
  return copy_of(*this);
}

}  // namespace qorv_inference::lm_invoker
