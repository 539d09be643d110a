#include "qorv_inference/lm_invoker/sea_lion_lm_invoker.hpp"

#include <utility>

namespace qorv_inference::lm_invoker {

namespace {

ChatCompletionsSharedAttributes shared(SeaLionLMInvokerOptions& o) {
  ChatCompletionsSharedAttributes a;
  a.model_id.provider = qorv_inference::schema::ModelProvider::SEA_LION;
  a.model_id.name = o.model_name;
  a.default_hyperparameters = std::move(o.default_hyperparameters);
  a.tools = std::move(o.tools);
  a.response_schema = std::move(o.response_schema);
  a.output_analytics = o.output_analytics;
  a.retry_config = std::move(o.retry_config);
  a.input_transformers = std::move(o.input_transformers);
  a.output_transformers = std::move(o.output_transformers);
  a.input_transformer = std::move(o.input_transformer);
  a.output_transformer = std::move(o.output_transformer);
  a.thinking = false;
  a.client_config = std::move(o.client_config);
  a.content_policy = std::move(o.content_policy);
  return a;
}

}  // namespace

SeaLionLMInvoker::SeaLionLMInvoker(Options options)
    : OpenAIChatCompletionsLMInvoker(
          SharedTag{}, (options.api_key = resolve_api_key(options.api_key, "SEA_LION_API_KEY"),
                        shared(options))) {
  _supported_attachments = {};
  finish_construction();
  _set_client(options.model_kwargs, std::move(options.api_key), std::move(options.base_url));
  _register_client();
}

}  // namespace qorv_inference::lm_invoker
