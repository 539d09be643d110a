#include "qorv_inference/em_invoker/openai_em_invoker.hpp"

#include "qorv_clients/openai/client.hpp"
#include "qorv_clients/openai/embeddings.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/em_invoker/embeddings_answer.hpp"
#include "qorv_inference/em_invoker/schema/openai.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/utils/openai.hpp"

namespace qorv_inference::em_invoker {

namespace oe = schema::openai;
using qorv_core::Json;
using qorv_core::Task;

namespace {

constexpr std::string_view OPENAI_EM_INVALID_RESPONSE = "openai.APIResponseValidationError";

qorv_inference::schema::ModelId openai_model_id(const std::string& model_name,
                                                const std::string& base_url) {
  qorv_inference::schema::ModelId id;
  id.provider = qorv_inference::schema::ModelProvider::OPENAI;
  id.name = model_name;
  id.path = utils::get_openai_model_id_path(base_url);
  return id;
}

}  // namespace

OpenAIEMInvoker::OpenAIEMInvoker(Options options)
    : OpenAIEMInvoker(
          SharedTag{},
          base_em_invoker_options(openai_model_id(options.model_name, options.base_url), options)) {
  _init_shared_attributes({.api_key = std::move(options.api_key),
                           .base_url = std::move(options.base_url),
                           .model_kwargs = std::move(options.model_kwargs),
                           .key_env = qorv_clients::openai::API_KEY_ENV});
}

void OpenAIEMInvoker::_init_shared_attributes(Construction construction) {
  finish_construction();
  qorv_core::check_optional_packages("openai", {.extras = "openai"});
  invoker_core::OpenAIClientSetup setup =
      invoker_core::openai_client_setup(construction.model_kwargs, std::move(construction.api_key),
                                        std::move(construction.base_url), retry_config().timeout);
  invoker_core::warn_if_credential_over_plain_http(
      _logger(), BaseEMInvoker::_model_id.to_log_string(), setup.settings, construction.key_env);
  client_settings_ = std::move(setup.settings);
  PersistentClientMixin::client_kwargs = std::move(setup.client_kwargs);
  _register_client();
}

OpenAIEMInvoker::~OpenAIEMInvoker() = default;

OpenAIEMInvoker::OpenAIEMInvoker(SharedTag, BaseEMInvokerOptions base)
    : BaseEMInvoker(std::move(base)) {}

std::shared_ptr<OpenAIEMClient> OpenAIEMInvoker::_create_client() {
  auto raw = std::make_shared<qorv_clients::openai::Client>(invoker_core::openai_client_options(
      client_settings_, PersistentClientMixin::client_config->http_client()));
  return std::make_shared<OpenAIEMClient>(std::move(raw));
}

Task<std::vector<qorv_inference::schema::Vector>> OpenAIEMInvoker::_invoke(
    const EMRequestContent& content, const Json& hyperparameters) {
  Json input = Json::array();
  for (const auto& item : std::get<std::vector<qorv_inference::schema::EMContent>>(content)) {
    // Only texts pass the base validation: this provider takes no attachment.
    input.push_back(std::get<std::string>(item));
  }
  Json body = Json::object();
  body[oe::Key::INPUT] = std::move(input);
  body[oe::Key::MODEL] = model_name();
  for (const auto& [key, value] : hyperparameters.items()) {
    if (key == oe::Key::INPUT || key == oe::Key::MODEL) {
      throw qorv_core::TypeError("embeddings.create() got multiple values for keyword argument " +
                                 qorv_core::py_repr(key));
    }
    body[key] = value;
  }
  const std::size_t inputs = body[oe::Key::INPUT].size();
  const bool base64 = detail::asks_base64(body);
  detail::EmbeddingsAnswer answer =
      co_await _get_client([&body](OpenAIEMClient& client) -> Task<detail::EmbeddingsAnswer> {
        Json request = std::move(body);
        std::string text = co_await qorv_clients::openai::embeddings_create_text(
            *client.raw_client(), std::move(request));
        co_return detail::read_embeddings_answer(std::move(text),
                                                 client.raw_client()->transport().errors());
      });
  const Json* data = answer.data();
  if (!data) {
    throw detail::invalid_answer_text(std::string(OPENAI_EM_INVALID_RESPONSE),
                                      "The embeddings response holds no \"data\" list.",
                                      answer.head);
  }
  std::vector<qorv_inference::schema::Vector> vectors;
  vectors.reserve(data->size());
  for (const std::size_t i : detail::entry_order(*data, inputs, class_name())) {
    std::optional<qorv_inference::schema::Vector> v;
    if ((*data)[i].is_object()) v = answer.vector(i, oe::Key::EMBEDDING, base64);
    if (!v) {
      throw detail::invalid_answer_text(
          std::string(OPENAI_EM_INVALID_RESPONSE),
          "An embeddings response entry holds no \"embedding\" list of numbers.", answer.head);
    }
    vectors.push_back(std::move(*v));
  }
  co_return vectors;
}

}  // namespace qorv_inference::em_invoker
