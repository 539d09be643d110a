/*
 * Embeds texts and images through the Cohere client. The constructor merges the connection
 * settings, refuses unsuitable ones and creates the client that later calls share. For a call,
 * `_invoke` converts the items, chooses a request shape by their mix and the model version, and
 * hands each body to `embed`, which sends it and checks the answer. Vectors come back by position,
 * so the code keeps item order throughout and rejects an answer with a different count.
 */
#include "qorv_inference/em_invoker/cohere_em_invoker.hpp"

#include "qorv_clients/cohere/cohere_client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_core/string_enum.hpp"
#include "qorv_inference/em_invoker/embeddings_answer.hpp"
#include "qorv_inference/em_invoker/schema/cohere.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/invoker_core/client_option_readers.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"

namespace qorv_inference::em_invoker {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::AttachmentPtr;
using qorv_inference::schema::EMContent;
using qorv_inference::schema::Vector;

// Named, not anonymous: the unity build joins this file with the other providers'.
namespace cohere_impl {

using schema::cohere::CohereInputType;
using schema::cohere::Key;

// The enum's text form as a `std::string`, used as the key in both client settings and request
// bodies.
std::string key(Key k) {
  return std::string(qorv_core::enum_text(k));
}

// The size test comes first because the subtraction is unsigned and would wrap for a name shorter
// than the suffix. With a 4-character suffix, a 10-character name is compared from position 6.
bool ends_with_version(const std::string& name) {
  for (std::string_view v : MULTIMODAL_MODEL_VERSION) {
    if (name.size() >= v.size() && name.compare(name.size() - v.size(), v.size(), v) == 0) {
      return true;
    }
  }
  return false;
}

// The client's error for an answer it cannot read as the API's.
const std::string INVALID_RESPONSE = "cohere.core.api_error.ApiError";

constexpr std::string_view TRUNCATION_WARNING =
    "Auto truncation (END) is deprecated and will be removed in version 0.7. To keep truncation "
    "behavior, pass either:\n"
    "  1. truncation_config=TruncationConfig(...), or\n"
    "  2. default_hyperparameters={'truncate': 'END'}\n"
    "In 0.7, inputs exceeding token limits will raise an error instead of being silently "
    "truncated.";

}  // namespace cohere_impl

CohereEMInvoker::CohereEMInvoker(Options options)
    : BaseEMInvoker(base_em_invoker_options(
          qorv_inference::schema::ModelId{.provider = qorv_inference::schema::ModelProvider::COHERE,
                                          .name = options.model_name},
          options)) {
  _supported_attachments = {qorv_inference::schema::AttachmentType::IMAGE};
  finish_construction();
  // Checked before it is stored, since `_format_hyperparameters` later puts the stored value into
  // requests without another look.
  qorv_core::validate_enum<schema::cohere::CohereInputType>(options.input_type);
  input_type = options.input_type;
  qorv_core::check_optional_packages("cohere", {.extras = "cohere"});

  const std::optional<double> timeout = retry_config().timeout;
  client_kwargs = invoker_core::client_option_readers::client_kwargs_of(
      std::move(options.model_kwargs), timeout);
  // Written after `model_kwargs` has been taken over, so the explicit option replaces a base URL
  // given there.
  if (options.base_url)
    client_kwargs[cohere_impl::key(schema::cohere::Key::BASE_URL)] = *options.base_url;

  // The key is the constructor's own argument: one in `model_kwargs` would be a second value.
  if (client_kwargs.contains("api_key")) {
    throw qorv_core::TypeError("AsyncClientV2 got multiple values for keyword argument 'api_key'");
  }
  // Every entry reaches the client: the ones it takes, or construction fails naming it.
  detail::refuse_unknown_kwargs(client_kwargs, {"base_url", "timeout", "headers"},
                                "AsyncClientV2.__init__()");
  qorv_clients::cohere::CohereClientOptions client;
  client.api_key = std::move(options.api_key);
  client.timeout = timeout;
  client.headers = detail::kwargs_headers(client_kwargs);
  // Read from the merged settings, not from `options`, so a base URL from either source arrives
  // here. One from `model_kwargs` may be of another JSON type, hence the string check; with none
  // given, the client keeps its own default.
  const auto base = client_kwargs.find(cohere_impl::key(schema::cohere::Key::BASE_URL));
  if (base != client_kwargs.end()) {
    if (!base->is_string()) throw qorv_core::TypeError("`base_url` must be a string.");
    client.base_url = base->get<std::string>();
  }
  client_ = std::make_unique<qorv_clients::cohere::CohereClient>(std::move(client));
  // Settled once from the model name; `_parse_attachment` relies on it to accept or refuse images.
  _is_multimodal = cohere_impl::ends_with_version(model_name());
}

CohereEMInvoker::~CohereEMInvoker() = default;

// The configured input type overwrites one among the hyperparameters. The list flag is ignored, so
// a single content and a list are sent with the same type. Anything that is not an object, such as
// null, is replaced by an empty object first.
Json CohereEMInvoker::_format_hyperparameters(Json hyperparameters, bool /*is_list_input*/) const {
  if (!hyperparameters.is_object()) hyperparameters = Json::object();
  hyperparameters[cohere_impl::key(schema::cohere::Key::INPUT_TYPE)] = input_type;
  return hyperparameters;
}

// The refusal depends on the model alone. The result is a data URL string, which fits both the
// plain "images" list and the `image_url` entries of a mixed request.
Json CohereEMInvoker::_parse_attachment(const AttachmentPtr& content) const {
  if (!_is_multimodal) {
    throw qorv_core::ValueError("The '" + model_name() + "' model does not support attachments.");
  }
  return content->to_data_url();
}

// Sends one request and returns exactly `count` vectors, or throws.
Task<std::vector<Vector>> CohereEMInvoker::embed(Json body, std::size_t count) {
  std::string text = co_await client_->embed(std::move(body));
  // The float vectors are most of the answer: read straight into vectors, without a JSON
  // tree of their numbers.
  detail::VectorListAnswer answer =
      detail::read_vector_list_answer(std::move(text), {"embeddings", "float"}, client_->errors());
  std::vector<Vector> vectors;
  // `vectors` is set when the direct read succeeded. Otherwise the answer is walked as JSON, which
  // also gives the precise error.
  if (answer.vectors) {
    vectors = std::move(*answer.vectors);
  } else {
    // Stays null if a step of the path embeddings, float, array is missing, so one error below
    // covers each of those cases. It points into `answer.body`, which must therefore outlive the
    // loop.
    const Json* embeddings = nullptr;
    if (answer.body.is_object()) {
      const auto found = answer.body.find("embeddings");
      if (found != answer.body.end() && found->is_object()) {
        const auto floats = found->find("float");
        if (floats != found->end() && floats->is_array()) embeddings = &*floats;
      }
    }
    if (!embeddings) {
      throw detail::invalid_answer_text(cohere_impl::INVALID_RESPONSE,
                                        "The embed response holds no float embeddings.",
                                        answer.head);
    }
    // An unreadable entry fails the whole answer; skipping it would shift the later vectors onto
    // the wrong inputs.
    for (const auto& entry : *embeddings) {
      std::optional<Vector> v = detail::vector_of(entry);
      if (!v) {
        throw detail::invalid_answer_text(cohere_impl::INVALID_RESPONSE,
                                          "A float embedding of the embed response is no list of "
                                          "numbers.",
                                          answer.head);
      }
      vectors.push_back(std::move(*v));
    }
  }
  // Results are matched to inputs by position alone. Two vectors for three inputs give "The embed
  // response holds 2 vectors for 3 inputs."
  if (vectors.size() != count) {
    throw detail::invalid_answer_text(cohere_impl::INVALID_RESPONSE,
                                      "The embed response holds " + std::to_string(vectors.size()) +
                                          " vectors for " + std::to_string(count) + " inputs.",
                                      answer.head);
  }
  co_return vectors;
}

Task<std::vector<Vector>> CohereEMInvoker::_invoke(const EMRequestContent& content,
                                                   const Json& hyperparameters) {
  // The mere presence of the truncate key silences the warning, whatever its value.
  if (!truncation_config &&
      !hyperparameters.contains(cohere_impl::key(schema::cohere::Key::TRUNCATE))) {
    _logger().warning(cohere_impl::TRUNCATION_WARNING);
  }
  // Needs the list form: `std::get` throws `std::bad_variant_access` if the content holds
  // something else.
  const auto& items = std::get<std::vector<EMContent>>(content);
  // Every conversion first, so a refused image sends nothing.
  std::vector<Json> parts;
  // `parts[i]` is the converted `items[i]`; the mixed branches below index both with the same
  // position.
  parts.reserve(items.size());
  bool texts = false;
  bool images = false;
  for (const auto& item : items) {
    if (const auto* text = std::get_if<std::string>(&item)) {
      parts.emplace_back(*text);
      texts = true;
    } else {
      parts.push_back(_parse_attachment(std::get<AttachmentPtr>(item)));
      images = true;
    }
  }
  // The request's own arguments cannot also come from the hyperparameters.
  for (const char* own : {"texts", "images", "model"}) {
    if (hyperparameters.contains(own)) {
      throw qorv_core::TypeError(std::string("embed() got multiple values for keyword argument '") +
                                 own + "'");
    }
  }
  // Hyperparameters are copied last and replace a key of the same name, which is why the three
  // names above are refused beforehand.
  auto request = [&](std::string_view field, Json list) {
    Json body = Json::object();
    body["model"] = model_name();
    body[std::string(field)] = std::move(list);
    for (const auto& [k, v] : hyperparameters.items()) body[k] = v;
    return body;
  };
  // With one kind of content a single request is enough, and its answer is already in item order.
  if (!(texts && images)) {
    Json list(parts);
    co_return co_await embed(request(texts ? "texts" : "images", std::move(list)), parts.size());
  }
  // Texts and images mixed: the two lists of one request would come back in two runs, so the
  // v4 models get one `inputs` entry per item, and older ones one request per run.
  if (model_name().ends_with("v4.0")) {
    // Each item becomes its own entry, such as {"content": [{"type": "text", "text": "a"}]}, so a
    // single request keeps the mixed order.
    Json inputs = Json::array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      Json part = std::holds_alternative<std::string>(items[i])
                      ? Json{{"type", "text"}, {"text", parts[i]}}
                      : Json{{"type", "image_url"}, {"image_url", {{"url", parts[i]}}}};
      inputs.push_back(Json{{"content", Json::array({std::move(part)})}});
    }
    co_return co_await embed(request("inputs", std::move(inputs)), items.size());
  }
  // Splits the items into runs of one kind. For text, text, image, text the runs are [0, 2), [2,
  // 3) and [3, 4): three requests, sent one after another, whose vectors are appended in item
  // order. If one fails, its exception ends the call and the vectors gathered so far are dropped.
  std::vector<Vector> vectors;
  for (std::size_t start = 0; start < items.size();) {
    const bool is_text = std::holds_alternative<std::string>(items[start]);
    std::size_t end = start;
    Json run = Json::array();
    // The item at `start` matches its own kind, so each run takes at least one item and the outer
    // loop moves on.
    while (end < items.size() && std::holds_alternative<std::string>(items[end]) == is_text) {
      run.push_back(parts[end++]);
    }
    std::vector<Vector> got =
        co_await embed(request(is_text ? "texts" : "images", std::move(run)), end - start);
    for (auto& v : got) vectors.push_back(std::move(v));
    start = end;
  }
  co_return vectors;
}

}  // namespace qorv_inference::em_invoker
