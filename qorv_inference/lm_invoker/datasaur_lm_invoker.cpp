/*
 * Adapts the Chat Completions invoker to Datasaur, which authenticates with either an API key or a
 * minted JWE token. Construction resolves credentials and client options into a Resolved, passes
 * them to the base class, and only then reports a resolution failure. In token mode `jwe_config`
 * is set, and each client made gets an authorizer that mints tokens from it. Plain calls run
 * through the base class, while streamed ones go through the Datasaur stream assembler. Tools,
 * response schemas and non-empty system messages are refused.
 */
#include "qorv_inference/lm_invoker/datasaur_lm_invoker.hpp"

#include <cstdlib>
#include <utility>

#include "qorv_clients/auth/jwe.hpp"
#include "qorv_clients/client_options.hpp"
#include "qorv_clients/openai/chat_completions.hpp"
#include "qorv_clients/openai/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/invoker_core/option_holder_detail.hpp"
#include "qorv_inference/lm_invoker/datasaur/output.hpp"
#include "qorv_inference/lm_invoker/datasaur/stream.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions/format.hpp"
#include "qorv_inference/lm_invoker/stream_driver.hpp"
#include "qorv_inference/utils/plain_http.hpp"
#include "qorv_support/crypto/crypto.hpp"

namespace qorv_inference::lm_invoker {

namespace cc = openai_chat_completions;
namespace datasaur_wire = lm_invoker::schema::datasaur;
using datasaur_wire::DatasaurJWEConfig;
using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::LMOutput;

namespace {

constexpr std::string_view CLASS_NAME = "DatasaurLMInvoker";

// Rethrows the failure only to read its text, then raises ProviderAuthError carrying that text and
// the original exception, so callers can still inspect the cause. Something not derived from
// std::exception has no text to read and is reported as "unknown error".
[[noreturn]] void raise_token_failure(std::exception_ptr failure) {
  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown error";
  }
  throw exceptions::ProviderAuthError({.message = "Failed to create JWE token: " + text,
                                       .class_name = std::string(CLASS_NAME),
                                       .error = failure});
}

// The kit's minter, failing as this invoker's authentication error.
class DatasaurTokenAuthorizer final : public qorv_clients::JweTokenAuthorizer {
 public:
  explicit DatasaurTokenAuthorizer(const DatasaurJWEConfig& config)
      : JweTokenAuthorizer({.secret = config.secret,
                            .claims = config.claims,
                            .issuer = config.issuer,
                            .expires_in_seconds = config.expires_in_seconds,
                            .alg = config.alg,
                            .enc = config.enc}) {}

 protected:
  [[noreturn]] void on_mint_failure(std::exception_ptr failure) const override {
    raise_token_failure(std::move(failure));
  }
};

bool non_empty(const std::optional<qorv_core::Secret>& key) {
  return key && !key->reveal().empty();
}

// An empty text, a null or an empty mapping counts as not given, so it does not clash with
// `api_key`. Other JSON, such as a number, counts as given and is left for to_config() to refuse.
// A DatasaurJWEConfig counts as given whatever it holds.
bool non_empty(const std::optional<DatasaurJWEInput>& input) {
  if (!input) return false;
  if (const auto* text = std::get_if<qorv_core::Secret>(&*input)) return !text->reveal().empty();
  if (const auto* data = std::get_if<Json>(&*input)) {
    return !data->is_null() &&
           !(data->is_string() && data->get_ref<const std::string&>().empty()) &&
           !(data->is_object() && data->empty());
  }
  return true;
}

// Brings the accepted forms to one config. An empty text or a null gives nullopt, which leaves the
// invoker in API-key mode; a mapping is read by from_json(), and other JSON kinds raise TypeError.
std::optional<DatasaurJWEConfig> to_config(const DatasaurJWEInput& input) {
  if (const auto* config = std::get_if<DatasaurJWEConfig>(&input)) return *config;
  if (const auto* text = std::get_if<qorv_core::Secret>(&input)) {
    if (text->reveal().empty()) return std::nullopt;
    return DatasaurJWEConfig(*text);
  }
  const Json& data = std::get<Json>(input);
  if (data.is_object()) return DatasaurJWEConfig::from_json(data);
  if (data.is_string() && !data.get_ref<const std::string&>().empty()) {
    return DatasaurJWEConfig(qorv_core::Secret(data.get<std::string>()));
  }
  if (data.is_null() || data.is_string()) return std::nullopt;
  throw qorv_core::TypeError(
      "`jwe_secret_or_config` must be a text, a mapping or a "
      "DatasaurJWEConfig, got " +
      qorv_core::py_repr(data) + ".");
}

Json format_attachment(const qorv_inference::schema::attachment::Attachment& a) {
  Json item = Json::object();
  item[datasaur_wire::Key::TYPE] = datasaur_wire::InputType::URL;
  // A known URL is sent as it is, without looking at the MIME type. Otherwise the content has to
  // be embedded, and the type decides how.
  if (a.url && !a.url->empty()) {
    item[datasaur_wire::Key::URL] = *a.url;
    item[datasaur_wire::Key::NAME] = a.filename;
    return item;
  }
  const std::size_t slash = a.mime_type.find('/');
  // Exactly one slash is required. "image/png" has its slash at 5 and none from 6 on, so it passes
  // with the main type "image"; "png" and "a/b/c" both raise.
  if (slash == std::string::npos || a.mime_type.find('/', slash + 1) != std::string::npos) {
    throw qorv_core::ValueError("not enough values to unpack (expected 2): MIME type " +
                                qorv_core::py_repr(a.mime_type) + ".");
  }
  // Audio keeps the shared Chat Completions form; other types become a data URL in the same item
  // shape as above.
  if (a.mime_type.substr(0, slash) == "audio") return cc::_parse_attachment(a);
  item[datasaur_wire::Key::URL] = a.to_data_url();
  item[datasaur_wire::Key::NAME] = a.filename;
  return item;
}

}  // namespace

// What construction resolves before the base is built; a failure waits until after it, so
// the base's own checks come first.
struct DatasaurLMInvoker::Resolved {
  // Taken from the `base_url` option itself and later used as the model id's path.
  std::string path{};
  std::optional<qorv_core::Secret> api_key{};
  std::optional<DatasaurJWEConfig> jwe{};
  std::optional<std::string> base_url{};
  // Two levels keep "not given" apart from "given as None": the outer optional is empty when
  // `timeout` is absent, and only the inner one is empty when it is null.
  std::optional<std::optional<double>> timeout{};
  std::optional<Json> max_retries{};
  // Set when token mode meets an `api_key` in `model_kwargs`. Construction still succeeds;
  // _invoke() raises the error on each call.
  bool key_clash = false;
  std::optional<Json> client_options{};
  std::exception_ptr failure{};

  // Stores the exception rather than letting it escape, because this runs before the base class is
  // constructed. Fields not reached before the failure keep their defaults.
  explicit Resolved(const Options& o) : path(o.base_url) {
    try {
      resolve(o);
    } catch (...) {
      failure = std::current_exception();
    }
  }

  // Splits `model_kwargs` into the options handled here and the rest, then picks the
  // authentication mode. The order of checks decides which error a caller with several mistakes
  // sees: client option types first, then two credentials at once, then none at all.
  void resolve(const Options& o) {
    std::optional<qorv_core::Secret> kwargs_key;
    if (o.model_kwargs && !o.model_kwargs->is_null()) {
      if (!o.model_kwargs->is_object()) {
        throw qorv_core::TypeError("`model_kwargs` must be a mapping of client options.");
      }
      Json rest = Json::object();
      for (const auto& [name, value] : o.model_kwargs->items()) {
        if (name == datasaur_wire::Key::API_KEY) {
          if (!value.is_string()) throw qorv_core::TypeError("`api_key` must be a text.");
          kwargs_key = qorv_core::Secret(value.get<std::string>());
        } else if (name == datasaur_wire::Key::BASE_URL) {
          if (!value.is_string()) throw qorv_core::TypeError("`base_url` must be a text.");
          base_url = value.get<std::string>();
        } else if (name == datasaur_wire::Key::TIMEOUT) {
          if (!value.is_null() && !value.is_number()) {
            throw qorv_core::TypeError("`timeout` must be a number or None.");
          }
          // Both arms yield an inner optional, so the outer one is filled even for null.
          timeout = value.is_null() ? std::optional<double>() : value.get<double>();
        } else if (name == datasaur_wire::Key::MAX_RETRIES) {
          if (!value.is_number_integer())
            throw qorv_core::TypeError("`max_retries` must be an int.");
          max_retries = value;
        } else {
          // Names not handled above pass through untouched as client options.
          rest[name] = value;
        }
      }
      client_options = std::move(rest);
    }
    const bool jwe_given = non_empty(o.jwe_secret_or_config);
    if (non_empty(o.api_key) && jwe_given) {
      throw qorv_core::ValueError("Cannot provide both `api_key` and `jwe_secret_or_config`.");
    }
    std::optional<qorv_core::Secret> key;
    // The environment is read only without a usable JWE input, so a DATASAUR_API_KEY that happens
    // to be set never conflicts with token mode.
    if (!jwe_given) {
      if (non_empty(o.api_key)) {
        key = o.api_key;
      } else if (auto found = qorv_clients::find_api_key(std::nullopt, "DATASAUR_API_KEY")) {
        key = std::move(found);
      } else {
        throw qorv_core::ValueError(
            "Missing authentication credentials. Please provide `api_key`, "
            "`jwe_secret_or_config`, or set the `DATASAUR_API_KEY` environment variable.");
      }
    }
    if (o.jwe_secret_or_config) jwe = to_config(*o.jwe_secret_or_config);
    if (jwe) {
      key_clash = kwargs_key.has_value();
    } else {
      // A key in `model_kwargs` takes precedence over the option and the environment.
      api_key = kwargs_key ? kwargs_key : key;
    }
  }
};

const ChatCompletionsTraits& DatasaurLMInvoker::traits() {
  static const ChatCompletionsTraits traits{
      .provider = qorv_inference::schema::ModelProvider::DATASAUR,
      .api_key_env = "DATASAUR_API_KEY",
      // Token mode carries no key; the placeholder is never sent.
      .api_key_placeholder = std::string_view(""),
      .attachments = {qorv_inference::schema::AttachmentType::AUDIO,
                      qorv_inference::schema::AttachmentType::DOCUMENT,
                      qorv_inference::schema::AttachmentType::IMAGE},
      .url_attachments = {qorv_inference::schema::AttachmentType::IMAGE,
                          qorv_inference::schema::AttachmentType::VIDEO},
  };
  return traits;
}

// std::move only binds a reference here, so `options` is still intact when Resolved reads it,
// whichever argument is evaluated first. Taking Options by value in the other constructor would
// lose that guarantee.
DatasaurLMInvoker::DatasaurLMInvoker(Options options)
    : DatasaurLMInvoker(std::move(options), std::make_shared<Resolved>(options)) {}

// The lambda runs while the base is being initialised and feeds it the resolved key, base URL and
// remaining client options. It passes `options` on as an lvalue, since the body still reads
// `citations` from it.
DatasaurLMInvoker::DatasaurLMInvoker(Options&& options, std::shared_ptr<Resolved> resolved)
    : OpenAIChatCompletionsLMInvoker(traits(), [&options, &resolved] {
        ChatCompletionsFamilyOptions family = chat_completions_family_options("", options);
        family.api_key = resolved->api_key;
        if (resolved->base_url) family.base_url = *resolved->base_url;
        family.model_kwargs = resolved->client_options;
        return family;
      }()) {
  _send_model_name = false;
  _send_stream_usage = false;
  _client_timeout = resolved->timeout;
  finish_construction();
  // The base construction sets the family's model id: Datasaur's has no name, only its URL.
  BaseLMInvoker::_model_id.name = std::nullopt;
  BaseLMInvoker::_model_id.path = resolved->path;
  // Must come before the fields below are used, as after a failure they may be only partly
  // resolved.
  if (resolved->failure) std::rethrow_exception(resolved->failure);

  jwe_config = std::move(resolved->jwe);
  citations = options.citations;
  token_mode_key_clash_ = resolved->key_clash;
  model_kwargs_max_retries_ = resolved->max_retries;
  // With a key_len() of 32, a 20-byte secret warns and a 32-byte one does not. It is only a
  // warning, and construction goes on.
  if (jwe_config && jwe_config->secret.reveal().size() < jwe_config->key_len()) {
    _logger().warning(
        "The JWE secret is shorter than the %d-byte key; it is padded with zero "
        "bytes.",
        static_cast<int>(jwe_config->key_len()));
  }
  // Every call makes its own client: no client configuration is honoured.
  _connect_client(/*honour_client_config=*/false);
  // Covers token mode, where Resolved supplies no API key although the requests still carry a
  // credential.
  if (jwe_config && !non_empty(client_settings().api_key)) {
    utils::warn_if_key_over_plain_http(_logger(), BaseLMInvoker::_model_id.to_log_string(),
                                       client_settings().base_url, true);
  }
}

// Gives the symmetric key in JSON Web Key form: "oct" is the key type for raw bytes, and "k" holds
// the derived key_len() bytes in base64url. The result contains the key itself, so it must not be
// logged.
Json DatasaurLMInvoker::_build_jwe_key() const {
  if (!jwe_config) throw qorv_core::RuntimeError("The invoker has no JWE configuration.");
  Json jwk = Json::object();
  jwk["kty"] = "oct";
  jwk["k"] = qorv_support::crypto::base64url_encode(
      qorv_clients::jwe_derive_key(jwe_config->secret.reveal(), jwe_config->key_len()));
  return jwk;
}

// Mints one token on demand. Every failure leaves as ProviderAuthError, including the RuntimeError
// for a missing configuration, which the last handler converts.
std::string DatasaurLMInvoker::_create_jwe_token() const {
  try {
    if (!jwe_config) throw qorv_core::RuntimeError("The invoker has no JWE configuration.");
    return DatasaurTokenAuthorizer(*jwe_config).mint();
  } catch (const exceptions::ProviderAuthError&) {
    // Already in its final form; converting it again would repeat the message prefix and bury the
    // original cause.
    throw;
  } catch (...) {
    raise_token_failure(std::current_exception());
  }
}

// Throws whatever the argument, so even clearing the tools with nullopt is refused.
void DatasaurLMInvoker::set_tools(std::optional<std::vector<qorv_inference::schema::LMTool>>) {
  throw qorv_core::NotImplementedError(std::string(TOOL_CALLING_NOT_SUPPORTED_MESSAGE));
}

void DatasaurLMInvoker::set_response_schema(std::optional<qorv_inference::schema::ResponseSchema>) {
  throw qorv_core::NotImplementedError("`DatasaurLMInvoker` does not support response schema.");
}

// In API-key mode the base class makes the client. In token mode the same settings are used, but
// an authorizer built from the current `jwe_config` is attached.
std::shared_ptr<ChatCompletionsClient> DatasaurLMInvoker::_create_client() {
  if (!jwe_config) return OpenAIChatCompletionsLMInvoker::_create_client();
  qorv_clients::openai::ClientOptions options = openai_client_options(
      client_settings(),
      BaseLMInvoker::client_config ? BaseLMInvoker::client_config->http_client() : nullptr);
  // A fresh token for every attempt, retries and tool-loop calls included.
  options.authorizer = std::make_shared<DatasaurTokenAuthorizer>(*jwe_config);
  auto client = std::make_shared<qorv_clients::openai::Client>(std::move(options));
  return std::make_shared<ChatCompletionsClient>(std::move(client));
}

void DatasaurLMInvoker::_extend_client_kwargs(Json& client_kwargs) const {
  // Drops the key entry in token mode, where the authorizer provides the credential.
  if (jwe_config) client_kwargs.erase("api_key");
  // Applied last, so the value from `model_kwargs` replaces one already present.
  if (model_kwargs_max_retries_) client_kwargs["max_retries"] = *model_kwargs_max_retries_;
}

// Not a coroutine itself: the checks and the building of the streamed request happen at the call,
// and errors from them are thrown before a task is returned.
Task<LMOutput> DatasaurLMInvoker::_invoke(Json messages, const Json& config,
                                          OutputTransformerChain* streamer, bool stream) {
  if (token_mode_key_clash_) {
    // The minted token is the call's key: a second one from `model_kwargs` cannot be chosen.
    throw qorv_core::TypeError(
        "AsyncOpenAI.__init__() got multiple values for keyword argument 'api_key'");
  }
  if (!stream)
    return OpenAIChatCompletionsLMInvoker::_invoke(std::move(messages), config, streamer, false);
  if (streamer == nullptr) throw qorv_core::RuntimeError("A streamed call needs its streamer.");
  // Holds `this` and `streamer` as plain pointers, so both must stay alive until the returned task
  // has finished. The body is owned by the lambda and moved into the call.
  auto block = [this, body = _build_request(std::move(messages), config, true),
                streamer](ChatCompletionsClient& client) mutable {
    return _invoke_streamed_datasaur(client, std::move(body), streamer);
  };
  return _get_client(std::move(block));
}

Task<LMOutput> DatasaurLMInvoker::_invoke_streamed_datasaur(ChatCompletionsClient& client,
                                                            Json body,
                                                            OutputTransformerChain* streamer) {
  // Kept in a local for the whole coroutine, because the assembler stores only a reference to it.
  auto mapper = _make_output_mapper();
  qorv_clients::openai::Client& raw = *client.raw_client();
  auto chunks = co_await qorv_clients::openai::chat_completions_stream(raw, std::move(body));
  // The downcast relies on _make_output_mapper() returning a DatasaurOutputMapper; changing the
  // type built there would make it invalid.
  datasaur::DatasaurStreamAssembler assembler(
      static_cast<datasaur::DatasaurOutputMapper&>(*mapper));
  LMOutput output = co_await drive_stream(chunks, assembler, *streamer);
  co_return output;
}

std::unique_ptr<cc::OutputMapper> DatasaurLMInvoker::_make_output_mapper() const {
  // Reads `citations` at call time, so a changed value applies from the next mapper on.
  return std::make_unique<datasaur::DatasaurOutputMapper>(_output_settings(), citations);
}

Json DatasaurLMInvoker::_format_messages(
    const std::vector<qorv_inference::schema::Message>& messages) const {
  auto parse = [](const qorv_inference::schema::MessageContent& content) -> Json {
    if (const auto* a = std::get_if<qorv_inference::schema::AttachmentPtr>(&content)) {
      // Attachments of kind URL, like plain text, fall through to the shared parser. The other
      // kinds get Datasaur's item form.
      if (*a && (*a)->kind() != qorv_inference::schema::attachment::AttachmentKind::URL) {
        return format_attachment(**a);
      }
    }
    // Tool calls and results can also arrive in message history, so refusing set_tools() alone
    // would not keep them out of a request.
    if (std::holds_alternative<qorv_inference::schema::ToolCall>(content) ||
        std::holds_alternative<qorv_inference::schema::ToolResult>(content)) {
      throw qorv_core::NotImplementedError(std::string(TOOL_CALLING_NOT_SUPPORTED_MESSAGE));
    }
    return cc::_parse_content(content);
  };
  return cc::_format_messages(messages, parse);
}

std::pair<std::vector<qorv_inference::schema::Message>, Json>
DatasaurLMInvoker::_handle_system_message(
    std::vector<qorv_inference::schema::Message> messages) const {
  auto [rest, instruction] = _separate_system_message(std::move(messages));
  // An empty system message is accepted and dropped; one with content raises instead of being
  // silently ignored. The empty object returned means no extra request fields.
  if (instruction && !instruction->empty()) {
    throw qorv_core::ValueError("`DatasaurLMInvoker` does not support system message.");
  }
  return {std::move(rest), Json::object()};
}

}  // namespace qorv_inference::lm_invoker

namespace qorv_inference::lm_invoker {

std::shared_ptr<BaseLMInvoker> DatasaurLMInvoker::_copy() const {
  return copy_of(*this);
}

}  // namespace qorv_inference::lm_invoker

namespace qorv_inference::invoker_core {

using DatasaurJWEHeld = std::optional<qorv_inference::lm_invoker::DatasaurJWEInput>;
QORV_OPTION_HOLDER_INSTANTIATE(DatasaurJWEHeld)

}  // namespace qorv_inference::invoker_core
