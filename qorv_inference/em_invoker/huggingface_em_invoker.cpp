/*
 * Embeds texts by sending one feature-extraction request for each and gathering the results. The
 * constructor resolves the key, checks the client arguments and builds the single client that the
 * calls share until release_resources closes it. _invoke starts an extract task per text; extract
 * tries a quick read of the raw answer first and parses it as JSON only when that fails, which
 * also gives the error its shape.
 */
#include "qorv_inference/em_invoker/huggingface_em_invoker.hpp"

#include "qorv_clients/client_options.hpp"
#include "qorv_clients/huggingface/huggingface_client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/gather.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_inference/em_invoker/embeddings_answer.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"

namespace qorv_inference::em_invoker {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::EMContent;
using qorv_inference::schema::Vector;

// Named, not anonymous: the unity build joins this file with the other providers'.
namespace huggingface_impl {

// Called while the base's arguments are built, so a key that cannot be resolved stops construction
// at its start. It changes the caller's options in place; the constructor later dereferences
// api_key without a test and relies on this.
HuggingFaceEMInvoker::Options& with_key(HuggingFaceEMInvoker::Options& options) {
  options.api_key = qorv_clients::require_api_key(std::move(options.api_key), "HF_TOKEN");
  return options;
}

// The nested list's shape, read along first elements: [3, 4] for three rows of four.
std::string shape_text(const Json& value) {
  // Only first elements are followed, so uneven rows do not show: [[1, 2], [3]] reads as [2, 2]. A
  // value that is no list gives [].
  std::string out = "[";
  const Json* at = &value;
  bool first = true;
  while (at->is_array()) {
    if (!first) out += ", ";
    out += std::to_string(at->size());
    first = false;
    // An empty list has no first element to step into: [[]] ends here as [1, 0].
    if (at->empty()) break;
    at = &(*at)[0];
  }
  return out + "]";
}

// The usual answer, one list of numbers or a 1 x d matrix, read straight into the vector;
// none for anything else (an empty list too), which is then read whole.
std::optional<Vector> read_row(std::string_view text) {
  std::optional<Vector> v = detail::number_list_text(text);
  if (!v) {
    constexpr std::string_view SPACE = " \t\r\n";
    const std::size_t open = text.find_first_not_of(SPACE);
    const std::size_t close = text.find_last_not_of(SPACE);
    // Strips one outer pair of brackets and tries again: for "[[1]]", open is 0 and close is 4, so
    // three characters from position 1 remain, "[1]". With open < close the length close - open -
    // 1 cannot wrap around.
    if (open != std::string_view::npos && open < close && text[open] == '[' && text[close] == ']') {
      v = detail::number_list_text(text.substr(open + 1, close - open - 1));
    }
  }
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace huggingface_impl

HuggingFaceEMInvoker::HuggingFaceEMInvoker(Options options)
    : BaseEMInvoker(base_em_invoker_options(
          qorv_inference::schema::ModelId{
              .provider = qorv_inference::schema::ModelProvider::HUGGINGFACE,
              .name = huggingface_impl::with_key(options).model_name},
          options)) {
  finish_construction();
  qorv_core::check_optional_packages("huggingface_hub", {.extras = "huggingface"});
  // Absent, null and {} all leave _model_kwargs as the empty object it starts as; a list or a
  // string is refused.
  if (options.model_kwargs && options.model_kwargs->is_object() && !options.model_kwargs->empty()) {
    _model_kwargs = std::move(*options.model_kwargs);
  } else if (options.model_kwargs && !options.model_kwargs->is_null() &&
             !options.model_kwargs->is_object()) {
    throw qorv_core::TypeError("`model_kwargs` must be a mapping, not " +
                               qorv_core::json_type_name(*options.model_kwargs));
  }
  // The invoker sets these two itself from its own options. They are tested before the general
  // check so that the error speaks of a double value rather than an unknown argument.
  for (const char* own : {"model", "token"}) {
    if (_model_kwargs.contains(own)) {
      throw qorv_core::TypeError(std::string("AsyncInferenceClient got multiple values for "
                                             "keyword argument '") +
                                 own + "'");
    }
  }
  // Every entry reaches the client: the ones it takes, or construction fails naming it.
  detail::refuse_unknown_kwargs(_model_kwargs, {"base_url", "timeout", "headers"},
                                "AsyncInferenceClient.__init__()");
  qorv_clients::huggingface::HuggingFaceClientOptions client;
  client.model = model_name();
  client.token = std::move(*options.api_key);
  client.headers = detail::kwargs_headers(_model_kwargs);
  // A null time-out keeps the client's default, and true is refused rather than read as 1 second.
  // `base_url` below is stricter: a null there is a TypeError.
  if (const auto t = _model_kwargs.find("timeout"); t != _model_kwargs.end() && !t->is_null()) {
    if (!t->is_number() || t->is_boolean()) {
      throw qorv_core::TypeError("`timeout` must be a number of seconds, not " +
                                 qorv_core::json_type_name(*t));
    }
    client.timeout = t->get<double>();
  }
  if (const auto base = _model_kwargs.find("base_url"); base != _model_kwargs.end()) {
    if (!base->is_string()) throw qorv_core::TypeError("`base_url` must be a string.");
    client.base_url = base->get<std::string>();
  }
  client_ = std::make_unique<qorv_clients::huggingface::HuggingFaceClient>(std::move(client));
}

// Defined here because the header only declares the client's class, and destroying a unique_ptr
// needs the full type.
HuggingFaceEMInvoker::~HuggingFaceEMInvoker() = default;

const std::string& HuggingFaceEMInvoker::url() const noexcept {
  return client_->url();
}

// Both arguments are taken by value so that the coroutine owns them: the task may still be waiting
// after the loop in _invoke has moved on to the next text.
Task<Vector> HuggingFaceEMInvoker::extract(std::string text, Json hyperparameters) {
  Json body = Json::object();
  body["inputs"] = std::move(text);
  // Written after "inputs", so a hyperparameter of that name replaces the text.
  for (auto& [k, v] : hyperparameters.items()) body[k] = std::move(v);
  std::string answer_text = co_await client_->feature_extraction_text(std::move(body));
  if (std::optional<Vector> read = huggingface_impl::read_row(answer_text)) {
    co_return std::move(*read);
  }
  const Json answer = client_->parse(answer_text);
  // One vector per input: a 1 x d matrix is the form some servers give for one text.
  const Json* row = &answer;
  // Only a single row is unwrapped: [[0.1, 0.2]] is read as [0.1, 0.2], while two rows stay whole
  // and are refused with a shape such as [2, 2]. `row` points into `answer`, which must outlive
  // it.
  if (answer.is_array() && answer.size() == 1 && answer[0].is_array()) row = &answer[0];
  std::optional<Vector> v = row->is_array() ? detail::vector_of(*row) : std::nullopt;
  if (!v || v->empty()) {
    throw detail::invalid_answer("huggingface_hub.errors.HfHubHTTPError",
                                 "The feature-extraction answer has the shape " +
                                     huggingface_impl::shape_text(answer) +
                                     "; one vector of numbers per input was expected.",
                                 answer);
  }
  co_return std::move(*v);
}

Task<std::vector<Vector>> HuggingFaceEMInvoker::_invoke(const EMRequestContent& content,
                                                        const Json& hyperparameters) {
  std::vector<Task<Vector>> requests;
  for (const auto& item : std::get<std::vector<EMContent>>(content)) {
    // std::get throws for an item that is not text, before the gather is reached. Every request
    // gets its own copy of the hyperparameters, since extract moves the values out.
    requests.push_back(extract(std::get<std::string>(item), hyperparameters));
  }
  co_return co_await qorv_core::parallel_gather(std::move(requests));
}

Task<void> HuggingFaceEMInvoker::release_resources() {
  co_await client_->close();
}

}  // namespace qorv_inference::em_invoker
