/*
 * Builds the part of an Anthropic request that follows from the invoker's settings rather than
 * from the conversation. build_builtin_config rejects incompatible settings, completes the native
 * tool list, sorts tools and skills into their separate keys and adds thinking and the beta list.
 * It writes into the caller's tool vector and thinking settings, so later reads of those see the
 * completed values.
 */
#include "qorv_inference/lm_invoker/anthropic/config.hpp"

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/lm_invoker/anthropic/format.hpp"
#include "qorv_inference/lm_invoker/schema/anthropic.hpp"

namespace qorv_inference::lm_invoker::anthropic {

using qorv_core::Json;
namespace wire = lm_invoker::schema::anthropic;
using wire::InputType;
using wire::Key;

namespace {

bool has_native_tool(const std::vector<qorv_inference::schema::NativeTool>& tools,
                     qorv_inference::schema::NativeToolType type) {
  for (const auto& tool : tools) {
    if (tool.type == type) return true;
  }
  return false;
}

}  // namespace

// Values the caller gave are kept; defaults fill the gaps. With empty settings and no adaptive
// support the result is the enabled type with a budget of 1024, while a given budget of 512 is a
// ValueError. A type other than the two tested here passes through unchanged.
void build_thinking_config(qorv_inference::schema::ThinkingConfig& thinking,
                           const std::function<bool()>& supports_adaptive) {
  Json& kwargs = thinking.kwargs;
  if (!kwargs.is_object()) kwargs = Json::object();
  if (!kwargs.contains(Key::TYPE)) {
    const bool adaptive = supports_adaptive && supports_adaptive();
    kwargs[Key::TYPE] = adaptive ? InputType::ADAPTIVE : InputType::ENABLED;
  }
  const Json& type = kwargs[Key::TYPE];
  if (type == InputType::ENABLED) {
    if (!kwargs.contains(Key::BUDGET_TOKENS)) kwargs[Key::BUDGET_TOKENS] = DEFAULT_THINKING_BUDGET;
    const Json& budget = kwargs[Key::BUDGET_TOKENS];
    if (!budget.is_number() || budget.get<double>() < DEFAULT_THINKING_BUDGET) {
      throw qorv_core::ValueError(
          "The thinking `budget_tokens` must be greater than or equal to 1024.");
    }
  } else if (type == InputType::ADAPTIVE && !kwargs.contains(Key::DISPLAY)) {
    kwargs[Key::DISPLAY] = InputType::SUMMARIZED;
  }
}

Json build_builtin_config(const BuiltinConfigInput& input) {
  if (input.schema_tool &&
      (!input.tools.empty() || !input.native_tools.empty() || input.thinking.enabled)) {
    throw qorv_core::ValueError(
        "The `response_schema` parameter is not compatible with `tools` or `thinking`.");
  }
  Json config = Json::object();
  Json betas = Json::array({InputType::FILES_API_BETA_HEADER});
  // Must come before the passes over native_tools below, which then give the added interpreter its
  // tool entry and its beta header. A second call with the same vector finds the interpreter and
  // adds no other.
  if (has_native_tool(input.native_tools, qorv_inference::schema::NativeToolType::SKILL) &&
      !has_native_tool(input.native_tools,
                       qorv_inference::schema::NativeToolType::CODE_INTERPRETER)) {
    input.native_tools.push_back(qorv_inference::schema::NativeTool::code_interpreter());
  }
  Json tools = Json::array();
  for (const auto& tool : input.tools) tools.push_back(format_tool(tool));
  Json skills = Json::array();
  for (const auto& tool : input.native_tools) {
    if (tool.type != qorv_inference::schema::NativeToolType::SKILL) continue;
    if (auto entry = format_native_tool(tool)) skills.push_back(std::move(*entry));
  }
  for (const auto& tool : input.native_tools) {
    if (tool.type == qorv_inference::schema::NativeToolType::SKILL) continue;
    if (auto entry = format_native_tool(tool)) tools.push_back(std::move(*entry));
  }
  if (!skills.empty()) {
    Json container = Json::object();
    container[Key::SKILLS] = std::move(skills);
    config[Key::CONTAINER] = std::move(container);
    betas.push_back(InputType::SKILLS_BETA_HEADER);
  }
  if (!tools.empty()) config[Key::TOOLS] = std::move(tools);
  if (input.schema_tool) {
    const qorv_core::Tool schema_tool = input.schema_tool();
    // Replacing the key loses nothing: the check at the top has refused a schema that comes with
    // tools.
    config[Key::TOOLS] = Json::array({format_tool(schema_tool)});
    Json choice = Json::object();
    choice[Key::TYPE] = InputType::TOOL;
    choice[Key::NAME] = schema_tool.name();
    config[Key::TOOL_CHOICE] = std::move(choice);
  }
  if (input.thinking.enabled) {
    // Has to run before the settings are copied into the config, or the request would lack the
    // filled-in defaults.
    build_thinking_config(input.thinking, input.supports_adaptive);
    config[Key::THINKING] = input.thinking.kwargs;
    if (input.thinking.effort) {
      Json output_config = Json::object();
      output_config[Key::EFFORT] = *input.thinking.effort;
      config[Key::OUTPUT_CONFIG] = std::move(output_config);
    }
  }
  // Tested on the completed list: one skill alone yields the files, skills and code execution
  // headers, in that order.
  if (has_native_tool(input.native_tools,
                      qorv_inference::schema::NativeToolType::CODE_INTERPRETER)) {
    betas.push_back(InputType::CODE_EXECUTION_BETA_HEADER);
  }
  config[Key::BETAS] = std::move(betas);
  return config;
}

}  // namespace qorv_inference::lm_invoker::anthropic
