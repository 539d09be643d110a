/*
 * Embeds each input with its own chat-style request to a vLLM server and reads one vector from
 * each answer. The constructor checks the connection pool options and builds the HTTP client that
 * the requests share. Formatting then wraps each input as a list of one user message whose parts
 * are texts, images or audio. _invoke starts one _invoke_single per formatted item and gathers the
 * results, so the pool limits decide how many of them hold a connection at once.
 */
#include "qorv_inference/em_invoker/vllm_em_invoker.hpp"

#include "qorv_clients/client_options.hpp"
#include "qorv_clients/json_client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/gather.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/em_invoker/embeddings_answer.hpp"
#include "qorv_inference/em_invoker/schema/vllm.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/utils/plain_http.hpp"

namespace qorv_inference::em_invoker {

namespace ve = schema::vllm;
using qorv_core::Json;
using qorv_core::Task;

namespace {

constexpr std::string_view LIMITS = "limits";
constexpr std::string_view MAX_CONNECTIONS = "max_connections";
constexpr std::string_view MAX_KEEPALIVE = "max_keepalive_connections";

// A limit of the pool: a positive whole number, or none for no limit.
std::optional<std::size_t> pool_limit(const Json& limits, std::string_view name,
                                      std::optional<std::size_t> fallback) {
  const auto found = limits.find(name);
  // A missing limit keeps the default, while an explicit null removes the limit; the two cases
  // must stay apart.
  if (found == limits.end()) return fallback;
  if (found->is_null()) return std::nullopt;
  // Zero is allowed for idle connections, which keeps none open, but not for the total, where no
  // request could ever run. The check reads a signed number, so -1 is refused here rather than
  // becoming a huge size_t in the cast below.
  if (!found->is_number_integer() || found->get<std::int64_t>() < (name == MAX_KEEPALIVE ? 0 : 1)) {
    throw qorv_core::ValueError(
        "`model_kwargs['limits']['" + std::string(name) + "']` must be " +
        (name == MAX_KEEPALIVE ? "a whole number of at least 0" : "a whole number of at least 1") +
        " or None, not " + qorv_core::py_repr(*found) + ".");
  }
  return static_cast<std::size_t>(found->get<std::int64_t>());
}

// The HTTP client's options from `model_kwargs`: only its connection pool limits
// ("limits": {"max_connections", "max_keepalive_connections"}) are taken.
qorv_clients::JsonClientOptions client_options(const std::optional<Json>& model_kwargs) {
  qorv_clients::JsonClientOptions options;
  options.max_connections = VLLM_DEFAULT_MAX_CONNECTIONS;
  options.max_keepalive_connections = qorv_clients::DEFAULT_MAX_KEEPALIVE_CONNECTIONS;
  if (!model_kwargs || model_kwargs->is_null()) return options;
  if (!model_kwargs->is_object()) {
    throw qorv_core::TypeError("`model_kwargs` must be a mapping, not " +
                               qorv_core::json_type_name(*model_kwargs));
  }
  for (const auto& [name, value] : model_kwargs->items()) {
    // These three are set by the invoker itself, so they get the "multiple values" message instead
    // of the one for unknown names.
    if (name == "base_url" || name == "headers" || name == "timeout") {
      throw qorv_core::TypeError("AsyncClient() got multiple values for keyword argument " +
                                 qorv_core::py_repr(name));
    }
    if (name != LIMITS) {
      throw qorv_core::TypeError("AsyncClient() got an unexpected keyword argument " +
                                 qorv_core::py_repr(name));
    }
    if (!value.is_object()) {
      throw qorv_core::TypeError("`model_kwargs['limits']` must be a mapping, not " +
                                 qorv_core::json_type_name(value));
    }
    // The names are checked before any limit is read; otherwise a misspelt limit would be ignored
    // and the default would silently stay in force.
    for (const auto& [limit, unused] : value.items()) {
      if (limit != MAX_CONNECTIONS && limit != MAX_KEEPALIVE) {
        throw qorv_core::TypeError("Limits() got an unexpected keyword argument " +
                                   qorv_core::py_repr(limit));
      }
    }
    options.max_connections = pool_limit(value, MAX_CONNECTIONS, options.max_connections);
    options.max_keepalive_connections =
        pool_limit(value, MAX_KEEPALIVE, options.max_keepalive_connections);
  }
  return options;
}

// Gives "image" for "image/png". Without a slash, find returns npos and the whole text comes back.
std::string major_type(const std::string& mime) {
  return mime.substr(0, mime.find('/'));
}

}  // namespace

VLLMEMInvoker::VLLMEMInvoker(Options options)
    : BaseEMInvoker(base_em_invoker_options(
          qorv_inference::schema::ModelId{.provider = qorv_inference::schema::ModelProvider::VLLM,
                                          .name = options.model_name},
          options)) {
  _supported_attachments = {qorv_inference::schema::AttachmentType::AUDIO,
                            qorv_inference::schema::AttachmentType::IMAGE};
  _mix_modalities = true;
  finish_construction();
  // Parsed before the client exists, so a bad `model_kwargs` makes construction fail. Only the two
  // pool limits of this object are used; the rest of the client's options come from
  // embeddings_client_options below.
  const qorv_clients::JsonClientOptions limits = client_options(options.model_kwargs);
  qorv_clients::check_client_texts(options.api_key, options.base_url, {}, {});
  // Must be read before the key is moved into the client options in the next statement, since the
  // key's content cannot be relied on after that.
  const bool has_key = options.api_key && !options.api_key->empty();
  qorv_clients::JsonClientOptions client = detail::embeddings_client_options(
      options.base_url, std::move(options.api_key), retry_config().timeout);
  utils::warn_if_key_over_plain_http(_logger(), _model_id.to_log_string(), client.base_url,
                                     has_key);
  client.max_connections = limits.max_connections;
  client.max_keepalive_connections = limits.max_keepalive_connections;
  client_ = std::make_unique<qorv_clients::JsonClient>(std::move(client));
}

std::optional<std::size_t> VLLMEMInvoker::max_connections() const noexcept {
  return client_->max_connections();
}

// Defined here, where JsonClient is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
VLLMEMInvoker::~VLLMEMInvoker() = default;

// Each input becomes a list holding one message, ready to be sent as the messages of its own
// request. A tuple of a text and an image gives one message with two parts in that order; a lone
// text or attachment gives one message with a single part. The outer array therefore has as many
// entries as there are inputs.
EMRequestContent VLLMEMInvoker::_format_content(
    std::vector<qorv_inference::schema::EMContent> content) const {
  Json items = Json::array();
  for (const auto& item : content) {
    Json parts = Json::array();
    if (const auto* members =
            std::get_if<std::vector<qorv_inference::schema::EMContentPart>>(&item)) {
      for (const auto& member : *members) parts.push_back(_parse_content(member));
    } else if (const auto* text = std::get_if<std::string>(&item)) {
      parts.push_back(_parse_content(qorv_inference::schema::EMContentPart(*text)));
    } else {
      parts.push_back(_parse_content(qorv_inference::schema::EMContentPart(
          std::get<qorv_inference::schema::AttachmentPtr>(item))));
    }
    Json message = Json::object();
    message[ve::Key::ROLE] = ve::Key::USER;
    message[ve::Key::CONTENT] = std::move(parts);
    items.push_back(Json::array({std::move(message)}));
  }
  return items;
}

Json VLLMEMInvoker::_parse_text(const std::string& content) const {
  Json part = Json::object();
  part[ve::Key::TYPE] = ve::InputType::TEXT;
  part[ve::Key::TEXT] = content;
  return part;
}

Json VLLMEMInvoker::_parse_attachment(const qorv_inference::schema::AttachmentPtr& content) const {
  const std::string& mime = content->mime_type;
  Json part = Json::object();
  // Images travel as a data URL under the same tag and key as remote images. Whatever is not an
  // image is treated as audio below, which fits the two attachment types the constructor allows; a
  // further type would need its own branch here.
  if (major_type(mime) == qorv_core::enum_text(qorv_inference::schema::AttachmentType::IMAGE)) {
    part[ve::Key::TYPE] = ve::InputType::IMAGE_URL;
    part[ve::Key::IMAGE_URL] = {{ve::Key::URL, content->to_data_url()}};
    return part;
  }
  const auto slash = mime.find('/');
  Json audio = Json::object();
  audio[ve::Key::DATA] = content->to_base64();
  // The audio format is the MIME subtype, so "audio/wav" gives "wav"; without a slash it is left
  // empty.
  audio[ve::Key::FORMAT] = slash == std::string::npos ? std::string() : mime.substr(slash + 1);
  part[ve::Key::TYPE] = ve::InputType::INPUT_AUDIO;
  part[ve::Key::INPUT_AUDIO] = std::move(audio);
  return part;
}

Json VLLMEMInvoker::_parse_url_attachment(
    const qorv_inference::schema::AttachmentPtr& content) const {
  const bool image = major_type(content->mime_type) ==
                     qorv_core::enum_text(qorv_inference::schema::AttachmentType::IMAGE);
  // Only the link is passed on, not the content. Audio by link uses another tag and key than
  // inline audio, while images use the same ones in both cases.
  const std::string_view tag = image ? ve::InputType::IMAGE_URL : ve::InputType::AUDIO_URL;
  const std::string_view key = image ? ve::Key::IMAGE_URL : ve::Key::AUDIO_URL;
  Json part = Json::object();
  part[ve::Key::TYPE] = tag;
  part[key] = {{ve::Key::URL, content->url.value_or("")}};
  return part;
}

Task<std::vector<qorv_inference::schema::Vector>> VLLMEMInvoker::_invoke(
    const EMRequestContent& content, const Json& hyperparameters) {
  // Expects the JSON alternative that _format_content produces; std::get throws for any other.
  const Json& items = std::get<Json>(content);
  std::vector<Task<qorv_inference::schema::Vector>> requests;
  requests.reserve(items.size());
  // Each task gets its own copy of the item but only a reference to the hyperparameters. Those
  // must outlive the requests, which holds because the gather is awaited before this coroutine
  // returns.
  for (const auto& item : items) requests.push_back(_invoke_single(item, hyperparameters));
  co_return co_await qorv_core::parallel_gather(std::move(requests));
}

Task<qorv_inference::schema::Vector> VLLMEMInvoker::_invoke_single(Json item,
                                                                   const Json& hyperparameters) {
  Json body = Json::object();
  body[ve::Key::MODEL] = model_name();
  body[ve::Key::MESSAGES] = std::move(item);
  // Written after the model and messages, so a hyperparameter with the same key replaces the
  // invoker's value.
  for (const auto& [key, value] : hyperparameters.items()) body[key] = value;
  std::string path(constants::EMBEDDING_ENDPOINT);
  // The encoding is read from the finished body, which includes the hyperparameters, and before
  // the body is moved into the request.
  const bool base64 = detail::asks_base64(body);
  std::string text = co_await client_->post_text(std::move(path), std::move(body));
  // data[0].embedding, a list of numbers (or base64 of float32 values when the caller asked
  // for that encoding); any other shape is the provider's fault.
  detail::EmbeddingsAnswer answer =
      detail::read_embeddings_answer(std::move(text), client_->errors());
  std::optional<qorv_inference::schema::Vector> vector;
  // One request carries one input, so only entry 0 is read. A missing or empty list, or a first
  // entry that is no object, leaves the vector unset and ends in the error below.
  if (const Json* data = answer.data(); data && !data->empty() && data->front().is_object()) {
    vector = answer.vector(0, ve::OutputType::EMBEDDING, base64);
  }
  if (!vector) {
    throw detail::invalid_answer_text(
        client_->errors(), "Failed to get embedding vector from the API response.", answer.head);
  }
  co_return std::move(*vector);
}

}  // namespace qorv_inference::em_invoker
