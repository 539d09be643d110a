// A finished Responses API response -> LMOutput items, token usage and finish details.
// Plain functions over the response JSON; the invoker drives them per output item.
//
//   namespace openai = qorv_inference::lm_invoker::openai;
//   openai::OutputSettings settings{.has_tools = true, .thinking_enabled = true};
//   for (const auto& item : response["output"]) openai::process_item(item, output, settings);
//   openai::process_analytics(response, output);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_core/json.hpp"
#include "qorv_inference/schema/lm_output.hpp"

namespace qorv_inference::lm_invoker::openai {

// What the item processors read of the invoker.
struct OutputSettings {
  bool has_tools = false;
  bool thinking_enabled = false;
  // With a response schema: the structured output read from a text part.
  std::function<qorv_inference::schema::StructuredOutput(std::string_view text)> structured{};
};

// The field `key` of a mapping; null for a missing key and for a value that is no mapping.
const qorv_core::Json& get_value(const qorv_core::Json& object, std::string_view key);

void process_texts(const qorv_core::Json& item, qorv_inference::schema::LMOutput& output,
                   const OutputSettings& settings);
void process_attachments(const qorv_core::Json& item, qorv_inference::schema::LMOutput& output);
void process_tool_calls(const qorv_core::Json& item, qorv_inference::schema::LMOutput& output,
                        const OutputSettings& settings);
void process_thinkings(const qorv_core::Json& item, qorv_inference::schema::LMOutput& output,
                       const OutputSettings& settings);
void process_mcp_calls(const qorv_core::Json& item, qorv_inference::schema::LMOutput& output);
void process_code_exec_results(const qorv_core::Json& item,
                               qorv_inference::schema::LMOutput& output);
void process_citations(const qorv_core::Json& item, qorv_inference::schema::LMOutput& output);

// The seven processors above, in their order, on one output item.
void process_item(const qorv_core::Json& item, qorv_inference::schema::LMOutput& output,
                  const OutputSettings& settings);

// What a response holds that is worth keeping when its items cannot be mapped: the text of
// its message parts (refusals included), and every function and MCP call as
// {"id", "name", "arguments"} with its raw argument text.
std::string response_text(const qorv_core::Json& response);
qorv_core::Json raw_tool_calls(const qorv_core::Json& response);

// Token usage and finish details. A response without usage, or with counts that do not
// add up, still gives its output: the usage is then absent and marked invalid in the
// output's metadata, and the reason is returned (for the caller's warning).
std::optional<std::string> process_analytics(const qorv_core::Json& response,
                                             qorv_inference::schema::LMOutput& output);

}  // namespace qorv_inference::lm_invoker::openai
