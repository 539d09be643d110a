/*
 * Configures the shared Chat Completions invoker for a LiteLLM proxy and leaves the calls
 * themselves to that base class. The constructor passes it the fixed traits and the options,
 * finishes construction, then turns off the stream-usage setting and connects without a managed
 * client.
 */
#include "qorv_inference/lm_invoker/litellm_lm_invoker.hpp"

#include <utility>

namespace qorv_inference::lm_invoker {

// The traits are built once and live until the program ends, so the reference handed to the base
// stays valid.
const ChatCompletionsTraits& LiteLLMLMInvoker::traits() {
  static const ChatCompletionsTraits traits{
      .provider = qorv_inference::schema::ModelProvider::LITELLM,
      .api_key_env = "LITELLM_API_KEY",
      .api_key_placeholder = "no-key",
      .attachments = {qorv_inference::schema::AttachmentType::AUDIO,
                      qorv_inference::schema::AttachmentType::IMAGE},
      .url_attachments = {qorv_inference::schema::AttachmentType::IMAGE,
                          qorv_inference::schema::AttachmentType::VIDEO},
  };
  return traits;
}

LiteLLMLMInvoker::LiteLLMLMInvoker(Options options)
    : LiteLLMLMInvoker(options.client_config.has_value(), std::move(options)) {}

LiteLLMLMInvoker::LiteLLMLMInvoker(bool client_config_given, Options options)
    : OpenAIChatCompletionsLMInvoker(traits(),
                                     chat_completions_family_options(options.model_id, options)) {
  finish_construction();
  // A given configuration is reported and construction goes on, so it costs a warning and not a
  // failure.
  if (client_config_given) {
    _logger().warning(
        "client_config is not supported by %r, since it invokes the model via "
        "`litellm.acompletion` rather than through a managed client. Ignoring "
        "client_config.",
        class_name());
  }
  _send_stream_usage = false;  // the configuration goes to the proxy unchanged
  // Every call makes its own client, whatever configuration was given.
  _connect_client(false);
}

// Does no work, so awaiting it any number of times is harmless.
qorv_core::Task<void> LiteLLMLMInvoker::release_resources() {
  co_return;
}

}  // namespace qorv_inference::lm_invoker

namespace qorv_inference::lm_invoker {

std::shared_ptr<BaseLMInvoker> LiteLLMLMInvoker::_copy() const {
  return copy_of(*this);
}

}  // namespace qorv_inference::lm_invoker
