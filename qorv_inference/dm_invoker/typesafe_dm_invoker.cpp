#include "qorv_inference/dm_invoker/typesafe_dm_invoker.hpp"

#include <exception>

#include "qorv_clients/client_options.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_access.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_core/string_enum.hpp"
#include "qorv_inference/client_management/connection_identity.hpp"
#include "qorv_inference/dm_invoker/content_format.hpp"
#include "qorv_inference/dm_invoker/schema/typesafe.hpp"
#include "qorv_inference/utils/plain_http.hpp"

namespace qorv_inference::dm_invoker {

namespace ts = schema::typesafe;
using qorv_core::Json;
using qorv_core::Task;

namespace {

constexpr const char* CLIENT_NAME = "AsyncTypeSafeClient.__init__()";
constexpr std::string_view STATE_ARG = "state";
constexpr std::string_view QUESTIONS_ARG = "questions";

schema::ModelId typesafe_model_id(const std::string& model_name) {
  schema::ModelId id;
  id.provider = schema::ModelProvider::TYPESAFE;
  id.name = model_name;
  return id;
}

[[noreturn]] void wrong_option(std::string_view key, const char* expected, const Json& value) {
  throw qorv_core::TypeError(std::string(CLIENT_NAME) + " argument " + qorv_core::py_repr(key) +
                             " must be " + expected + ", not " + qorv_core::json_type_name(value) +
                             ".");
}

// The client options `kwargs` name, with the key kept apart.
qorv_clients::typesafe::ClientOptions client_options(const Json& kwargs, qorv_core::Secret key) {
  qorv_clients::typesafe::ClientOptions options;
  options.api_key = std::move(key);
  for (const auto& [name, value] : kwargs.items()) {
    if (name == ts::Key::API_KEY) continue;
    if (name == ts::Key::BASE_URL || name == ts::Key::MODEL) {
      if (!value.is_string()) wrong_option(name, "str", value);
      (name == ts::Key::BASE_URL ? options.base_url : options.model) = value.get<std::string>();
    } else if (name == ts::Key::RETRY) {
      const Json& retries = qorv_core::json_member(value, "max_retries");
      if (!value.is_object() || !retries.is_number_integer()) {
        wrong_option(name, "a RetryPolicy ({\"max_retries\": int})", value);
      }
      options.retry.max_retries = retries.get<int>();
    } else if (name == ts::Key::TIMEOUT) {
      if (value.is_null()) {
        options.timeout = std::nullopt;
      } else if (value.is_number() && !value.is_boolean()) {
        options.timeout = value.get<double>();
      } else {
        wrong_option(name, "float or None", value);
      }
    } else {
      throw qorv_core::TypeError(std::string(CLIENT_NAME) + " got an unexpected keyword argument " +
                                 qorv_core::py_repr(name));
    }
  }
  return options;
}

}  // namespace

TypeSafeDMInvoker::TypeSafeDMInvoker(Options options)
    : TypeSafeDMInvoker(SharedTag{},
                        base_dm_invoker_options(typesafe_model_id(options.model_name), options)) {
  qorv_core::Secret key =
      qorv_clients::require_api_key(std::move(options.api_key), TYPESAFE_API_KEY_ENV_VAR);
  qorv_core::CheckOptionalPackagesOptions check;
  check.extras = "typesafe";
  qorv_core::check_optional_packages("typesafe_sdk", check);
  finish_construction();
  _init_client(std::move(key), std::string(TYPESAFE_BASE_URL), options.model_kwargs);
}

TypeSafeDMInvoker::~TypeSafeDMInvoker() = default;

void TypeSafeDMInvoker::_init_client(qorv_core::Secret api_key, std::string base_url,
                                     const std::optional<Json>& model_kwargs) {
  Json kwargs = Json::object();
  kwargs[ts::Key::API_KEY] = client_management::secret_fingerprint(api_key);
  kwargs[ts::Key::BASE_URL] = std::move(base_url);
  kwargs[ts::Key::MODEL] = model_name();
  kwargs[ts::Key::RETRY] = Json{{"max_retries", 0}};
  const auto timeout = retry_config().timeout;
  kwargs[ts::Key::TIMEOUT] = timeout ? Json(*timeout) : Json(nullptr);
  if (model_kwargs && !model_kwargs->is_null()) {
    if (!model_kwargs->is_object()) {
      throw qorv_core::TypeError("model_kwargs must be a mapping, not " +
                                 qorv_core::json_type_name(*model_kwargs) + ".");
    }
    for (const auto& [name, value] : model_kwargs->items()) {
      if (name == ts::Key::API_KEY) {
        if (!value.is_string()) wrong_option(name, "str", value);
        api_key = qorv_core::Secret(value.get<std::string>());
        kwargs[name] = client_management::secret_fingerprint(api_key);
      } else {
        kwargs[name] = value;
      }
    }
  }
  // Fails here, not at the first call, on an option the client does not take.
  const auto checked = client_options(kwargs, api_key);
  qorv_clients::check_client_texts(api_key, checked.base_url, {}, {});
  utils::warn_if_key_over_plain_http(_logger(), BaseDMInvoker::_model_id.to_log_string(),
                                     checked.base_url, !api_key.empty());
  api_key_ = std::move(api_key);
  PersistentClientMixin::client_kwargs = std::move(kwargs);
  _register_client();
}

std::shared_ptr<TypeSafeClient> TypeSafeDMInvoker::_create_client() {
  auto options = client_options(PersistentClientMixin::client_kwargs, api_key_);
  options.http_client = PersistentClientMixin::client_config->http_client();
  auto raw = std::make_shared<qorv_clients::typesafe::Client>(std::move(options));
  return std::make_shared<TypeSafeClient>(std::move(raw));
}

void TypeSafeDMInvoker::_build_config() {
  _builtin_config = Json::object();
}

Task<schema::DMOutput> TypeSafeDMInvoker::_invoke(const schema::DMInput& dm_input) {
  Json questions = _format_questions(dm_input.questions);
  Json options = dm_input.hyperparameters && !dm_input.hyperparameters->is_null()
                     ? *dm_input.hyperparameters
                     : Json::object();
  for (const auto name : {STATE_ARG, QUESTIONS_ARG}) {
    if (options.contains(name)) {
      throw qorv_core::TypeError("system_one() got multiple values for keyword argument " +
                                 qorv_core::py_repr(name));
    }
  }
  Json state = _format_state(dm_input.state);
  const Json response = co_await _get_client([&](TypeSafeClient& client) -> Task<Json> {
    Json s = state;
    Json q = questions;
    Json o = options;
    co_return co_await client->system_one(std::move(s), std::move(q), std::move(o));
  });
  co_return _process_output(response);
}

Json TypeSafeDMInvoker::_format_question(const std::string&,
                                         const schema::DMQuestion& question) const {
  switch (question.type) {
    case schema::DMQuestionType::NOUL:
    case schema::DMQuestionType::CHOICE:
    case schema::DMQuestionType::SCORE:
      break;
    default:
      throw qorv_core::ValueError("Unsupported question type: " +
                                  std::string(qorv_core::enum_text(question.type)));
  }
  const Json form = question.to_json();
  return qorv_clients::typesafe::question(
      qorv_core::enum_text(question.type), qorv_core::json_member(form, "instructions"),
      question.criteria ? qorv_core::json_member(form, "criteria") : Json(nullptr));
}

schema::OrderedMap<schema::DMAnswer> TypeSafeDMInvoker::_process_answers(
    const Json& response) const {
  const auto answers = response.is_object() ? response.find("answers") : response.end();
  if (!response.is_object() || answers == response.end()) {
    throw qorv_core::KeyError("The Decisions response has no 'answers'.");
  }
  if (!answers->is_object()) {
    throw qorv_core::TypeError("The Decisions response's 'answers' is not an object.");
  }
  schema::OrderedMap<schema::DMAnswer> out;
  for (const auto& [name, answer] : answers->items()) out.set(name, _process_answer(answer));
  return out;
}

schema::DMAnswer TypeSafeDMInvoker::_process_answer(const Json& answer) {
  if (!answer.is_object()) throw qorv_core::TypeError("The Decisions answer is not an object.");
  try {
    (void)qorv_core::enum_from_json<schema::DMQuestionType>(qorv_core::json_member(answer, "type"));
  } catch (const qorv_core::ValueError&) {
    std::throw_with_nested(qorv_core::ValueError("The Decisions answer has an unknown type."));
  }
  return schema::dm_answer_from_json(answer);
}

std::optional<schema::TokenUsage> TypeSafeDMInvoker::_process_usage(const Json& response) const {
  const Json& usage = qorv_core::json_member(response, ts::Key::USAGE);
  auto count = [&usage](std::string_view key) {
    const Json& value = qorv_core::json_member(usage, key);
    return qorv_core::json_truthy(value) ? value : Json(0);
  };
  const Json counts = {{"input_tokens", count(ts::Key::INPUT_TOKENS)},
                       {"output_tokens", count(ts::Key::OUTPUT_TOKENS)}};
  return counts.get<schema::TokenUsage>();
}

Json TypeSafeDMInvoker::_process_metadata(const Json& response) const {
  Json metadata = Json::object();
  const Json provider = _response_field(response, ts::Key::PROVIDER);
  if (qorv_core::json_truthy(provider)) metadata[ts::Key::PROVIDER] = provider;
  const Json is_byok = _response_field(response, ts::Key::IS_BYOK);
  if (is_byok.is_boolean()) metadata[ts::Key::IS_BYOK] = is_byok;
  return metadata;
}

Json TypeSafeDMInvoker::_response_field(const Json& response, std::string_view field) {
  return qorv_core::json_member(response, field);
}

}  // namespace qorv_inference::dm_invoker
