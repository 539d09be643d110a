// The request keys an Anthropic invoker's settings imply: tools, the forced tool of a response
// schema, the skills container, thinking, effort and the beta features the request opts into.
//
//   namespace lm_invoker = qorv_inference::lm_invoker;
//   namespace anthropic = lm_invoker::anthropic;
//   anthropic::BuiltinConfigInput input{.tools = tools, .native_tools = native_tools, .thinking = thinking,
//                            .supports_adaptive = [&] { return check(); }};
//   qorv_core::Json builtin = anthropic::build_builtin_config(input);
#pragma once

#include <functional>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_inference/schema/config.hpp"
#include "qorv_inference/schema/native_tool.hpp"

namespace qorv_inference::lm_invoker::anthropic {

// Default, and at the same time least, thinking budget of the type "enabled".
inline constexpr int DEFAULT_THINKING_BUDGET = 1024;

struct BuiltinConfigInput {
  const std::vector<qorv_core::Tool>& tools;
  // Gains a code interpreter when skills are configured without one: skills run in it.
  std::vector<qorv_inference::schema::NativeTool>& native_tools;
  // Completed in place (type, budget or display).
  qorv_inference::schema::ThinkingConfig& thinking;
  // Set when a response schema is: makes its forced tool.
  std::function<qorv_core::Tool()> schema_tool{};
  // Whether the model supports adaptive thinking; asked only when thinking is enabled and the
  // caller gave no "type".
  std::function<bool()> supports_adaptive{};
};

// Fills in the thinking "type" ("adaptive" when supported, else "enabled"), the budget default
// of "enabled" (ValueError below 1024) and the "display" default of "adaptive".
void build_thinking_config(qorv_inference::schema::ThinkingConfig& thinking,
                           const std::function<bool()>& supports_adaptive);

// The built-in configuration. ValueError, before anything changes, when a response schema
// comes with tools or enabled thinking; the errors of tool formatting propagate.
qorv_core::Json build_builtin_config(const BuiltinConfigInput& input);

}  // namespace qorv_inference::lm_invoker::anthropic
