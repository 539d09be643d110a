/*
 * Sets up the shared Chat Completions invoker for DeepSeek: endpoint traits, the built-in request
 * configuration and the matching output mapper. The configuration is rebuilt as a whole from the
 * tools, response schema and thinking settings and stored in _builtin_config. A response schema
 * travels as a forced tool call, which DeepSeekOutputMapper reads back as structured output, so
 * the two must change together.
 */
#include "qorv_inference/lm_invoker/deepseek_lm_invoker.hpp"

#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/lm_invoker/deepseek/output.hpp"
#include "qorv_inference/lm_invoker/schema/deepseek.hpp"

namespace qorv_inference::lm_invoker {

namespace deepseek_wire = lm_invoker::schema::deepseek;
using qorv_core::Json;

const ChatCompletionsTraits& DeepSeekLMInvoker::traits() {
  // One instance is built on the first call and lives until the program ends, so the returned
  // reference stays valid for every invoker.
  static const ChatCompletionsTraits traits{
      .provider = qorv_inference::schema::ModelProvider::DEEPSEEK,
      .api_key_env = "DEEPSEEK_API_KEY",
      .default_url = DEEPSEEK_URL,
      .url_attachments = {qorv_inference::schema::AttachmentType::IMAGE,
                          qorv_inference::schema::AttachmentType::VIDEO},
  };
  return traits;
}

DeepSeekLMInvoker::DeepSeekLMInvoker(Options options)
    : OpenAIChatCompletionsLMInvoker(traits(),
                                     chat_completions_family_options(options.model_name, options)) {
  // Called from this body rather than left to the base constructor, because virtual calls made
  // there would not reach this class's overrides, such as _build_config.
  _finish_family_construction();
}

void DeepSeekLMInvoker::_build_config() {
  // Checked before anything is built, so on failure the previous _builtin_config stays in place.
  if (response_schema && !tools.empty()) {
    throw qorv_core::ValueError("The `response_schema` parameter is not compatible with `tools`.");
  }
  Json config = Json::object();
  Json tool_list = Json::array();
  for (const auto& tool : tools) tool_list.push_back(_format_tool(tool));
  if (!tool_list.empty()) config[deepseek_wire::Key::TOOLS] = std::move(tool_list);
  if (response_schema) {
    const qorv_core::Tool schema_tool = _create_response_schema_tool(*response_schema);
    // The tool list is empty here because of the check above, so the schema tool stands alone. The
    // tool choice below names it, which makes the model answer through it.
    config[deepseek_wire::Key::TOOLS] = Json::array({_format_tool(schema_tool)});
    Json function = Json::object();
    function[deepseek_wire::Key::NAME] = schema_tool.name();
    Json choice = Json::object();
    choice[deepseek_wire::Key::TYPE] = deepseek_wire::InputType::FUNCTION;
    choice[deepseek_wire::Key::FUNCTION] = std::move(function);
    config[deepseek_wire::Key::TOOL_CHOICE] = std::move(choice);
  }
  if (thinking.enabled) {
    // Extra thinking options go to the top level of the request and replace entries of the same
    // name set above; an explicit effort is written after them and wins.
    for (const auto& [name, value] : thinking.kwargs.items()) config[name] = value;
    if (thinking.effort) config[deepseek_wire::Key::REASONING_EFFORT] = *thinking.effort;
  }
  // The configuration started empty, so an extra body can only come from the thinking options. An
  // object is kept and added to; any other value gives way to a new object.
  Json extra_body = config.contains(deepseek_wire::Key::EXTRA_BODY) &&
                            config[deepseek_wire::Key::EXTRA_BODY].is_object()
                        ? config[deepseek_wire::Key::EXTRA_BODY]
                        : Json::object();
  // A thinking entry supplied by the caller wins. Otherwise the switch is sent in both states, so
  // disabled thinking is stated outright instead of being left to the service's default.
  if (!extra_body.contains(deepseek_wire::Key::THINKING)) {
    Json switch_ = Json::object();
    switch_[deepseek_wire::Key::TYPE] =
        thinking.enabled ? deepseek_wire::InputType::ENABLED : deepseek_wire::InputType::DISABLED;
    extra_body[deepseek_wire::Key::THINKING] = std::move(switch_);
  }
  config[deepseek_wire::Key::EXTRA_BODY] = std::move(extra_body);
  _builtin_config = std::move(config);
}

std::unique_ptr<openai_chat_completions::OutputMapper> DeepSeekLMInvoker::_make_output_mapper()
    const {
  return std::make_unique<deepseek::DeepSeekOutputMapper>(_output_settings());
}

}  // namespace qorv_inference::lm_invoker

namespace qorv_inference::lm_invoker {

std::shared_ptr<BaseLMInvoker> DeepSeekLMInvoker::_copy() const {
  return copy_of(*this);
}

}  // namespace qorv_inference::lm_invoker
