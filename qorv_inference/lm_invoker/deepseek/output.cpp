/*
 * Maps one DeepSeek Chat Completions response onto an LMOutput, overriding the base mapper for
 * text, tool calls and analytics. The overrides share no state beyond the mapper's settings and
 * the output they add to. The response-schema setting decides whether tool-call arguments become
 * structured outputs or ToolCall records, which ties this mapper to the forced tool call that
 * DeepSeekLMInvoker::_build_config requests.
 */
#include "qorv_inference/lm_invoker/deepseek/output.hpp"

#include <utility>
#include <vector>

#include "qorv_core/json_text.hpp"
#include "qorv_inference/lm_invoker/schema/deepseek.hpp"
#include "qorv_inference/lm_invoker/schema/openai_chat_completions.hpp"

namespace qorv_inference::lm_invoker::deepseek {

namespace deepseek_wire = lm_invoker::schema::deepseek;
namespace cc_wire = lm_invoker::schema::openai_chat_completions;
namespace cc = openai_chat_completions;
using qorv_core::Json;
using qorv_inference::schema::LMOutput;

void DeepSeekOutputMapper::_process_text(const Json& message, LMOutput& output) const {
  const Json& content = cc::member(message, cc_wire::Key::CONTENT);
  if (cc::truthy(content)) output.add_text(cc::text_form(content));
}

void DeepSeekOutputMapper::_process_tool_call(const Json& message, LMOutput& output) const {
  const Json& calls = cc::member(message, cc_wire::Key::TOOL_CALLS);
  // A message without calls returns here, so no empty tool-call or structured item is added.
  if (!calls.is_array() || calls.empty()) return;
  // With a schema set, the function name is not looked at: _build_config rejects tools beside a
  // schema, so the schema tool is the one that was offered.
  if (settings().has_response_schema) {
    std::vector<qorv_inference::schema::StructuredOutput> structured;
    for (const Json& call : calls) {
      const Json& function = cc::member(call, deepseek_wire::Key::FUNCTION);
      structured.push_back(
          structured_from_text(cc::text_form(cc::member(function, cc_wire::Key::ARGUMENTS))));
    }
    output.add_structured(std::move(structured));
    return;
  }
  std::vector<qorv_inference::schema::ToolCall> tool_calls;
  for (const Json& call : calls) {
    const Json& function = cc::member(call, deepseek_wire::Key::FUNCTION);
    qorv_inference::schema::ToolCall tool_call;
    tool_call.id = cc::text_form(cc::member(call, cc_wire::Key::ID));
    tool_call.name = cc::text_form(cc::member(function, deepseek_wire::Key::NAME));
    // The arguments arrive as JSON text and are decoded here: the text {"n": 2} becomes a mapping
    // with n = 2. Calls are gathered first, so an exception from decoding or validate() leaves
    // before any of them reaches the output.
    tool_call.args =
        qorv_core::json_loads(cc::text_form(cc::member(function, cc_wire::Key::ARGUMENTS)));
    tool_call.validate();
    tool_calls.push_back(std::move(tool_call));
  }
  output.add_tool_call(std::move(tool_calls));
}

void DeepSeekOutputMapper::_process_analytics(const Json& response, LMOutput& output) const {
  const Json& choices = cc::member(response, cc_wire::WireKey::CHOICES);
  // Only the first choice supplies the finish reason; a missing or empty one leaves finish_details
  // as it was.
  if (choices.is_array() && !choices.empty()) {
    const Json& reason = cc::member(choices.front(), deepseek_wire::Key::FINISH_REASON);
    if (cc::truthy(reason)) {
      Json details = Json::object();
      details[deepseek_wire::Key::FINISH_REASON] = reason;
      output.finish_details = std::move(details);
    }
  }
  const Json& usage = cc::member(response, deepseek_wire::Key::USAGE);
  // Once an output's usage is marked invalid, later usage does not replace that mark.
  if (usage.is_null() || usage_marked_invalid(output)) return;
  // A paid answer is kept even when its usage does not add up.
  set_usage_or_mark_invalid(output, [&usage] {
    cc::require_usage_totals(usage);
    // The cache-hit count sits directly in usage, while the reasoning count is one level down in
    // the completion details.
    return qorv_inference::schema::TokenUsage::from_token_details(
        cc::token_count(usage, cc_wire::WireKey::PROMPT_TOKENS),
        cc::token_count(usage, cc_wire::WireKey::COMPLETION_TOKENS),
        cc::token_count(usage, deepseek_wire::Key::PROMPT_CACHE_HIT_TOKENS), std::nullopt,
        cc::token_count(cc::member(usage, cc_wire::WireKey::COMPLETION_TOKENS_DETAILS),
                        cc_wire::WireKey::REASONING_TOKENS));
  });
}

}  // namespace qorv_inference::lm_invoker::deepseek
