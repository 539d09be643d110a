#include "qorv_inference/lm_invoker/deepseek_lm_invoker.hpp"

#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_inference/lm_invoker/schema/deepseek.hpp"
#include "qorv_inference/lm_invoker/schema/openai_chat_completions.hpp"
#include "qorv_support/json/repair.hpp"

namespace qorv_inference::lm_invoker {

using qorv_core::Json;
namespace cc = openai_chat_completions;
using Key = lm_invoker::schema::deepseek::Key;
using InputType = lm_invoker::schema::deepseek::InputType;
using CcKey = lm_invoker::schema::openai_chat_completions::Key;
using WireKey = lm_invoker::schema::openai_chat_completions::WireKey;

namespace {

// DeepSeek's text is always text; tool calls are the structured output while a response
// schema is set; usage counts cached tokens as prompt cache hits.
class DeepSeekOutputMapper final : public cc::OutputMapper {
 public:
  using OutputMapper::OutputMapper;

  void _process_text(const Json& message, qorv_inference::schema::LMOutput& output) const override {
    const Json& content = cc::member(message, CcKey::CONTENT);
    if (cc::truthy(content)) output.add_text(cc::text_form(content));
  }

  void _process_tool_call(const Json& message,
                          qorv_inference::schema::LMOutput& output) const override {
    const Json& calls = cc::member(message, CcKey::TOOL_CALLS);
    if (!calls.is_array() || calls.empty()) return;
    if (settings().has_response_schema) {
      std::vector<qorv_inference::schema::StructuredOutput> structured;
      for (const Json& call : calls) {
        const Json& arguments = cc::member(cc::member(call, Key::FUNCTION), CcKey::ARGUMENTS);
        const std::string text = cc::text_form(arguments);
        Json value;
        try {
          value = qorv_support::json::loads_lenient(text);
        } catch (const qorv_support::json::ParseError&) {
          value = text;
        }
        structured.push_back(extract_structured(value));
      }
      output.add_structured(std::move(structured));
      return;
    }
    std::vector<qorv_inference::schema::ToolCall> tool_calls;
    for (const Json& call : calls) {
      const Json& function = cc::member(call, Key::FUNCTION);
      qorv_inference::schema::ToolCall tool_call;
      tool_call.id = cc::text_form(cc::member(call, CcKey::ID));
      tool_call.name = cc::text_form(cc::member(function, Key::NAME));
      tool_call.args = qorv_core::json_loads(cc::text_form(cc::member(function, CcKey::ARGUMENTS)));
      tool_call.validate();
      tool_calls.push_back(std::move(tool_call));
    }
    output.add_tool_call(std::move(tool_calls));
  }

  void _process_analytics(const Json& response,
                          qorv_inference::schema::LMOutput& output) const override {
    const Json& choices = cc::member(response, WireKey::CHOICES);
    if (choices.is_array() && !choices.empty()) {
      const Json& reason = cc::member(choices.front(), Key::FINISH_REASON);
      if (cc::truthy(reason)) {
        Json details = Json::object();
        details[Key::FINISH_REASON] = reason;
        output.finish_details = std::move(details);
      }
    }
    const Json& usage = cc::member(response, Key::USAGE);
    if (usage.is_null() || usage_marked_invalid(output)) return;
    // A paid answer is kept even when its usage does not add up.
    set_usage_or_mark_invalid(output, [&usage] {
      cc::require_usage_totals(usage);
      return qorv_inference::schema::TokenUsage::from_token_details(
          cc::token_count(usage, WireKey::PROMPT_TOKENS),
          cc::token_count(usage, WireKey::COMPLETION_TOKENS),
          cc::token_count(usage, Key::PROMPT_CACHE_HIT_TOKENS), std::nullopt,
          cc::token_count(cc::member(usage, WireKey::COMPLETION_TOKENS_DETAILS),
                          WireKey::REASONING_TOKENS));
    });
  }
};

ChatCompletionsSharedAttributes shared(DeepSeekLMInvokerOptions& o) {
  ChatCompletionsSharedAttributes a;
  a.model_id.provider = qorv_inference::schema::ModelProvider::DEEPSEEK;
  a.model_id.name = o.model_name;
  a.default_hyperparameters = std::move(o.default_hyperparameters);
  a.tools = std::move(o.tools);
  a.response_schema = std::move(o.response_schema);
  a.output_analytics = o.output_analytics;
  a.retry_config = std::move(o.retry_config);
  a.input_transformers = std::move(o.input_transformers);
  a.output_transformers = std::move(o.output_transformers);
  a.thinking = std::move(o.thinking);
  a.client_config = std::move(o.client_config);
  a.content_policy = std::move(o.content_policy);
  return a;
}

}  // namespace

// The key is resolved before anything else is set up.
DeepSeekLMInvoker::DeepSeekLMInvoker(Options options)
    : OpenAIChatCompletionsLMInvoker(
          SharedTag{}, (options.api_key = resolve_api_key(options.api_key, "DEEPSEEK_API_KEY"),
                        shared(options))) {
  _supported_attachments = {};
  finish_construction();
  _set_client(options.model_kwargs, std::move(options.api_key), std::move(options.base_url));
  _register_client();
}

void DeepSeekLMInvoker::_build_config() {
  if (response_schema && !tools.empty()) {
    throw qorv_core::ValueError("The `response_schema` parameter is not compatible with `tools`.");
  }
  Json config = Json::object();
  Json tool_list = Json::array();
  for (const auto& tool : tools) tool_list.push_back(_format_tool(tool));
  if (!tool_list.empty()) config[Key::TOOLS] = std::move(tool_list);
  if (response_schema) {
    const qorv_core::Tool schema_tool = _create_response_schema_tool(*response_schema);
    config[Key::TOOLS] = Json::array({_format_tool(schema_tool)});
    Json function = Json::object();
    function[Key::NAME] = schema_tool.name();
    Json choice = Json::object();
    choice[Key::TYPE] = InputType::FUNCTION;
    choice[Key::FUNCTION] = std::move(function);
    config[Key::TOOL_CHOICE] = std::move(choice);
  }
  if (thinking.enabled) {
    for (const auto& [name, value] : thinking.kwargs.items()) config[name] = value;
    if (thinking.effort) config[Key::REASONING_EFFORT] = *thinking.effort;
  }
  Json extra_body = config.contains(Key::EXTRA_BODY) && config[Key::EXTRA_BODY].is_object()
                        ? config[Key::EXTRA_BODY]
                        : Json::object();
  if (!extra_body.contains(Key::THINKING)) {
    Json switch_ = Json::object();
    switch_[Key::TYPE] = thinking.enabled ? InputType::ENABLED : InputType::DISABLED;
    extra_body[Key::THINKING] = std::move(switch_);
  }
  config[Key::EXTRA_BODY] = std::move(extra_body);
  _builtin_config = std::move(config);
}

std::unique_ptr<cc::OutputMapper> DeepSeekLMInvoker::_make_output_mapper() const {
  return std::make_unique<DeepSeekOutputMapper>(_output_settings());
}

}  // namespace qorv_inference::lm_invoker
