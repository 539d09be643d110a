#include "qorv_inference/em_invoker/langchain_em_invoker.hpp"

#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/exceptions/error_translator.hpp"

namespace qorv_inference::em_invoker {

// Named, not anonymous: the unity build joins this file with the other providers'.
namespace langchain_em_impl {

using qorv_core::Json;

bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

using Built = std::pair<std::shared_ptr<utils::LangChainEmbeddings>, qorv_inference::schema::ModelId>;

Built build_model(LangChainEMInvokerOptions& options) {
  namespace key = schema::langchain;
  if (!options.model && !(given(options.model_class_path) && given(options.model_name))) {
    throw qorv_core::ValueError(
        "Either `model` or `model_class_path` with `model_name` must be provided.");
  }
  Json kwargs = options.model_kwargs && options.model_kwargs->is_object() ? *options.model_kwargs
                                                                          : Json::object();
  if (options.model_kwargs && !options.model_kwargs->is_null() &&
      !options.model_kwargs->is_object()) {
    throw qorv_core::TypeError("`model_kwargs` must be a mapping, not " +
                               qorv_core::json_type_name(*options.model_kwargs));
  }
  const qorv_core::RetryConfig retry = exceptions::build_retry_config(options.retry_config);
  kwargs[key::Key::TIMEOUT] = retry.timeout ? Json(*retry.timeout) : Json(nullptr);
  kwargs[key::Key::MAX_RETRIES] = constants::INVOKER_PROPAGATED_MAX_RETRIES;
  Built built;
  built.first = options.model ? options.model
                              : utils::load_langchain_embeddings(*options.model_class_path,
                                                                 *options.model_name,
                                                                 qorv_core::Kwargs::from_json(kwargs));
  const Json data = utils::parse_model_data(*built.first);
  built.second.provider = qorv_inference::schema::ModelProvider::LANGCHAIN;
  built.second.name = data["name"].is_string() ? data["name"].get<std::string>() : data["name"].dump();
  built.second.path = data["path"].get<std::string>();
  return built;
}

}  // namespace langchain_em_impl

LangChainEMInvoker::LangChainEMInvoker(Options options)
    : LangChainEMInvoker(options, langchain_em_impl::build_model(options)) {}

LangChainEMInvoker::LangChainEMInvoker(Options& options, Built built)
    : BaseEMInvoker(base_em_invoker_options(std::move(built.second), options)),
      model(std::move(built.first)) {
  finish_construction();
}

LangChainEMInvoker::~LangChainEMInvoker() = default;

qorv_core::Task<std::vector<qorv_inference::schema::Vector>> LangChainEMInvoker::_invoke(
    const EMRequestContent& content, const qorv_core::Json& hyperparameters) {
  std::vector<std::string> texts;
  if (const auto* items = std::get_if<std::vector<qorv_inference::schema::EMContent>>(&content)) {
    for (const auto& item : *items) {
      const std::string* text = std::get_if<std::string>(&item);
      if (text == nullptr) throw qorv_core::ValueError("`Attachment` is not supported.");
      texts.push_back(*text);
    }
  } else {
    for (const auto& item : std::get<qorv_core::Json>(content)) texts.push_back(item.get<std::string>());
  }
  qorv_core::Json kwargs = hyperparameters.is_object() ? hyperparameters : qorv_core::Json::object();
  std::shared_ptr<utils::LangChainEmbeddings> embeddings = model;
  co_return co_await embeddings->aembed_documents(std::move(texts), std::move(kwargs));
}

}  // namespace qorv_inference::em_invoker
