/*
 * Asks TypeSafe's System One API typed questions about a state and turns the JSON reply into a
 * DMOutput. Construction settles the key, then _init_client merges defaults and model_kwargs into
 * client_kwargs, which holds the key as a fingerprint while the real one stays in api_key_.
 * _create_client builds the HTTP client from those two members, so both are set before
 * _register_client. A call goes through _invoke: questions and state are formatted, request
 * options merged in, the body posted, and the parsed answers checked against the questions.
 */
#include "qorv_inference/dm_invoker/typesafe_dm_invoker.hpp"

#include <chrono>
#include <cmath>
#include <exception>

#include "qorv_clients/client_options.hpp"
#include "qorv_clients/json_client.hpp"
#include "qorv_clients/provider_error.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_access.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_core/string_enum.hpp"
#include "qorv_core/timeout_units.hpp"
#include "qorv_inference/client_management/connection_identity.hpp"
#include "qorv_inference/dm_invoker/answer_checks.hpp"
#include "qorv_inference/dm_invoker/content_format.hpp"
#include "qorv_inference/dm_invoker/schema/typesafe.hpp"
#include "qorv_inference/exceptions/invalid_answer.hpp"
#include "qorv_inference/utils/openai.hpp"
#include "qorv_inference/utils/plain_http.hpp"

namespace qorv_inference::dm_invoker {

namespace ts = schema::typesafe;
using qorv_core::Json;
using qorv_core::Task;

namespace {

constexpr const char* CLIENT_NAME = "AsyncTypeSafeClient.__init__()";
constexpr std::string_view STATE_ARG = "state";
constexpr std::string_view QUESTIONS_ARG = "questions";

// Names the type of the value but not the value itself, so an `api_key` of the wrong type does not
// reach the message.
[[noreturn]] void wrong_option(std::string_view key, const char* expected, const Json& value) {
  throw qorv_core::TypeError(std::string(CLIENT_NAME) + " argument " + qorv_core::py_repr(key) +
                             " must be " + expected + ", not " + qorv_core::json_type_name(value) +
                             ".");
}

// Also used by _invoke for a reply that is no JSON object, so that case carries the same type name
// as the table's invalid response.
constexpr const char* ERRORS = "typesafe_sdk._core.errors.";

// How the vendor's client names its failures; its status error carries the code as `status`.
qorv_clients::ErrorTable error_table() {
  qorv_clients::ErrorTable table;
  // The code is ignored: a 401 and a 503 get the same type name and differ in `status`, filled
  // below.
  table.status_type_name = [](int) { return std::string(ERRORS) + "TypeSafeAPIStatusError"; };
  table.timeout_type_name = std::string(ERRORS) + "TypeSafeAPITimeoutError";
  table.connection_type_name = std::string(ERRORS) + "TypeSafeAPIConnectionError";
  table.invalid_response_type_name = std::string(ERRORS) + "TypeSafeAPIResponseValidationError";
  table.read_response = [](qorv_clients::ProviderError& error,
                           const qorv_clients::ErrorResponse& response) {
    error.status = Json(response.status);
  };
  return table;
}

// What the client options `kwargs` name, checked.
struct SystemOneSettings {
  std::string base_url = std::string(TYPESAFE_BASE_URL);
  std::string model{};
  int max_retries = 0;
  std::optional<double> timeout{};
};

// Runs twice on the same mapping: _init_client wants its checks, _create_client its values. An
// option left out keeps the default above; an unknown name is an error, so a new option needs a
// branch here.
SystemOneSettings client_settings(const Json& kwargs) {
  SystemOneSettings settings;
  for (const auto& [name, value] : kwargs.items()) {
    // The mapping carries a fingerprint in place of the key; _init_client has tested the real
    // key's type by then.
    if (name == ts::Key::API_KEY) continue;
    if (name == ts::Key::BASE_URL || name == ts::Key::MODEL) {
      if (!value.is_string()) wrong_option(name, "str", value);
      (name == ts::Key::BASE_URL ? settings.base_url : settings.model) = value.get<std::string>();
    } else if (name == ts::Key::RETRY) {
      const Json& retries = qorv_core::json_member(value, "max_retries");
      if (!value.is_object() || !retries.is_number_integer()) {
        wrong_option(name, "a RetryPolicy ({\"max_retries\": int})", value);
      }
      // Compared as 64-bit, before the narrowing to int: 4294967297 would become 1 as an int and
      // pass, while here it is refused. 0 and 100 are both accepted.
      if (retries.get<std::int64_t>() < 0 || retries.get<std::int64_t>() > 100) {
        throw qorv_core::ValueError("RetryPolicy.max_retries must be from 0 to 100, not " +
                                    retries.dump() + ".");
      }
      settings.max_retries = retries.get<int>();
    } else if (name == ts::Key::TIMEOUT) {
      if (value.is_null()) {
        settings.timeout = std::nullopt;
      } else if (value.is_number() && !value.is_boolean()) {
        settings.timeout = value.get<double>();
      } else {
        wrong_option(name, "float or None", value);
      }
    } else {
      throw qorv_core::TypeError(std::string(CLIENT_NAME) + " got an unexpected keyword argument " +
                                 qorv_core::py_repr(name));
    }
  }
  utils::refuse_url_userinfo(settings.base_url);
  return settings;
}

}  // namespace

TypeSafeDMInvoker::TypeSafeDMInvoker(Options options)
    : TypeSafeDMInvoker(SharedTag{},
                        base_dm_invoker_options(
                            qorv_inference::schema::ModelId{
                                .provider = qorv_inference::schema::ModelProvider::TYPESAFE,
                                .name = options.model_name},
                            options)) {
  qorv_core::Secret key =
      qorv_clients::require_api_key(std::move(options.api_key), TYPESAFE_API_KEY_ENV_VAR);
  qorv_core::check_optional_packages("typesafe_sdk", {.extras = "typesafe"});
  finish_construction();
  _init_client(std::move(key), std::string(TYPESAFE_BASE_URL), options.model_kwargs);
}

// Defaulted here, where json_client.hpp makes JsonClient complete; the header only
// forward-declares it.
TypeSafeDMInvoker::~TypeSafeDMInvoker() = default;

TypeSafeDMInvoker::TypeSafeDMInvoker(SharedTag, BaseDMInvokerOptions base)
    : BaseDMInvoker(std::move(base)) {}

// Lays model_kwargs over the defaults name by name; a nested value such as the retry policy is
// replaced, not merged. Members are assigned after the last check, so a refused option registers
// nothing.
void TypeSafeDMInvoker::_init_client(qorv_core::Secret api_key, std::string base_url,
                                     const std::optional<Json>& model_kwargs) {
  Json kwargs = Json::object();
  kwargs[ts::Key::API_KEY] = client_management::secret_fingerprint(api_key);
  kwargs[ts::Key::BASE_URL] = std::move(base_url);
  kwargs[ts::Key::MODEL] = model_name();
  kwargs[ts::Key::RETRY] = Json{{"max_retries", 0}};
  const auto timeout = retry_config().timeout;
  // The retry configuration's timeout is the default and null stands for none; model_kwargs can
  // replace either.
  kwargs[ts::Key::TIMEOUT] = timeout ? Json(*timeout) : Json(nullptr);
  if (model_kwargs && !model_kwargs->is_null()) {
    if (!model_kwargs->is_object()) {
      throw qorv_core::TypeError("model_kwargs must be a mapping, not " +
                                 qorv_core::json_type_name(*model_kwargs) + ".");
    }
    for (const auto& [name, value] : model_kwargs->items()) {
      if (name == ts::Key::API_KEY) {
        if (!value.is_string()) wrong_option(name, "str", value);
        // Key and fingerprint change together: with the old fingerprint left in place, the mapping
        // would identify the client by a key it does not use.
        api_key = qorv_core::Secret(value.get<std::string>());
        kwargs[name] = client_management::secret_fingerprint(api_key);
      } else {
        kwargs[name] = value;
      }
    }
  }
  // Fails here, not at the first call, on an option the client does not take.
  const SystemOneSettings checked = client_settings(kwargs);
  qorv_clients::check_client_texts(api_key, checked.base_url, {}, {});
  utils::warn_if_key_over_plain_http(_logger(), BaseDMInvoker::_model_id.to_log_string(),
                                     checked.base_url, !api_key.empty());
  api_key_ = std::move(api_key);
  PersistentClientMixin::client_kwargs = std::move(kwargs);
  _register_client();
}

std::shared_ptr<TypeSafeClient> TypeSafeDMInvoker::_create_client() {
  SystemOneSettings settings = client_settings(PersistentClientMixin::client_kwargs);
  qorv_clients::JsonClientOptions options;
  options.base_url = std::move(settings.base_url);
  if (settings.timeout) {
    options.timeout = qorv_core::timeout_in<std::chrono::milliseconds>(*settings.timeout);
  }
  options.headers.set("Accept", "application/json");
  options.headers.set("Content-Type", "application/json");
  if (!api_key_.empty()) {
    // Copied, not moved, out of api_key_, so the method can build another client later. With an
    // empty key no credential is configured.
    options.credentials.push_back(
        {.header = "Authorization", .secret = api_key_, .prefix = "Bearer "});
  }
  options.errors = error_table();
  options.http = PersistentClientMixin::client_config->http_client();
  options.max_retries = settings.max_retries;
  auto raw = std::make_shared<qorv_clients::JsonClient>(std::move(options));
  return std::make_shared<TypeSafeClient>(std::move(raw));
}

void TypeSafeDMInvoker::_build_config() {
  _builtin_config = Json::object();
}

Task<qorv_inference::schema::DMOutput> TypeSafeDMInvoker::_invoke(
    const qorv_inference::schema::DMInput& dm_input) {
  // Formatted first, so an unsupported question type fails before a client is asked for.
  Json questions = _format_questions(dm_input.questions);
  Json options = dm_input.hyperparameters && !dm_input.hyperparameters->is_null()
                     ? *dm_input.hyperparameters
                     : Json::object();
  // Options are copied over the body further down, so without this check one named "state" or
  // "questions" would replace what dm_input holds.
  for (const auto name : {STATE_ARG, QUESTIONS_ARG}) {
    if (options.contains(name)) {
      throw qorv_core::TypeError("system_one() got multiple values for keyword argument " +
                                 qorv_core::py_repr(name));
    }
  }
  // The body: the model the client was built for, the state, the questions, then each
  // request option as a top-level field, "extra_body" entries spread in.
  Json body = Json::object();
  const Json& model = qorv_core::json_member(PersistentClientMixin::client_kwargs, ts::Key::MODEL);
  // A model given in model_kwargs wins over the invoker's own name, as client_kwargs holds the
  // merged value.
  body[ts::Key::MODEL] = model.is_string() ? model : Json(model_name());
  body[STATE_ARG] = _format_state(dm_input.state);
  body[QUESTIONS_ARG] = std::move(questions);
  for (auto& [key, value] : options.items()) {
    if (key != ts::Key::EXTRA_BODY) body[key] = value;
  }
  const auto extra = options.find(ts::Key::EXTRA_BODY);
  if (extra != options.end() && !extra->is_null()) {
    if (!extra->is_object()) {
      throw qorv_core::TypeError("extra_body must be a mapping, not " +
                                 std::string(extra->type_name()) + ".");
    }
    // Written last, so an entry here wins over an option of the same name: {"x": 1, "extra_body":
    // {"x": 2}} sends x as 2.
    for (const auto& [key, value] : extra->items()) body[key] = value;
  }
  const Json response = co_await _get_client([&body](TypeSafeClient& client) -> Task<Json> {
    // A copy goes out and `body` stays whole, so the callable can run more than once. The captured
    // reference holds because this coroutine's frame lives until the await ends.
    Json request = body;
    std::string path(SYSTEM_ONE_PATH);
    Json answer = co_await client->post(std::move(path), std::move(request));
    if (!answer.is_object()) {
      throw exceptions::invalid_answer(std::string(ERRORS) + "TypeSafeAPIResponseValidationError",
                                       "The System One response is not a JSON object.", answer);
    }
    co_return answer;
  });
  qorv_inference::schema::DMOutput output = _process_output(response);
  detail::check_answers(*this, dm_input.questions, output.answers);
  co_return output;
}

Json TypeSafeDMInvoker::_format_question(const std::string&,
                                         const qorv_inference::schema::DMQuestion& question) const {
  // The accepted types are listed one by one, so a type added to the enumeration is refused until
  // it is added here too.
  switch (question.type) {
    case qorv_inference::schema::DMQuestionType::NOUL:
    case qorv_inference::schema::DMQuestionType::CHOICE:
    case qorv_inference::schema::DMQuestionType::SCORE:
      break;
    default:
      throw qorv_core::ValueError("Unsupported question type: " +
                                  std::string(qorv_core::enum_text(question.type)));
  }
  const Json form = question.to_json();
  Json out = Json::object();
  out["type"] = qorv_core::enum_text(question.type);
  out["instructions"] = qorv_core::json_member(form, "instructions");
  // Without criteria the key is left out: the service refuses a null.
  if (question.criteria) out["criteria"] = qorv_core::json_member(form, "criteria");
  return out;
}

qorv_inference::schema::OrderedMap<qorv_inference::schema::DMAnswer>
TypeSafeDMInvoker::_process_answers(const Json& response) const {
  // A response that is no object takes end() and falls into the same KeyError as an object without
  // "answers".
  const auto answers = response.is_object() ? response.find("answers") : response.end();
  if (!response.is_object() || answers == response.end()) {
    throw qorv_core::KeyError("The Decisions response has no 'answers'.");
  }
  if (!answers->is_object()) {
    throw qorv_core::TypeError("The Decisions response's 'answers' is not an object.");
  }
  qorv_inference::schema::OrderedMap<qorv_inference::schema::DMAnswer> out;
  // One malformed answer throws and drops the whole reply; no partial map is returned.
  for (const auto& [name, answer] : answers->items()) out.set(name, _process_answer(answer));
  return out;
}

qorv_inference::schema::DMAnswer TypeSafeDMInvoker::_process_answer(const Json& answer) {
  if (!answer.is_object()) throw qorv_core::TypeError("The Decisions answer is not an object.");
  // The converted value is thrown away: the conversion runs to test the type, so that an unknown
  // one gets a message about the answer. Exceptions other than ValueError pass through unchanged.
  try {
    (void)qorv_core::enum_from_json<qorv_inference::schema::DMQuestionType>(
        qorv_core::json_member(answer, "type"));
  } catch (const qorv_core::ValueError&) {
    std::throw_with_nested(qorv_core::ValueError("The Decisions answer has an unknown type."));
  }
  return qorv_inference::schema::dm_answer_from_json(answer);
}

std::optional<qorv_inference::schema::TokenUsage> TypeSafeDMInvoker::_process_usage(
    const Json& response) const {
  const Json& usage = qorv_core::json_member(response, ts::Key::USAGE);
  // A count that is not truthy, such as a null, goes in as 0: {"input_tokens": 12,
  // "output_tokens": null} gives 12 and 0. The method does not return nullopt, even when both
  // counts are 0.
  auto count = [&usage](std::string_view key) {
    const Json& value = qorv_core::json_member(usage, key);
    return qorv_core::json_truthy(value) ? value : Json(0);
  };
  const Json counts = {{"input_tokens", count(ts::Key::INPUT_TOKENS)},
                       {"output_tokens", count(ts::Key::OUTPUT_TOKENS)}};
  return counts.get<qorv_inference::schema::TokenUsage>();
}

Json TypeSafeDMInvoker::_process_metadata(const Json& response) const {
  Json metadata = Json::object();
  const Json provider = _response_field(response, ts::Key::PROVIDER);
  if (qorv_core::json_truthy(provider)) metadata[ts::Key::PROVIDER] = provider;
  const Json is_byok = _response_field(response, ts::Key::IS_BYOK);
  // Tested for its type and not its truth, so a false is kept as an entry, while a null or a text
  // is left out.
  if (is_byok.is_boolean()) metadata[ts::Key::IS_BYOK] = is_byok;
  return metadata;
}

Json TypeSafeDMInvoker::_response_field(const Json& response, std::string_view field) {
  return qorv_core::json_member(response, field);
}

}  // namespace qorv_inference::dm_invoker
