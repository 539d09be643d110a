/*
 * Builds a Chat Completions invoker for SEA-LION by giving the shared base class a fixed traits
 * record and the caller's options.
 */
#include "qorv_inference/lm_invoker/sea_lion_lm_invoker.hpp"

namespace qorv_inference::lm_invoker {

const ChatCompletionsTraits& SeaLionLMInvoker::traits() {
  // Built once on first use; the returned reference stays valid afterwards.
  static const ChatCompletionsTraits traits{
      .provider = qorv_inference::schema::ModelProvider::SEA_LION,
      .api_key_env = "SEA_LION_API_KEY",
      .default_url = SEA_LION_URL,
      .url_attachments = {qorv_inference::schema::AttachmentType::IMAGE,
                          qorv_inference::schema::AttachmentType::VIDEO},
  };
  return traits;
}

SeaLionLMInvoker::SeaLionLMInvoker(Options options)
    : OpenAIChatCompletionsLMInvoker(traits(),
                                     chat_completions_family_options(options.model_name, options)) {
  // Runs after the base is built, when virtual calls already reach this class's overrides.
  _finish_family_construction();
}

}  // namespace qorv_inference::lm_invoker

namespace qorv_inference::lm_invoker {

std::shared_ptr<BaseLMInvoker> SeaLionLMInvoker::_copy() const {
  return copy_of(*this);
}

}  // namespace qorv_inference::lm_invoker
