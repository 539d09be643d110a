#include "qorv_inference/lm_invoker/litellm_lm_invoker.hpp"

#include <cstdlib>
#include <utility>

#include "qorv_core/py_repr.hpp"

namespace qorv_inference::lm_invoker {

namespace {

ChatCompletionsSharedAttributes shared(LiteLLMLMInvokerOptions& o) {
  ChatCompletionsSharedAttributes a;
  a.model_id.provider = qorv_inference::schema::ModelProvider::LITELLM;
  a.model_id.name = o.model_id;
  a.default_hyperparameters = std::move(o.default_hyperparameters);
  a.tools = std::move(o.tools);
  a.response_schema = std::move(o.response_schema);
  a.output_analytics = o.output_analytics;
  a.retry_config = std::move(o.retry_config);
  a.input_transformers = std::move(o.input_transformers);
  a.output_transformers = std::move(o.output_transformers);
  a.input_transformer = std::move(o.input_transformer);
  a.output_transformer = std::move(o.output_transformer);
  a.thinking = std::move(o.thinking);
  a.client_config = o.client_config;
  a.content_policy = std::move(o.content_policy);
  return a;
}

}  // namespace

LiteLLMLMInvoker::LiteLLMLMInvoker(Options options)
    : OpenAIChatCompletionsLMInvoker(SharedTag{}, shared(options)) {
  _supported_attachments = {qorv_inference::schema::AttachmentType::AUDIO,
                            qorv_inference::schema::AttachmentType::IMAGE};
  finish_construction();
  if (options.client_config) {
    _logger().warning(
        "client_config is not supported by %r, since it invokes the model via "
        "`litellm.acompletion` rather than through a managed client. Ignoring "
        "client_config.",
        class_name());
  }
  _send_stream_usage = false;  // the configuration goes to the proxy unchanged
  std::optional<qorv_core::Secret> key = options.api_key;
  if (!key || key->empty()) {
    const char* env = std::getenv("LITELLM_API_KEY");
    // A proxy without authentication ignores the placeholder.
    key = qorv_core::Secret(env != nullptr && *env != '\0' ? env : "no-key");
  }
  _set_client(std::nullopt, std::move(key), std::move(options.base_url));
  // Every call makes its own client, whatever configuration was given.
  PersistentClientMixin::client_config = qorv_inference::schema::ClientConfig::create();
  _register_client();
}

qorv_core::Task<void> LiteLLMLMInvoker::release_resources() {
  co_return;
}

}  // namespace qorv_inference::lm_invoker
