/*
 * Turns texts and images into vectors with embedding models on AWS Bedrock. The family in
 * _model_type steers both the request bodies and the reading of the answers; a plain model name
 * fixes it at construction, an inference profile only once _prepare_invocation has looked up the
 * model behind it, which must happen before _invoke. _invoke builds the bodies, invoke_bodies
 * sends them one after another through a short-lived runtime client, and the answers are flattened
 * into one list in request order. Runtime and control-plane clients share the HTTP client made by
 * the constructor.
 */
#include "qorv_inference/em_invoker/bedrock_em_invoker.hpp"

#include <exception>
#include <utility>

#include "qorv_clients/aws/bedrock.hpp"
#include "qorv_clients/aws/bedrock_runtime.hpp"
#include "qorv_clients/rest.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_access.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_inference/em_invoker/embeddings_answer.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_support/http/client.hpp"

namespace qorv_inference::em_invoker {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::AttachmentPtr;
using qorv_inference::schema::EMContent;
using qorv_inference::schema::Vector;

// Named, not anonymous: the unity build joins this file with the other providers'.
namespace bedrock_em_impl {

using schema::bedrock::Key;
using schema::bedrock::ModelType;
namespace runtime = qorv_clients::aws::bedrock_runtime;

constexpr const char* SERVICE_NAME = "bedrock-runtime";
constexpr const char* ACCEPT_ANY = "*/*";

std::string key(Key k) {
  return std::string(qorv_core::enum_text(k));
}

std::string unsupported(const std::string& name) {
  return "Currently, the BedrockEMInvoker only supports Cohere, Amazon Titan, and Twelve Labs "
         "Marengo embedding models. Unsupported model name: " +
         name + ". ";
}

// The family is fixed before anything else is built, so an unsupported name fails first.
const std::string& checked_name(const std::string& name) {
  // A profile name passes without a family, since the model behind it is not known yet;
  // _prepare_invocation makes the same check on the resolved name.
  if (!BedrockEMInvoker::_is_inference_profile(name) && !BedrockEMInvoker::_model_type_of(name)) {
    throw qorv_core::ValueError(unsupported(name));
  }
  return name;
}

// One runtime client for one call, closed when `call` ends, also by failure.
template <typename T, typename F>
Task<T> with_runtime_client(const runtime::ClientFactory& clients, F call) {
  runtime::Client client(clients);
  // co_await is not allowed inside a catch block, so the exception is kept, the client closed, and
  // the exception thrown again afterwards. Without a failure `out` is filled, which makes the
  // final dereference valid.
  std::exception_ptr failure;
  std::optional<T> out;
  try {
    out.emplace(co_await call(client));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await client.close();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*out);
}

// One answer body as JSON; the table's invalid-response error when it is none.
Json answer_json(const std::string& body) {
  bool too_deep = false;
  std::optional<Json> json = qorv_clients::rest::read_json(body, &too_deep);
  if (!json) {
    throw detail::invalid_answer_text(
        *runtime::error_table().invalid_response_type_name,
        "The InvokeModel answer " + qorv_clients::rest::unreadable_json(too_deep) + ".", body);
  }
  if (!json->is_object()) {
    throw detail::invalid_answer(*runtime::error_table().invalid_response_type_name,
                                 "The InvokeModel answer is no JSON object.", *json);
  }
  return std::move(*json);
}

// One answer body; with `vector_list` (the Cohere family's {"embeddings": [[...], ...]}) its
// vectors read straight, without a JSON tree of their numbers, when they are that list.
detail::VectorListAnswer read_answer(const std::string& body, bool vector_list) {
  detail::VectorListAnswer answer;
  // Fills one of the two members: `vectors` when the quick read succeeds, `body` otherwise. A
  // Cohere answer in another shape therefore still reaches the general reading in _invoke.
  if (vector_list) answer.vectors = detail::skimmed_vector_list(body, {"embeddings"});
  if (!answer.vectors) answer.body = answer_json(body);
  return answer;
}

// An entry that is no vector stays empty; the base refuses an empty vector.
Vector vector_or_empty(const Json* value) {
  // An unreadable entry keeps its place: [good, null, good] gives three vectors with an empty one
  // in the middle, so the third is not taken for the second item's.
  if (!value) return {};
  std::optional<Vector> v = detail::vector_of(*value);
  return v ? std::move(*v) : Vector{};
}

}  // namespace bedrock_em_impl

BedrockEMInvoker::BedrockEMInvoker(Options options)
    : BaseEMInvoker(base_em_invoker_options(
          qorv_inference::schema::ModelId{
              .provider = qorv_inference::schema::ModelProvider::BEDROCK,
              .name = bedrock_em_impl::checked_name(options.model_name)},
          options)) {
  _model_type = _model_type_of(options.model_name);
  // Drops whatever family the profile's own name matched; the empty value is what makes
  // _prepare_invocation look up the real one.
  if (_is_inference_profile(options.model_name)) _model_type.reset();
  // Set for the class as a whole; families without image input refuse an attachment later, in
  // _parse_attachment.
  _supported_attachments = {qorv_inference::schema::AttachmentType::IMAGE};
  finish_construction();

  qorv_core::check_optional_packages("aioboto3", {.extras = "bedrock"});

  // A copy: invokers built from one mapping never share a region.
  Json kwargs = options.model_kwargs && options.model_kwargs->is_object() ? *options.model_kwargs
                                                                          : Json::object();
  kwargs["service_name"] = bedrock_em_impl::SERVICE_NAME;
  kwargs["region_name"] = options.region_name;
  client_kwargs_ =
      utils::AwsClientKwargs(std::move(kwargs), options.access_key_id, options.secret_access_key);
  // Moved only now, because the lines above still read the region and the keys. The members are
  // kept for get_inference_profile, which builds its own client from them.
  access_key_id_ = std::move(options.access_key_id);
  secret_access_key_ = std::move(options.secret_access_key);
  region_name_ = std::move(options.region_name);
  control_plane_endpoint_url_ = std::move(options.control_plane_endpoint_url);
  qorv_support::http::ClientOptions http_options;
  http_options.timeout = std::nullopt;  // each request carries its client's own
  http_ = std::make_shared<qorv_support::http::Client>(std::move(http_options));
  bedrock_em_impl::runtime::ClientOptions call_options = client_kwargs_.client_options();
  call_options.http_client = http_;
  clients_ = std::make_shared<const bedrock_em_impl::runtime::ClientFactory>(
      std::move(call_options));
}

BedrockEMInvoker::~BedrockEMInvoker() = default;

std::optional<schema::bedrock::ModelType> BedrockEMInvoker::_model_type_of(
    std::string_view model_name) {
  // The first matching prefix wins, so if one prefix begins with another, the longer has to come
  // first in the map.
  for (const auto& [prefix, type] : MODEL_TYPE_PREFIX_MAP) {
    if (model_name.starts_with(prefix)) return type;
  }
  return std::nullopt;
}

bool BedrockEMInvoker::_is_inference_profile(std::string_view model_name) {
  return model_name.starts_with(INFERENCE_PROFILE_PREFIX) &&
         model_name.find(INFERENCE_PROFILE_SUBSTRING) != std::string_view::npos;
}

std::string BedrockEMInvoker::_inference_profile_model(const Json& profile) {
  const Json* models = qorv_core::json_find(profile, "models");
  if (models && models->is_array() && !models->empty()) {
    // Reads the first model only and takes what follows the first slash:
    // arn:aws:bedrock:us-east-1::foundation-model/cohere.embed-english-v3 gives
    // cohere.embed-english-v3. A missing list, a missing ARN and an ARN without a slash end in the
    // same error.
    const Json* arn = qorv_core::json_find(models->front(), "modelArn");
    if (arn && arn->is_string()) {
      const std::string& text = arn->get_ref<const std::string&>();
      const std::size_t slash = text.find('/');
      if (slash != std::string::npos) return text.substr(slash + 1);
    }
  }
  throw qorv_core::ValueError("Inference profile has no associated models.");
}

Task<Json> BedrockEMInvoker::get_inference_profile() {
  qorv_clients::aws::bedrock_runtime::ClientOptions options;
  options.region_name = region_name_;
  options.credentials.access_key_id = access_key_id_;
  options.credentials.secret_access_key = secret_access_key_;
  options.endpoint_url = control_plane_endpoint_url_;
  options.http_client = http_;
  qorv_clients::aws::bedrock::Client client(std::move(options));
  std::exception_ptr failure;
  Json profile;
  try {
    profile = co_await client.get_inference_profile(model_name());
  } catch (...) {
    failure = std::current_exception();
  }
  co_await client.close();
  if (failure) std::rethrow_exception(failure);
  co_return profile;
}

Task<void> BedrockEMInvoker::_prepare_invocation() {
  if (_model_type) co_return;
  qorv_core::AsyncMutex::Guard guard = co_await profile_lock_.scoped_lock();
  // Tested again under the lock: when two first calls arrive together, the second waits, finds the
  // family set by the first and skips its own look-up.
  if (_model_type) co_return;
  // Under the retry configuration, so the look-up is bounded and its failures are the
  // system's errors, as a call's are.
  const Json profile =
      co_await qorv_core::retry(&BedrockEMInvoker::get_inference_profile, this, retry_config());
  std::string resolved = _inference_profile_model(profile);
  const std::optional<schema::bedrock::ModelType> type = _model_type_of(resolved);
  // Thrown before the members change, so a failed look-up leaves _model_type empty and the next
  // call tries again.
  if (!type) throw qorv_core::ValueError(bedrock_em_impl::unsupported(resolved));
  _profile_model = std::move(resolved);
  // Set last, as it marks the look-up as done. Requests still carry model_name(), the profile
  // itself; _profile_model holds the resolved name.
  _model_type = type;
}

Json BedrockEMInvoker::_format_hyperparameters(Json hyperparameters, bool is_list_input) const {
  if (_model_type != schema::bedrock::ModelType::COHERE) return hyperparameters;
  if (!hyperparameters.is_object()) hyperparameters = Json::object();
  // Set by the kind of call, over any value the caller gave: a list is embedded as documents, a
  // single input as a query.
  hyperparameters[bedrock_em_impl::key(schema::bedrock::Key::INPUT_TYPE)] =
      is_list_input ? to_string(schema::bedrock::InputType::SEARCH_DOCUMENT)
                    : to_string(schema::bedrock::InputType::SEARCH_QUERY);
  return hyperparameters;
}

Json BedrockEMInvoker::_parse_text(const std::string& content) const {
  // Marengo alone gets an object naming the kind of input; _invoke then adds the parameters to it.
  if (_model_type != schema::bedrock::ModelType::MARENGO) return content;
  Json item = Json::object();
  item[bedrock_em_impl::key(schema::bedrock::Key::INPUT_TYPE_MARENGO)] =
      to_string(schema::bedrock::InputType::TEXT);
  item[bedrock_em_impl::key(schema::bedrock::Key::INPUT_TEXT)] = content;
  return item;
}

Json BedrockEMInvoker::_parse_attachment(const AttachmentPtr& content) const {
  // _invoke also calls this for the other families, with no use for a result: there the throw is
  // the purpose.
  if (_model_type != schema::bedrock::ModelType::MARENGO) {
    throw qorv_core::ValueError("The '" + model_name() + "' model does not support attachments.");
  }
  Json source = Json::object();
  source[bedrock_em_impl::key(schema::bedrock::Key::BASE64_STRING)] = content->to_base64();
  Json item = Json::object();
  item[bedrock_em_impl::key(schema::bedrock::Key::INPUT_TYPE_MARENGO)] =
      to_string(schema::bedrock::InputType::IMAGE);
  item[bedrock_em_impl::key(schema::bedrock::Key::MEDIA_SOURCE)] = std::move(source);
  return item;
}

Task<std::vector<detail::VectorListAnswer>> BedrockEMInvoker::invoke_bodies(
    std::vector<std::string> bodies) {
  const bool vector_list = _model_type == schema::bedrock::ModelType::COHERE;
  // Capturing `bodies` by reference works because it is a parameter in this coroutine's frame,
  // which lives until the await below ends.
  auto call =
      [this, &bodies, vector_list](
          bedrock_em_impl::runtime::Client& client) -> Task<std::vector<detail::VectorListAnswer>> {
    // One request at a time, in body order; every answer is read before the next is sent.
    std::vector<detail::VectorListAnswer> answers;
    answers.reserve(bodies.size());
    // The first failure ends the loop: later bodies are not sent and the answers read so far are
    // dropped.
    for (std::string& body : bodies) {
      bedrock_em_impl::runtime::InvokeModelResponse response = co_await client.invoke_model(
          model_name(), std::move(body), to_string(schema::bedrock::InputType::APPLICATION_JSON),
          bedrock_em_impl::ACCEPT_ANY);
      answers.push_back(bedrock_em_impl::read_answer(response.body, vector_list));
    }
    co_return answers;
  };
  std::vector<detail::VectorListAnswer> answers =
      co_await bedrock_em_impl::with_runtime_client<std::vector<detail::VectorListAnswer>>(
          *clients_, call);
  co_return answers;
}

Task<std::vector<Vector>> BedrockEMInvoker::_invoke(const EMRequestContent& content,
                                                    const Json& hyperparameters) {
  using schema::bedrock::OutputType;
  // std::get throws unless the request holds a list of items, so a single text has to arrive as a
  // list of one.
  const auto& items = std::get<std::vector<EMContent>>(content);
  const Json extra = hyperparameters.is_object() ? hyperparameters : Json::object();
  // Every body first, so an item that cannot be sent sends nothing.
  std::vector<std::string> bodies;
  // Cohere takes the whole list in one body, the other families one body per item: for three texts
  // that is one request against three.
  if (_model_type == schema::bedrock::ModelType::COHERE) {
    Json texts = Json::array();
    for (const auto& item : items) {
      if (const auto* text = std::get_if<std::string>(&item)) {
        texts.push_back(*text);
      } else {
        // Throws, as the family is Cohere here, so an image is not silently left out of the list.
        _parse_attachment(std::get<AttachmentPtr>(item));
      }
    }
    Json body = Json::object();
    body[bedrock_em_impl::key(schema::bedrock::Key::TEXTS)] = std::move(texts);
    for (const auto& [k, v] : extra.items()) body[k] = v;
    bodies.push_back(qorv_clients::rest::write_json(body));
  } else {
    const bool marengo = _model_type == schema::bedrock::ModelType::MARENGO;
    const std::string input_type = bedrock_em_impl::key(schema::bedrock::Key::INPUT_TYPE_MARENGO);
    for (const auto& item : items) {
      Json body = Json::object();
      if (marengo) {
        const auto* part = std::get_if<std::string>(&item);
        body = part ? _parse_content(*part) : _parse_content(std::get<AttachmentPtr>(item));
        for (const auto& [k, v] : extra.items()) {
          // The input type describes the item just formatted, so a parameter must not change it;
          // other parameters replace fields of the same name.
          if (k != input_type) body[k] = v;
        }
      } else {
        const auto* text = std::get_if<std::string>(&item);
        // The family is not Marengo in this branch, so the call throws for an attachment and
        // `text` is not null on the next line.
        if (!text) _parse_attachment(std::get<AttachmentPtr>(item));
        body[bedrock_em_impl::key(schema::bedrock::Key::INPUT_TEXT)] = *text;
        for (const auto& [k, v] : extra.items()) body[k] = v;
      }
      bodies.push_back(qorv_clients::rest::write_json(body));
    }
  }

  std::vector<detail::VectorListAnswer> answers = co_await invoke_bodies(std::move(bodies));
  std::vector<Vector> vectors;
  for (detail::VectorListAnswer& read : answers) {
    if (read.vectors) {
      // One Cohere answer holds the vectors of the whole list, so they are moved one by one into
      // the flat result.
      for (Vector& v : *read.vectors) vectors.push_back(std::move(v));
      continue;
    }
    const Json& answer = read.body;
    if (_model_type == schema::bedrock::ModelType::MARENGO) {
      // data[0].embedding; a missing one is an empty vector, which the base refuses.
      const Json* data = qorv_core::json_find(answer, to_string(OutputType::DATA));
      if (!data) {
        throw detail::invalid_answer(
            *bedrock_em_impl::runtime::error_table().invalid_response_type_name,
            "The Marengo answer holds no \"data\".", answer);
      }
      // Tested before front(), which must not be called on an empty array. Data that is present
      // but no array ends as an empty vector instead.
      if (data && data->is_array() && data->empty()) {
        throw exceptions::ProviderInternalError(
            {.message = "The Marengo answer's \"data\" list is empty.",
             .class_name = class_name()});
      }
      const Json* first = data && data->is_array() ? &data->front() : nullptr;
      vectors.push_back(bedrock_em_impl::vector_or_empty(
          first ? qorv_core::json_find(*first, to_string(OutputType::EMBEDDING)) : nullptr));
      continue;
    }
    const Json* many = qorv_core::json_find(answer, to_string(OutputType::EMBEDDINGS));
    const Json* one = qorv_core::json_find(answer, to_string(OutputType::EMBEDDING));
    if (!many && !one) {
      throw detail::invalid_answer(
          *bedrock_em_impl::runtime::error_table().invalid_response_type_name,
          "The InvokeModel answer holds no embedding.", answer);
    }
    // EMBEDDINGS wins when it is a list and adds one vector per entry; otherwise the single
    // EMBEDDING adds one. A field that is present but unreadable becomes an empty vector here, not
    // an error.
    if (many && many->is_array()) {
      for (const Json& entry : *many) vectors.push_back(bedrock_em_impl::vector_or_empty(&entry));
    } else {
      vectors.push_back(bedrock_em_impl::vector_or_empty(
          qorv_core::json_find(answer, to_string(OutputType::EMBEDDING))));
    }
  }
  co_return vectors;
}

}  // namespace qorv_inference::em_invoker
