#include "qorv_inference/em_invoker/openai_em_invoker.hpp"

#include <algorithm>

#include "qorv_clients/openai/client.hpp"
#include "qorv_clients/openai/embeddings.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/em_invoker/schema/openai.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/utils/openai.hpp"

namespace qorv_inference::em_invoker {

namespace oe = schema::openai;
using qorv_core::Json;
using qorv_core::Task;

namespace {

schema::ModelId openai_model_id(const std::string& model_name, const std::string& base_url) {
  schema::ModelId id;
  id.provider = schema::ModelProvider::OPENAI;
  id.name = model_name;
  id.path = utils::get_openai_model_id_path(base_url);
  return id;
}

}  // namespace

OpenAIEMInvoker::OpenAIEMInvoker(Options options)
    : OpenAIEMInvoker(SharedTag{},
                      base_em_invoker_options(openai_model_id(options.model_name, options.base_url),
                                              options)) {
  _init_shared_attributes({.api_key = std::move(options.api_key),
                           .base_url = std::move(options.base_url),
                           .model_kwargs = std::move(options.model_kwargs),
                           .key_env = std::string(qorv_clients::openai::API_KEY_ENV)});
}

void OpenAIEMInvoker::_init_shared_attributes(Construction construction) {
  finish_construction();
  qorv_core::CheckOptionalPackagesOptions check;
  check.extras = "openai";
  qorv_core::check_optional_packages("openai", check);
  lm_invoker::OpenAIClientSetup setup =
      lm_invoker::openai_client_setup(construction.model_kwargs, std::move(construction.api_key),
                                      std::move(construction.base_url), retry_config().timeout);
  lm_invoker::warn_if_credential_over_plain_http(_logger(), BaseEMInvoker::_model_id.to_log_string(),
                                                 setup.settings, construction.key_env);
  client_settings_ = std::move(setup.settings);
  PersistentClientMixin::client_kwargs = std::move(setup.client_kwargs);
  PersistentClientMixin::client_config = BaseEMInvoker::client_config;
  PersistentClientMixin::_model_id = BaseEMInvoker::_model_id;
  _register_client();
}

OpenAIEMInvoker::~OpenAIEMInvoker() = default;

std::shared_ptr<OpenAIEMClient> OpenAIEMInvoker::_create_client() {
  auto raw = std::make_shared<qorv_clients::openai::Client>(lm_invoker::openai_client_options(
      client_settings_, PersistentClientMixin::client_config->http_client()));
  return std::make_shared<OpenAIEMClient>(std::move(raw));
}

Task<std::vector<schema::Vector>> OpenAIEMInvoker::_invoke(const EMRequestContent& content,
                                                           const Json& hyperparameters) {
  Json input = Json::array();
  for (const auto& item : std::get<std::vector<schema::EMContent>>(content)) {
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
  const Json response = co_await _get_client(
      [&body](OpenAIEMClient& client) -> Task<Json> {
        Json request = std::move(body);
        co_return co_await qorv_clients::openai::embeddings_create(*client.raw_client(),
                                                                    std::move(request));
      });
  const auto data = response.find(oe::Key::DATA);
  if (data == response.end() || !data->is_array()) {
    throw exceptions::ProviderInternalError(
        {.message = "The embeddings response holds no \"data\" list.", .class_name = class_name()});
  }
  // The service lists the vectors with their input's index: order by it when every entry
  // has one, so the i-th vector is always the i-th input's.
  std::vector<const Json*> entries;
  entries.reserve(data->size());
  bool indexed = true;
  for (const auto& entry : *data) {
    entries.push_back(&entry);
    indexed = indexed && entry.is_object() && entry.contains(oe::Key::INDEX) &&
              entry.at(oe::Key::INDEX).is_number_integer();
  }
  if (indexed) {
    std::stable_sort(entries.begin(), entries.end(), [](const Json* a, const Json* b) {
      return a->at(oe::Key::INDEX).get<std::int64_t>() < b->at(oe::Key::INDEX).get<std::int64_t>();
    });
  }
  std::vector<schema::Vector> vectors;
  vectors.reserve(entries.size());
  for (const Json* entry : entries) {
    const auto embedding = entry->is_object() ? entry->find(oe::Key::EMBEDDING) : entry->end();
    if (!entry->is_object() || embedding == entry->end() || !embedding->is_array()) {
      throw exceptions::ProviderInternalError(
          {.message = "An embeddings response entry holds no \"embedding\" list.",
           .class_name = class_name()});
    }
    schema::Vector v;
    v.reserve(embedding->size());
    for (const auto& x : *embedding) {
      if (!x.is_number()) {
        throw exceptions::ProviderInternalError(
            {.message = "An embedding holds a value that is not a number.",
             .class_name = class_name()});
      }
      v.push_back(x.get<double>());
    }
    vectors.push_back(std::move(v));
  }
  co_return vectors;
}

Task<void> OpenAIEMInvoker::release_resources() {
  co_await PersistentClientMixin::release_resources();
}

}  // namespace qorv_inference::em_invoker
