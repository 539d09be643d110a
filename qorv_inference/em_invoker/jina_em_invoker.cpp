/*
 * Embeds a whole call with one POST to Jina's embeddings endpoint, texts and images side by side
 * in one input list. The constructor resolves and checks the key, builds the shared client and
 * notes whether the model takes images. _invoke turns the items into one-key objects, lays the
 * hyperparameters and then the client arguments over the body, and notes what it needs from the
 * body before sending it. The answer's entries are then read in the order given by entry_order,
 * one vector from each.
 */
#include "qorv_inference/em_invoker/jina_em_invoker.hpp"

#include <algorithm>

#include "qorv_clients/client_options.hpp"
#include "qorv_clients/json_client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_inference/em_invoker/embeddings_answer.hpp"
#include "qorv_inference/em_invoker/schema/jina.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/utils/plain_http.hpp"

namespace qorv_inference::em_invoker {

using qorv_core::Json;
using qorv_core::Task;
using schema::jina::Key;

namespace {

std::string key(Key k) {
  return std::string(qorv_core::enum_text(k));
}

// Changes the options in place while the base's arguments are built, so the key is already
// resolved when the constructor checks it and moves it into the client.
JinaEMInvoker::Options& with_key(JinaEMInvoker::Options& options) {
  options.api_key = qorv_clients::require_api_key(std::move(options.api_key), "JINA_API_KEY");
  return options;
}

// The inputs sent: "input" may have been replaced by the caller's options.
std::size_t input_count(const Json& body) {
  // An input that is not a list, such as a single string set by the caller, counts as 0.
  const auto input = body.find("input");
  return input != body.end() && input->is_array() ? input->size() : 0;
}

}  // namespace

// Built on first use, which C++ makes thread-safe, and so independent of the order in which other
// files' globals are set up. Names are compared whole: "jina-clip-v2" is found, a longer name
// starting with it is not.
const std::set<std::string, std::less<>>& MULTIMODAL_MODELS() {
  static const std::set<std::string, std::less<>> models = {"jina-clip-v1", "jina-clip-v2",
                                                            "jina-embeddings-v4"};
  return models;
}

JinaEMInvoker::JinaEMInvoker(Options options)
    : BaseEMInvoker(base_em_invoker_options(
          qorv_inference::schema::ModelId{.provider = qorv_inference::schema::ModelProvider::JINA,
                                          .name = with_key(options).model_name},
          options)) {
  _supported_attachments = {qorv_inference::schema::AttachmentType::IMAGE};
  finish_construction();
  // Must come before the next statement, which moves the key out of the options.
  qorv_clients::check_client_texts(options.api_key, options.base_url, {}, {});
  qorv_clients::JsonClientOptions client = detail::embeddings_client_options(
      options.base_url, std::move(options.api_key), retry_config().timeout);
  // Reads client.base_url, so it has to stand before the client options are moved into the client.
  utils::warn_if_key_over_plain_http(_logger(), _model_id.to_log_string(), client.base_url, true);
  client_ = std::make_unique<qorv_clients::JsonClient>(std::move(client));
  if (options.model_kwargs && options.model_kwargs->is_object() && !options.model_kwargs->empty()) {
    model_kwargs = std::move(*options.model_kwargs);
  } else if (options.model_kwargs && !options.model_kwargs->is_null() &&
             !options.model_kwargs->is_object()) {
    throw qorv_core::TypeError("`model_kwargs` must be a mapping, not " +
                               qorv_core::json_type_name(*options.model_kwargs));
  }
  _is_multimodal = MULTIMODAL_MODELS().count(model_name()) > 0;
}

JinaEMInvoker::~JinaEMInvoker() = default;

Json JinaEMInvoker::_parse_text(const std::string& content) const {
  return Json{{key(Key::TEXT), content}};
}

// Images are listed as supported whatever the model, so this test is what refuses one for a
// text-only model, while the input is still being built and before a request is sent.
Json JinaEMInvoker::_parse_attachment(const qorv_inference::schema::AttachmentPtr& content) const {
  if (!_is_multimodal) {
    throw qorv_core::ValueError("The '" + model_name() + "' model does not support attachments.");
  }
  return Json{{key(Key::IMAGE), content->to_data_url()}};
}

Task<std::vector<qorv_inference::schema::Vector>> JinaEMInvoker::_invoke(
    const EMRequestContent& content, const Json& hyperparameters) {
  Json input = Json::array();
  for (const auto& item : std::get<std::vector<qorv_inference::schema::EMContent>>(content)) {
    if (const auto* text = std::get_if<std::string>(&item)) {
      input.push_back(_parse_content(qorv_inference::schema::EMContentPart(*text)));
    } else {
      input.push_back(_parse_content(qorv_inference::schema::EMContentPart(
          std::get<qorv_inference::schema::AttachmentPtr>(item))));
    }
  }
  Json body = Json::object();
  body[key(Key::MODEL)] = model_name();
  body[key(Key::INPUT)] = std::move(input);
  for (const auto& [k, v] : hyperparameters.items()) body[k] = v;
  // Later writes win: with "dimensions" 256 in the hyperparameters and 512 in model_kwargs, 512 is
  // sent. Either can replace the model and the input set above.
  for (const auto& [k, v] : model_kwargs.items()) body[k] = v;

  // Counted on the merged body, so it matches what is really sent, and before post_text takes the
  // body away by move; the encoding test below stands here for the same reason.
  const std::size_t inputs = input_count(body);
  // Jina names the encoding `embedding_type`; the OpenAI name is taken as well.
  const bool base64 = detail::asks_base64(body) ||
                      (body.contains("embedding_type") && body["embedding_type"] == "base64");
  std::string path(constants::EMBEDDING_ENDPOINT);
  std::string text = co_await client_->post_text(std::move(path), std::move(body));
  detail::EmbeddingsAnswer answer =
      detail::read_embeddings_answer(std::move(text), client_->errors());
  const auto found = answer.body.is_object() ? answer.body.find(key(Key::DATA)) : answer.body.end();
  if (!answer.body.is_object() || found == answer.body.end() || !found->is_array()) {
    throw detail::invalid_answer_text(
        client_->errors(), "The embeddings response holds no \"data\" list.", answer.head);
  }
  std::vector<qorv_inference::schema::Vector> vectors;
  // The vectors follow the order given by entry_order, not the order of the list as it arrived;
  // `inputs` tells it how many were sent.
  for (const std::size_t i : detail::entry_order(*found, inputs, class_name())) {
    std::optional<qorv_inference::schema::Vector> v = answer.vector(i, key(Key::EMBEDDING), base64);
    // The second key is tried when the first is absent or gives an empty vector. If the second has
    // nothing either, an empty first result is kept and passed on; only an entry with neither is
    // refused below.
    if (!v || v->empty()) {
      std::optional<qorv_inference::schema::Vector> other =
          answer.vector(i, key(Key::EMBEDDINGS), base64);
      if (other) v = std::move(other);
    }
    if (!v) {
      throw detail::invalid_answer_text(client_->errors(),
                                        "An entry of the embeddings response holds no embedding.",
                                        answer.head);
    }
    vectors.push_back(std::move(*v));
  }
  co_return vectors;
}

}  // namespace qorv_inference::em_invoker
