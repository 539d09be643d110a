/*
 * Embeds texts, and with multimodal models also images and videos, through one of three Voyage
 * calls. The constructor resolves the key, checks the client options and picks the embedding mode
 * from the model name. That mode then steers everything else: how inputs are formatted, whether
 * attachments are accepted, which call is made and how the answer is laid out. _invoke sends all
 * inputs in one request and puts the vectors back into input order by the index each entry
 * carries. An answer of the wrong shape ends in an invalid-response error instead of a partial
 * result.
 */
#include "qorv_inference/em_invoker/voyage_em_invoker.hpp"

#include <cstdint>

#include "qorv_clients/client_options.hpp"
#include "qorv_clients/voyage/voyage_client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/em_invoker/embeddings_answer.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/invoker_core/client_option_readers.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"

namespace qorv_inference::em_invoker {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::AttachmentPtr;
using qorv_inference::schema::EMContent;
using qorv_inference::schema::EMContentPart;
using qorv_inference::schema::Vector;

// Named, not anonymous: the unity build joins this file with the other providers'.
namespace voyage_impl {

namespace vs = schema::voyage;

// Runs inside the constructor's initialiser list, so the key is settled before the constructor's
// body starts. It returns the same options to let the model name be read in that one expression,
// and leaves the resolved key in them for the client built later.
VoyageEMInvoker::Options& with_key(VoyageEMInvoker::Options& options) {
  options.api_key = qorv_clients::require_api_key(std::move(options.api_key), "VOYAGE_API_KEY");
  return options;
}

// Searching backwards from position 0 can match only at the very start, which makes this a prefix
// test on the MIME type.
bool is_video(const AttachmentPtr& content) {
  return content->mime_type.rfind(
             qorv_core::enum_text(qorv_inference::schema::AttachmentType::VIDEO), 0) == 0;
}

// Python's truthiness, for the one flag that is refused when set.
bool counts_as_set(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  // Empty text, lists and mappings count as unset, but any other text counts as set, even "false".
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// A missing or non-text field reads as empty text, which decode matches to none of the integer
// dtypes and so handles as float32.
std::string text_field(const Json& hyperparameters, std::string_view name) {
  const auto found = hyperparameters.find(name);
  return found != hyperparameters.end() && found->is_string() ? found->get<std::string>() : "";
}

// One embedding as sent: a number list, or when the request asked for base64, base64 text
// (float32 little-endian; the integer dtypes one byte per value).
std::optional<Vector> decode(const Json& value, const std::string& dtype, bool base64) {
  if (!value.is_string()) return detail::vector_of(value);
  // Text that arrives without base64 having been asked for is not guessed at; the caller gets no
  // vector and refuses the answer.
  if (!base64) return std::nullopt;
  const bool is_signed = dtype == "int8" || dtype == "binary";
  const bool is_unsigned = dtype == "uint8" || dtype == "ubinary";
  if (!is_signed && !is_unsigned) {
    return detail::float32_base64_vector(value.get_ref<const std::string&>());
  }
  std::string bytes;
  try {
    bytes = qorv_inference::schema::attachment::detail::b64decode(value.get<std::string>());
  } catch (const std::exception&) {
    // Malformed base64 becomes "no vector", so _invoke reports it as an invalid answer like other
    // missing embeddings, and the decoder's own exception does not escape.
    return std::nullopt;
  }
  Vector out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    // Whether plain char is signed depends on the platform, so both readings cast explicitly: the
    // byte 0xFF becomes -1 for "int8" and 255 for "uint8".
    out.push_back(is_signed ? static_cast<double>(static_cast<std::int8_t>(c))
                            : static_cast<double>(static_cast<unsigned char>(c)));
  }
  return out;
}

// An answer that is not the API's shape: the invalid-response error.
[[noreturn]] void refuse(std::string message, const std::string& answer) {
  throw detail::invalid_answer_text("voyageai.error.APIError", std::move(message), answer);
}

// The entries of `data` in input order by their "index" fields, which every entry must carry.
std::vector<std::size_t> indexed_order(const Json& data, std::size_t inputs,
                                       const std::string& answer) {
  // The whole list is checked before any ordering, so a single entry without an index refuses the
  // whole answer.
  for (const auto& entry : data) {
    if (!entry.is_object() || !entry.contains("index")) {
      refuse("An entry of the embeddings response carries no \"index\".", answer);
    }
  }
  return detail::entry_order(data, inputs, "VoyageEMInvoker");
}

// Serves both the whole answer and, for context models, each document inside it, since both keep
// their entries under "data". The result is a reference into `body`, which must outlive it.
const Json& data_of(const Json& body, const std::string& answer) {
  const auto found = body.is_object() ? body.find("data") : body.end();
  if (!body.is_object() || found == body.end() || !found->is_array()) {
    refuse("The embeddings response holds no \"data\" list.", answer);
  }
  return *found;
}

}  // namespace voyage_impl

const std::map<schema::voyage::EmbedMode, std::string>& EMBED_METHOD_MAP() {
  static const std::map<schema::voyage::EmbedMode, std::string> map = {
      {schema::voyage::EmbedMode::STANDARD, "embed"},
      {schema::voyage::EmbedMode::MULTIMODAL, "multimodal_embed"},
      {schema::voyage::EmbedMode::CONTEXT, "contextualized_embed"}};
  return map;
}

VoyageEMInvoker::VoyageEMInvoker(Options options)
    : BaseEMInvoker(base_em_invoker_options(
          qorv_inference::schema::ModelId{.provider = qorv_inference::schema::ModelProvider::VOYAGE,
                                          .name = voyage_impl::with_key(options).model_name},
          options)) {
  namespace vs = schema::voyage;
  // These are the starting values; the model name checks at the end of the constructor adjust
  // them.
  _supported_attachments = {qorv_inference::schema::AttachmentType::IMAGE,
                            qorv_inference::schema::AttachmentType::VIDEO};
  finish_construction();
  qorv_core::check_optional_packages("voyageai", {.extras = "voyage"});
  const std::optional<double> timeout = retry_config().timeout;
  client_kwargs = invoker_core::client_option_readers::client_kwargs_of(
      std::move(options.model_kwargs), timeout);
  // Replaces any retry count the caller gave. The client below is built with the same constant, so
  // client_kwargs shows the value in use.
  client_kwargs[std::string(vs::Key::MAX_RETRIES)] = constants::INVOKER_PROPAGATED_MAX_RETRIES;
  // Checked before it is stored, so an unknown input type fails construction and not the first
  // request.
  if (options.input_type) qorv_core::validate_enum<vs::VoyageInputType>(*options.input_type);
  input_type = options.input_type;

  // The key is resolved by the invoker: one in `model_kwargs` would be a second value.
  if (client_kwargs.contains(vs::Key::API_KEY)) {
    throw qorv_core::TypeError("AsyncClient got multiple values for keyword argument 'api_key'");
  }
  // Every entry reaches the client: the ones it takes, or construction fails naming it.
  detail::refuse_unknown_kwargs(client_kwargs, {"base_url", "timeout", "max_retries", "headers"},
                                "AsyncClient.__init__()");
  qorv_clients::voyage::VoyageClientOptions client;
  // The dereference relies on with_key having filled in the key in the initialiser list.
  client.api_key = std::move(*options.api_key);
  client.headers = detail::kwargs_headers(client_kwargs);
  client.timeout = timeout;
  client.max_retries = static_cast<int>(constants::INVOKER_PROPAGATED_MAX_RETRIES);
  if (const auto base = client_kwargs.find("base_url"); base != client_kwargs.end()) {
    if (!base->is_string()) throw qorv_core::TypeError("`base_url` must be a string.");
    client.base_url = base->get<std::string>();
  }
  client_ = std::make_unique<qorv_clients::voyage::VoyageClient>(std::move(client));

  const std::string& name = model_name();
  // The mode depends on the start of the model name alone: "voyage-multimodal-3" selects the
  // multimodal call and "voyage-context-3" the contextualized one. Any other name leaves the mode
  // at its initial value. Context models take text only, hence the emptied attachment set.
  if (name.rfind("voyage-multimodal", 0) == 0) {
    _embed_mode = vs::EmbedMode::MULTIMODAL;
    _mix_modalities = true;
  } else if (name.rfind("voyage-context", 0) == 0) {
    _embed_mode = vs::EmbedMode::CONTEXT;
    _supported_attachments = {};
  }
}

// Defined in this file, where the client's type is complete, as the unique_ptr member needs for
// deletion.
VoyageEMInvoker::~VoyageEMInvoker() = default;

EMRequestContent VoyageEMInvoker::_format_content(std::vector<EMContent> content) const {
  namespace vs = schema::voyage;
  Json out = Json::array();
  for (const auto& item : content) {
    std::vector<EMContentPart> parts;
    if (const auto* members = std::get_if<std::vector<EMContentPart>>(&item)) {
      parts = *members;
    } else if (const auto* text = std::get_if<std::string>(&item)) {
      parts.emplace_back(*text);
    } else {
      parts.emplace_back(std::get<AttachmentPtr>(item));
    }
    // In multimodal mode an item stays one entry however many parts it has, so a text and an image
    // share one vector. In the other modes each part is an entry of its own, and _invoke expects
    // one vector per entry, not per item.
    if (_embed_mode == vs::EmbedMode::MULTIMODAL) {
      Json parsed = Json::array();
      for (const auto& part : parts) parsed.push_back(_parse_content(part));
      out.push_back(Json{{std::string(vs::Key::CONTENT), std::move(parsed)}});
    } else {
      for (const auto& part : parts) out.push_back(_parse_content(part));
    }
  }
  return out;
}

Json VoyageEMInvoker::_parse_text(const std::string& content) const {
  namespace vs = schema::voyage;
  // The text-only calls take bare strings; only the multimodal call wants each part tagged with
  // its type.
  if (_embed_mode != vs::EmbedMode::MULTIMODAL) return content;
  Json part = Json::object();
  part[std::string(vs::Key::TYPE)] = vs::InputType::TEXT;
  part[std::string(vs::Key::TEXT)] = content;
  return part;
}

Json VoyageEMInvoker::_parse_attachment(const AttachmentPtr& content) const {
  namespace vs = schema::voyage;
  // Outside multimodal mode there is no request form for an attachment, so it is refused by name
  // before anything is sent.
  if (_embed_mode != vs::EmbedMode::MULTIMODAL) {
    throw qorv_core::ValueError("The '" + model_name() + "' model does not support attachments.");
  }
  const std::string_view tag =
      voyage_impl::is_video(content) ? vs::InputType::VIDEO_BASE64 : vs::InputType::IMAGE_BASE64;
  Json part = Json::object();
  part[std::string(vs::Key::TYPE)] = tag;
  // The tag serves twice, as the part's type and as the key that holds its payload, so the two
  // cannot disagree.
  part[std::string(tag)] = content->to_data_url();
  return part;
}

Json VoyageEMInvoker::_parse_url_attachment(const AttachmentPtr& content) const {
  namespace vs = schema::voyage;
  if (_embed_mode != vs::EmbedMode::MULTIMODAL) {
    throw qorv_core::ValueError("The '" + model_name() + "' model does not support attachments.");
  }
  // Remote content has its own pair of tags, and the link is sent on as given instead of the data.
  const std::string_view tag =
      voyage_impl::is_video(content) ? vs::InputType::VIDEO_URL : vs::InputType::IMAGE_URL;
  Json part = Json::object();
  part[std::string(vs::Key::TYPE)] = tag;
  part[std::string(tag)] = content->url.value_or("");
  return part;
}

Task<std::vector<Vector>> VoyageEMInvoker::_invoke(const EMRequestContent& content,
                                                   const Json& hyperparameters) {
  namespace vs = schema::voyage;
  // Refused before the body is built, so no request is spent. A flag that is present but false or
  // null passes and is sent along with the other hyperparameters.
  if (const auto flag = hyperparameters.find(vs::Key::ENABLE_AUTO_CHUNKING);
      flag != hyperparameters.end() && voyage_impl::counts_as_set(*flag)) {
    throw exceptions::ProviderInvalidArgsError(
        {.message = "'enable_auto_chunking' is not supported. Please chunk the content before "
                    "invocation instead.",
         .class_name = class_name()});
  }
  const Json& items = std::get<Json>(content);
  const bool context = _embed_mode == vs::EmbedMode::CONTEXT;
  Json inputs = Json::array();
  // The contextualized call takes documents as lists of chunks, so each text becomes a document of
  // one chunk: "a" is sent as ["a"].
  for (const auto& item : items) inputs.push_back(context ? Json::array({item}) : item);
  Json body = Json::object();
  // The standard call names its list "input", the other two "inputs".
  body[_embed_mode == vs::EmbedMode::STANDARD ? "input" : std::string(vs::Key::INPUTS)] =
      std::move(inputs);
  body[std::string(vs::Key::MODEL)] = model_name();
  // An unset input type is sent as an explicit null.
  body[std::string(vs::Key::INPUT_TYPE)] = input_type ? Json(*input_type) : Json(nullptr);
  // Comes last, so a hyperparameter named like one of the fields above overrides it.
  for (const auto& [k, v] : hyperparameters.items()) body[k] = v;
  const std::string dtype = voyage_impl::text_field(hyperparameters, "output_dtype");
  // Asked of the finished body, and before the body is moved into one of the calls below.
  const bool base64 = detail::asks_base64(body);

  std::string text;
  if (_embed_mode == vs::EmbedMode::STANDARD) {
    text = co_await client_->embed(std::move(body));
  } else if (_embed_mode == vs::EmbedMode::MULTIMODAL) {
    text = co_await client_->multimodal_embed(std::move(body));
  } else {
    text = co_await client_->contextualized_embed(std::move(body));
  }
  detail::EmbeddingsAnswer answer =
      detail::read_embeddings_answer(std::move(text), client_->errors());
  // Both `whole` and `data` refer into `answer`, which therefore has to stay alive and unmoved
  // until the vectors are built.
  const std::string& whole = answer.head;
  const Json& data = voyage_impl::data_of(answer.body, whole);
  std::vector<Vector> vectors;
  vectors.reserve(items.size());
  if (!context) {
    // The answer's entries may come in any order: with indexes 2, 0, 1 the loop visits positions
    // 1, 2, 0, so vectors[k] belongs to input k.
    for (const std::size_t i : voyage_impl::indexed_order(data, items.size(), whole)) {
      // Number lists were read ahead into `answer`; base64 text stays in the body.
      const auto sent = data[i].is_object() ? data[i].find("embedding") : data[i].end();
      std::optional<Vector> v = sent != data[i].end() && sent->is_string()
                                    ? voyage_impl::decode(*sent, dtype, base64)
                                    : answer.vector(i, "embedding");
      if (!v) {
        voyage_impl::refuse("An entry of the embeddings response holds no embedding.", whole);
      }
      vectors.push_back(std::move(*v));
    }
    co_return vectors;
  }
  // Each document's first chunk, documents and chunks both placed by their indexes.
  for (const std::size_t i : voyage_impl::indexed_order(data, items.size(), whole)) {
    // A context answer is nested: each document holds its own list of chunks, checked and ordered
    // by the same helpers as the outer list.
    const Json& chunks = voyage_impl::data_of(data[i], whole);
    const std::vector<std::size_t> order = voyage_impl::indexed_order(chunks, chunks.size(), whole);
    // Has to precede order[0], which would read past the end for a document without chunks.
    if (order.empty()) voyage_impl::refuse("A document of the response holds no chunk.", whole);
    const Json& first = chunks[order[0]];
    // Both number lists and base64 text go through decode here, because the embedding sits one
    // level deeper than the entries that answer.vector reads in the other modes.
    std::optional<Vector> v = first.contains("embedding")
                                  ? voyage_impl::decode(first["embedding"], dtype, base64)
                                  : std::nullopt;
    if (!v) voyage_impl::refuse("A chunk of the embeddings response holds no embedding.", whole);
    vectors.push_back(std::move(*v));
  }
  co_return vectors;
}

}  // namespace qorv_inference::em_invoker
