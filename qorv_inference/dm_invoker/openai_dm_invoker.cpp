// Construction, the client and the request of OpenAIDMInvoker.
#include "qorv_inference/dm_invoker/openai_dm_invoker.hpp"

#include "qorv_clients/openai/client.hpp"
#include "qorv_clients/openai/decisions.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/dm_invoker/answer_checks.hpp"
#include "qorv_inference/dm_invoker/schema/openai.hpp"

namespace qorv_inference::dm_invoker {

namespace od = schema::openai;
using qorv_core::Json;
using qorv_core::Task;

namespace {

// The caller's entries win over the invoker's own, as the client options are laid out.
struct CallerOverrides {
  // Left empty when neither the options nor `model_kwargs` give a key.
  std::optional<qorv_core::Secret> api_key{};
  // Has a value from the start, so a caller who names no URL gets the default one.
  std::string base_url = std::string(constants::OPENAI_DEFAULT_URL);
  std::optional<double> timeout{};
  // Empty when no `model_kwargs` were given, but an object, possibly an empty one, when a mapping
  // was.
  std::optional<Json> rest{};
};

// Starts from the dedicated key and timeout and lets entries in the mapping replace them. With a
// timeout of 30 passed in, {"timeout": 5} gives 5.0, {"timeout": null} gives no timeout, and
// {"project": "p"} keeps 30 and lands in `rest`.
CallerOverrides split_model_kwargs(const std::optional<Json>& model_kwargs,
                                   std::optional<qorv_core::Secret> api_key,
                                   std::optional<double> timeout) {
  CallerOverrides out{.api_key = std::move(api_key), .timeout = timeout};
  if (!model_kwargs || model_kwargs->is_null()) return out;
  if (!model_kwargs->is_object()) {
    throw qorv_core::TypeError("`model_kwargs` must be a mapping of client options.");
  }
  Json rest = Json::object();
  for (const auto& [name, value] : model_kwargs->items()) {
    if (name == od::Key::API_KEY) {
      if (!value.is_null() && !value.is_string()) {
        throw qorv_core::TypeError("`model_kwargs` option 'api_key' must be a text.");
      }
      // A null entry is not the same as a missing one: it clears the key passed in the options.
      out.api_key = value.is_string() ? std::optional(qorv_core::Secret(value.get<std::string>()))
                                      : std::nullopt;
    } else if (name == "base_url") {
      // Unlike the key and the timeout, the URL cannot be cleared with null, because the field
      // always holds a text.
      if (!value.is_string()) {
        throw qorv_core::TypeError("`model_kwargs` option 'base_url' must be a text.");
      }
      out.base_url = value.get<std::string>();
    } else if (name == od::Key::TIMEOUT) {
      if (!value.is_null() && !value.is_number()) {
        throw qorv_core::TypeError("`model_kwargs` option 'timeout' must be a number.");
      }
      out.timeout = value.is_number() ? std::optional(value.get<double>()) : std::nullopt;
    } else if (name == od::Key::MAX_RETRIES) {
      // An accepted 0 is dropped here and does not reach `rest`.
      if (!(value.is_number_integer() && value.get<std::int64_t>() == 0)) {
        throw qorv_core::ValueError(
            "`model_kwargs` option 'max_retries' must be 0: the client never retries; set "
            "retries in `retry_config`.");
      }
    } else {
      // Names not handled above are passed on without a type check at this point.
      rest[name] = value;
    }
  }
  out.rest = std::move(rest);
  return out;
}

}  // namespace

OpenAIDMInvoker::OpenAIDMInvoker(Options options)
    : BaseDMInvoker(base_dm_invoker_options(
          qorv_inference::schema::ModelId{.provider = qorv_inference::schema::ModelProvider::OPENAI,
                                          .name = options.model_name},
          options)) {
  // Images are accepted in the state only. The question sets stay empty, so the content check has
  // no attachment type to accept in a question.
  _supported_state_attachments = {qorv_inference::schema::AttachmentType::IMAGE};
  // The base constructor only keeps the options, so this has to run before `retry_config()` is
  // read below.
  finish_construction();
  qorv_core::check_optional_packages("openai", {.extras = "openai"});
  CallerOverrides caller =
      split_model_kwargs(options.model_kwargs, std::move(options.api_key), retry_config().timeout);
  invoker_core::OpenAIClientSetup setup = invoker_core::openai_client_setup(
      caller.rest, std::move(caller.api_key), std::move(caller.base_url), caller.timeout);
  // Reads `setup.settings`, so it must come before the move that follows.
  invoker_core::warn_if_credential_over_plain_http(
      _logger(), BaseDMInvoker::_model_id.to_log_string(), setup.settings,
      qorv_clients::openai::API_KEY_ENV);
  client_settings_ = std::move(setup.settings);
  PersistentClientMixin::client_kwargs = std::move(setup.client_kwargs);
  // Comes after `client_kwargs` is filled, since that map is the identity by which a shared client
  // manager compares connections.
  _register_client();
}

OpenAIDMInvoker::~OpenAIDMInvoker() = default;

// Builds from the settings stored by the constructor, and takes the HTTP client from the client
// configuration at the time of the call.
std::shared_ptr<OpenAIDMClient> OpenAIDMInvoker::_create_client() {
  auto raw = std::make_shared<qorv_clients::openai::Client>(invoker_core::openai_client_options(
      client_settings_, PersistentClientMixin::client_config->http_client()));
  return std::make_shared<OpenAIDMClient>(std::move(raw));
}

Task<qorv_inference::schema::DMOutput> OpenAIDMInvoker::_invoke(
    const qorv_inference::schema::DMInput& dm_input) {
  // The lambda may hold `this` and `dm_input` by reference because this coroutine awaits the call
  // to its end before it goes on.
  const Json response =
      co_await _get_client([this, &dm_input](OpenAIDMClient& client) -> Task<Json> {
        Json body = Json::object();
        body["model"] = model_name();
        body["input"] = _format_state(dm_input.state);
        body["questions"] = _format_questions(dm_input.questions);
        if (dm_input.hyperparameters && dm_input.hyperparameters->is_object()) {
          for (const auto& [key, value] : dm_input.hyperparameters->items()) {
            // Hyperparameters may add fields but not replace those set above: {"model": "x"}
            // raises instead of silently redirecting the request.
            if (body.contains(key)) {
              throw qorv_core::TypeError(
                  "decisions.create() got multiple values for keyword argument " +
                  qorv_core::py_repr(key));
            }
            body[key] = value;
          }
        }
        co_return co_await qorv_clients::openai::decisions_create(*client.raw_client(),
                                                                  std::move(body));
      });
  qorv_inference::schema::DMOutput output = _process_output(response);
  // Needs the parsed output, and gets the questions as they were asked to set the answers against.
  detail::check_answers(*this, dm_input.questions, output.answers);
  co_return output;
}

}  // namespace qorv_inference::dm_invoker
