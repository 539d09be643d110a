/*
 * Sends a state and its questions to the decisions endpoint as one JSON POST and turns the reply
 * into typed answers and token usage. The constructor merges the client settings into
 * client_kwargs, and client_options, _create_client and _connection_identity all work from that
 * stored mapping. For a call, _invoke formats the body, posts it through the managed client,
 * parses the reply and checks the answers against the questions. Malformed settings fail at
 * construction, malformed replies during the call.
 */
#include "qorv_inference/dm_invoker/perplexity_dm_invoker.hpp"

#include <chrono>
#include <cmath>
#include <exception>

#include "qorv_clients/client_options.hpp"
#include "qorv_clients/json_client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_access.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_core/string_enum.hpp"
#include "qorv_core/timeout_units.hpp"
#include "qorv_inference/client_management/connection_identity.hpp"
#include "qorv_inference/dm_invoker/answer_checks.hpp"
#include "qorv_inference/dm_invoker/content_format.hpp"
#include "qorv_inference/dm_invoker/schema/perplexity.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/utils/openai.hpp"
#include "qorv_inference/utils/plain_http.hpp"

namespace qorv_inference::dm_invoker {

namespace px = schema::perplexity;
using qorv_core::Json;
using qorv_core::Task;

namespace {

constexpr std::string_view BASE_URL = "base_url";

}  // namespace

PerplexityDMInvoker::PerplexityDMInvoker(Options options)
    : BaseDMInvoker(base_dm_invoker_options(
          qorv_inference::schema::ModelId{
              .provider = qorv_inference::schema::ModelProvider::PERPLEXITY,
              .name = options.model_name},
          options)) {
  api_key_ = qorv_clients::require_api_key(std::move(options.api_key), PERPLEXITY_API_KEY_ENV_VAR);
  _supported_state_attachments = {qorv_inference::schema::AttachmentType::IMAGE};
  finish_construction();
  // Settings are layered: the timeout from the retry configuration goes in first and model_kwargs
  // are written over it, so a "timeout" given there wins, even when it is null.
  Json kwargs = Json::object();
  const auto timeout = retry_config().timeout;
  kwargs[px::Key::TIMEOUT] = timeout ? Json(*timeout) : Json(nullptr);
  if (options.model_kwargs && !options.model_kwargs->is_null()) {
    if (!options.model_kwargs->is_object()) {
      throw qorv_core::TypeError("model_kwargs must be a mapping, not " +
                                 qorv_core::json_type_name(*options.model_kwargs) + ".");
    }
    // Names are copied without a check; client_options refuses the unknown ones a few lines below.
    for (const auto& [name, value] : options.model_kwargs->items()) kwargs[name] = value;
  }
  // Has to come before client_options(), which reads this member rather than the local mapping.
  PersistentClientMixin::client_kwargs = std::move(kwargs);
  const auto checked = client_options();  // an option the client does not take fails here
  qorv_clients::check_client_texts(api_key_, checked.base_url, {}, {});
  utils::warn_if_key_over_plain_http(_logger(), BaseDMInvoker::_model_id.to_log_string(),
                                     checked.base_url, true);
  // Registration comes last, so an invoker whose settings were refused is never registered.
  _register_client();
}

PerplexityDMInvoker::~PerplexityDMInvoker() = default;

// Translates the stored mapping into the client's option record, starting from the defaults. The
// constructor runs it for its checks and _create_client runs it again for the real client, so both
// apply the same rules.
qorv_clients::JsonClientOptions PerplexityDMInvoker::client_options() const {
  qorv_clients::JsonClientOptions options;
  options.base_url = std::string(PERPLEXITY_API_BASE_URL);
  options.headers.set("Accept", "application/json");
  options.headers.set("Content-Type", "application/json");
  options.credentials.push_back(
      {.header = std::string(px::Key::AUTHORIZATION), .secret = api_key_, .prefix = "Bearer "});
  for (const auto& [name, value] : PersistentClientMixin::client_kwargs.items()) {
    if (name == px::Key::TIMEOUT) {
      // Null is a setting of its own here: it clears the timeout instead of keeping the record's
      // default.
      if (value.is_null()) {
        options.timeout = std::nullopt;
      } else if (value.is_number()) {
        // The number is in seconds: 2.5 becomes 2500 milliseconds.
        options.timeout = qorv_core::timeout_in<std::chrono::milliseconds>(value.get<double>());
      } else {
        throw qorv_core::TypeError("AsyncClient() argument 'timeout' must be float or None, not " +
                                   qorv_core::json_type_name(value) + ".");
      }
    } else if (name == BASE_URL) {
      if (!value.is_string()) {
        throw qorv_core::TypeError("AsyncClient() argument 'base_url' must be str, not " +
                                   qorv_core::json_type_name(value) + ".");
      }
      options.base_url = value.get<std::string>();
      // Refuses a URL that carries user information; the key is meant to travel in the
      // Authorization header set above.
      utils::refuse_url_userinfo(options.base_url);
    } else {
      throw qorv_core::TypeError("AsyncClient.__init__() got an unexpected keyword argument " +
                                 qorv_core::py_repr(name));
    }
  }
  return options;
}

// Builds the raw client from freshly computed options and wraps it in the hooked client that
// _invoke receives.
std::shared_ptr<PerplexityClient> PerplexityDMInvoker::_create_client() {
  auto options = client_options();
  if (const auto& http = PersistentClientMixin::client_config->http_client()) {
    // The caller's transport keeps its own settings; only the key travels with each request.
    options.http = http;
  }
  auto raw = std::make_shared<qorv_clients::JsonClient>(std::move(options));
  return std::make_shared<PerplexityClient>(std::move(raw));
}

// All client settings take part along with the key, so invokers that differ in timeout or base URL
// have different identities too. A new client setting is covered without a change here as long as
// it is kept in client_kwargs.
client_management::ConnectionIdentity PerplexityDMInvoker::_connection_identity() const {
  std::vector<client_management::ConnectionIdentity::Field> fields;
  for (const auto& [name, value] : PersistentClientMixin::client_kwargs.items()) {
    fields.push_back({.name = name, .value = value});
  }
  fields.push_back({.name = std::string(px::Key::AUTHORIZATION), .value = api_key_});
  return client_management::ConnectionIdentity(fields);
}

Task<qorv_inference::schema::DMOutput> PerplexityDMInvoker::_invoke(
    const qorv_inference::schema::DMInput& dm_input) {
  // Hyperparameters are written last and at the top level, so one that shares a name with the
  // model, state or questions field replaces it. Anything but an object is ignored.
  Json body = Json::object();
  body[px::Key::MODEL] = model_name();
  body[px::Key::STATE] = _format_state(dm_input.state);
  body[px::Key::QUESTIONS] = _format_questions(dm_input.questions);
  if (dm_input.hyperparameters && dm_input.hyperparameters->is_object()) {
    for (const auto& [key, value] : dm_input.hyperparameters->items()) body[key] = value;
  }
  // The callback captures body by reference, which holds because this coroutine's frame stays
  // alive until the await ends. It posts a copy, so body is still whole if the callback is run
  // more than once.
  const Json response = co_await _get_client([&body](PerplexityClient& client) -> Task<Json> {
    Json request = body;
    std::string path(PERPLEXITY_DECISIONS_PATH);
    co_return co_await client->post(std::move(path), std::move(request));
  });
  qorv_inference::schema::DMOutput output = _process_output(response);
  // Parsing looks at the reply alone; this step compares it with the questions asked, so it must
  // come before the output is returned.
  detail::check_answers(*this, dm_input.questions, output.answers);
  co_return output;
}

Json PerplexityDMInvoker::_format_attachment(
    const qorv_inference::schema::AttachmentPtr& attachment) {
  Json image = Json::object();
  image[px::Key::URL] = attachment->to_data_url();
  Json part = Json::object();
  // The type text is the same constant as the name of the field that holds the image.
  part[px::Key::TYPE] = px::Key::IMAGE_URL;
  part[px::Key::IMAGE_URL] = std::move(image);
  return part;
}

Json PerplexityDMInvoker::_format_content(const qorv_inference::schema::DMContent& content) const {
  return detail::format_dm_content(content, &PerplexityDMInvoker::_format_attachment);
}

// A lone attachment is wrapped in a list of one part, whereas _format_content would be given it
// bare.
Json PerplexityDMInvoker::_format_state(const qorv_inference::schema::DMContent& state) const {
  if (const auto* attachment = std::get_if<qorv_inference::schema::AttachmentPtr>(&state)) {
    return Json::array({_format_attachment(*attachment)});
  }
  return _format_content(state);
}

// The question's name is not used in the body built here. Instructions go through the content
// formatter, and criteria are added only when the question has them.
Json PerplexityDMInvoker::_format_question(
    const std::string&, const qorv_inference::schema::DMQuestion& question) const {
  Json body = Json::object();
  body[px::Key::TYPE] = qorv_core::enum_text(question.type);
  body[px::Key::INSTRUCTIONS] = _format_content(question.instructions);
  if (question.criteria) {
    // Criteria hold no attachment (refused before); their own JSON form keeps their shape.
    body[px::Key::CRITERIA] = qorv_core::json_member(question.to_json(), px::Key::CRITERIA);
  }
  return body;
}

// Answers arrive as an object keyed by question name, so the name comes from the key and not from
// the answer itself. The first answer that fails to parse ends the whole conversion.
qorv_inference::schema::OrderedMap<qorv_inference::schema::DMAnswer>
PerplexityDMInvoker::_process_answers(const Json& response) const {
  if (!response.is_object()) throw qorv_core::TypeError("The Decisions response is not an object.");
  const auto answers = response.find(px::Key::ANSWERS);
  if (answers == response.end()) throw qorv_core::KeyError(qorv_core::py_repr(px::Key::ANSWERS));
  if (!answers->is_object()) {
    throw qorv_core::TypeError("The Decisions response's 'answers' is not an object.");
  }
  qorv_inference::schema::OrderedMap<qorv_inference::schema::DMAnswer> out;
  for (const auto& [name, answer] : answers->items()) out.set(name, _process_answer(answer));
  return out;
}

qorv_inference::schema::DMAnswer PerplexityDMInvoker::_process_answer(const Json& answer) {
  if (!answer.is_object()) throw qorv_core::TypeError("The Decisions answer is not an object.");
  // The converted type is thrown away; the conversion is run only for its failure. An unknown type
  // thus gets one clear message, with the original error nested inside, before the record's own
  // parser sees the answer.
  try {
    (void)qorv_core::enum_from_json<qorv_inference::schema::DMQuestionType>(
        qorv_core::json_member(answer, px::Key::TYPE));
  } catch (const qorv_core::ValueError&) {
    std::throw_with_nested(qorv_core::ValueError("The Decisions answer has an unknown type."));
  }
  // Score levels arrive as object keys (decimal text); the record reads them back as integers.
  return qorv_inference::schema::dm_answer_from_json(answer);
}

// Never returns nullopt: a null or empty usage yields a record built from zero counts.
std::optional<qorv_inference::schema::TokenUsage> PerplexityDMInvoker::_process_usage(
    const Json& response) const {
  const Json& found = qorv_core::json_member(response, px::Key::USAGE);
  const Json usage = qorv_core::json_truthy(found) ? found : Json::object();
  if (!usage.is_object()) {
    throw qorv_core::TypeError("The Decisions usage is not an object.");
  }
  // Replaces a null count with 0 and passes other values on unchanged, leaving their type to the
  // record's conversion. Input 12 with a null output becomes 12 and 0.
  auto count = [&usage](std::string_view key) {
    const Json& value = qorv_core::json_member(usage, key);
    return qorv_core::json_truthy(value) ? value : Json(0);
  };
  // The keys are written out because they are the names the record's conversion reads, kept apart
  // from the reply's own key constants.
  const Json counts = {{"input_tokens", count(px::Key::INPUT_TOKENS)},
                       {"output_tokens", count(px::Key::OUTPUT_TOKENS)}};
  return counts.get<qorv_inference::schema::TokenUsage>();
}

}  // namespace qorv_inference::dm_invoker
