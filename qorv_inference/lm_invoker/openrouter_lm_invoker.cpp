#include "qorv_inference/lm_invoker/openrouter_lm_invoker.hpp"

#include <utility>

#include "qorv_inference/lm_invoker/schema/openai_chat_completions.hpp"
#include "qorv_inference/lm_invoker/schema/openrouter.hpp"
#include "qorv_inference/utils/openrouter.hpp"

namespace qorv_inference::lm_invoker {

using qorv_core::Json;
namespace cc = openai_chat_completions;
using Key = lm_invoker::schema::openrouter::Key;
using InputType = lm_invoker::schema::openrouter::InputType;
using WireKey = lm_invoker::schema::openai_chat_completions::WireKey;

namespace {

// Every annotation of a message (standard) or delta (stream) becomes a citation whose
// content is its type tag and whose metadata is the whole annotation.
class OpenRouterOutputMapper final : public cc::OutputMapper {
 public:
  using OutputMapper::OutputMapper;

  void _process_citations(const Json& response,
                          qorv_inference::schema::LMOutput& output) const override {
    std::vector<qorv_core::Chunk> citations;
    const Json& choices = cc::member(response, WireKey::CHOICES);
    if (choices.is_array()) {
      for (const Json& choice : choices) {
        const Json& message = cc::member(choice, Key::MESSAGE);
        const Json& item = cc::truthy(message) ? message : cc::member(choice, Key::DELTA);
        const Json& annotations = cc::member(item, Key::ANNOTATIONS);
        if (!annotations.is_array()) continue;
        for (const Json& annotation : annotations) {
          if (!annotation.is_object()) continue;
          qorv_core::Chunk chunk;
          const Json& type = cc::member(annotation, Key::TYPE);
          chunk.content = type.is_null() ? "" : cc::text_form(type);
          chunk.metadata = annotation;
          citations.push_back(std::move(chunk));
        }
      }
    }
    output.add_citation(std::move(citations));
  }
};

ChatCompletionsSharedAttributes shared(OpenRouterLMInvokerOptions& o) {
  ChatCompletionsSharedAttributes a;
  a.model_id.provider = qorv_inference::schema::ModelProvider::OPENROUTER;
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
  a.thinking = std::move(o.thinking);
  a.client_config = std::move(o.client_config);
  a.include_raw_response = o.include_raw_response;
  return a;
}

}  // namespace

OpenRouterLMInvoker::OpenRouterLMInvoker(Options options)
    : OpenAIChatCompletionsLMInvoker(
          SharedTag{}, (options.api_key = resolve_api_key(options.api_key, "OPENROUTER_API_KEY"),
                        shared(options))) {
  // Read by _build_config, so set before the construction steps run.
  provider_config = utils::build_openrouter_provider_config(options.provider);
  _supported_native_tools = {qorv_inference::schema::NativeToolType::WEB_SEARCH};
  finish_construction();
  _set_client(options.model_kwargs, std::move(options.api_key), std::move(options.base_url));
  _register_client();
}

void OpenRouterLMInvoker::_build_config() {
  OpenAIChatCompletionsLMInvoker::_build_config();
  if (!native_tools.empty()) {
    if (!_builtin_config.contains(Key::TOOLS)) _builtin_config[Key::TOOLS] = Json::array();
    for (const auto& tool : native_tools) {
      _builtin_config[Key::TOOLS].push_back(_format_native_tool(tool));
    }
  }
  if (provider_config && cc::truthy(*provider_config)) {
    if (!_builtin_config.contains(Key::EXTRA_BODY))
      _builtin_config[Key::EXTRA_BODY] = Json::object();
    _builtin_config[Key::EXTRA_BODY][Key::PROVIDER] = *provider_config;
  }
}

Json OpenRouterLMInvoker::_format_native_tool(const qorv_inference::schema::NativeTool& tool) {
  Json out = Json::object();
  out[Key::TYPE] = InputType::WEB_SEARCH;
  if (tool.kwargs.is_object() && !tool.kwargs.empty()) out[Key::PARAMETERS] = tool.kwargs;
  return out;
}

std::unique_ptr<cc::OutputMapper> OpenRouterLMInvoker::_make_output_mapper() const {
  return std::make_unique<OpenRouterOutputMapper>(_output_settings());
}

}  // namespace qorv_inference::lm_invoker
