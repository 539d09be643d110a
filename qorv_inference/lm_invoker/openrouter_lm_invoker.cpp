/*
 * Specialises the Chat Completions family for OpenRouter. The traits feed the shared constructor,
 * _build_config extends the request configuration of the base with web-search tools and routing
 * preferences, and the output mapper made here reads citations from annotations. Construction is
 * split in two so that members of this class are ready before the shared steps use them.
 */
#include "qorv_inference/lm_invoker/openrouter_lm_invoker.hpp"

#include <utility>

#include "qorv_core/json_access.hpp"
#include "qorv_inference/lm_invoker/openrouter/output.hpp"
#include "qorv_inference/lm_invoker/schema/openrouter.hpp"
#include "qorv_inference/utils/openrouter.hpp"

namespace qorv_inference::lm_invoker {

namespace openrouter_wire = lm_invoker::schema::openrouter;
using qorv_core::Json;

// Built on the first call and then shared by all invokers of this class. Audio and documents are
// accepted as attachments but are absent from the URL list, which holds images and videos.
const ChatCompletionsTraits& OpenRouterLMInvoker::traits() {
  static const ChatCompletionsTraits traits{
      .provider = qorv_inference::schema::ModelProvider::OPENROUTER,
      .api_key_env = "OPENROUTER_API_KEY",
      .default_url = OPENROUTER_URL,
      .attachments = {qorv_inference::schema::AttachmentType::AUDIO,
                      qorv_inference::schema::AttachmentType::DOCUMENT,
                      qorv_inference::schema::AttachmentType::IMAGE,
                      qorv_inference::schema::AttachmentType::VIDEO},
      .url_attachments = {qorv_inference::schema::AttachmentType::IMAGE,
                          qorv_inference::schema::AttachmentType::VIDEO},
      .native_tools = {qorv_inference::schema::NativeToolType::WEB_SEARCH},
  };
  return traits;
}

OpenRouterLMInvoker::OpenRouterLMInvoker(Options options)
    : OpenAIChatCompletionsLMInvoker(traits(),
                                     chat_completions_family_options(options.model_name, options)) {
  // Read by _build_config, so set before the construction steps run.
  provider_config = utils::build_openrouter_provider_config(options.provider);
  _finish_family_construction();
}

void OpenRouterLMInvoker::_build_config() {
  // The base must run first: the code below adds to the configuration it leaves, creating the
  // tools list or the extra body if absent and otherwise keeping the entries already there.
  OpenAIChatCompletionsLMInvoker::_build_config();
  if (!native_tools.empty()) {
    if (!_builtin_config.contains(openrouter_wire::Key::TOOLS))
      _builtin_config[openrouter_wire::Key::TOOLS] = Json::array();
    for (const auto& tool : native_tools) {
      _builtin_config[openrouter_wire::Key::TOOLS].push_back(_format_native_tool(tool));
    }
  }
  // Absent or empty preferences send no provider entry at all. Otherwise only that one key of the
  // extra body is written, so its other entries survive.
  if (provider_config && qorv_core::json_truthy(*provider_config)) {
    if (!_builtin_config.contains(openrouter_wire::Key::EXTRA_BODY))
      _builtin_config[openrouter_wire::Key::EXTRA_BODY] = Json::object();
    _builtin_config[openrouter_wire::Key::EXTRA_BODY][openrouter_wire::Key::PROVIDER] =
        *provider_config;
  }
}

// The type of the tool is not consulted, because web search is the one native kind that traits()
// lists. Keyword arguments {"max_results": 3} end up whole under the parameters key, while empty
// or non-object ones leave that key out.
Json OpenRouterLMInvoker::_format_native_tool(const qorv_inference::schema::NativeTool& tool) {
  Json out = Json::object();
  out[openrouter_wire::Key::TYPE] = openrouter_wire::InputType::WEB_SEARCH;
  if (tool.kwargs.is_object() && !tool.kwargs.empty())
    out[openrouter_wire::Key::PARAMETERS] = tool.kwargs;
  return out;
}

std::unique_ptr<openai_chat_completions::OutputMapper> OpenRouterLMInvoker::_make_output_mapper()
    const {
  return std::make_unique<openrouter::OpenRouterOutputMapper>(_output_settings());
}

}  // namespace qorv_inference::lm_invoker

namespace qorv_inference::lm_invoker {

// Overridden at this level so that copy_of receives the concrete class, not the family base.
std::shared_ptr<BaseLMInvoker> OpenRouterLMInvoker::_copy() const {
  return copy_of(*this);
}

}  // namespace qorv_inference::lm_invoker
