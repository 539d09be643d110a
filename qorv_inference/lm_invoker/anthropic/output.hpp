// A finished Anthropic message -> LMOutput: one processor per kind of content block, token
// usage and the stop reason. Plain functions over the message JSON; the stream assembler
// (stream.hpp) runs the same processors on each finished block.
//
//   anthropic::OutputSettings settings;
//   // With a response schema (the invoker validates the input against it):
//   settings.structured = [](const qorv_core::Json& input) { return
//   qorv_inference::schema::StructuredOutput(input); }; qorv_core::Json message = co_await
//   client.messages_create(std::move(body)); qorv_inference::schema::LMOutput output =
//   anthropic::process_standard_output(message, settings);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_core/event.hpp"
#include "qorv_core/json.hpp"
#include "qorv_inference/schema/lm_output.hpp"

namespace qorv_inference::lm_invoker::anthropic {

// What the block processors read of the invoker.
struct OutputSettings {
  // Set when the invoker has a response schema: every tool-use block is then the forced
  // response tool's answer, and this turns its input into the structured output.
  std::function<qorv_inference::schema::StructuredOutput(const qorv_core::Json& input)>
      structured{};
};

// The field `key` of a mapping; null for a missing key and for a value that is no mapping.
const qorv_core::Json& get_value(const qorv_core::Json& object, std::string_view key);

// Each processor looks at the block's type itself and does nothing for other types, so a
// caller may hand every block to every processor.
void process_text(const qorv_core::Json& block, qorv_inference::schema::LMOutput& output);
void process_tool_call(const qorv_core::Json& block, qorv_inference::schema::LMOutput& output,
                       const OutputSettings& settings);
void process_thinking(const qorv_core::Json& block, qorv_inference::schema::LMOutput& output);
void process_code_exec(const qorv_core::Json& block, qorv_inference::schema::LMOutput& output);
void process_code_exec_result(const qorv_core::Json& block,
                              qorv_inference::schema::LMOutput& output);

// The five processors above and the citation step, in this order, on one finished block.
void process_block(const qorv_core::Json& block, qorv_inference::schema::LMOutput& output,
                   const OutputSettings& settings);

// The end event a finished block gets when it streams: a response end for a text block with
// text, a thinking end for a thinking block, a code end for a server tool use; none else.
std::optional<qorv_core::Event> block_end_event(const qorv_core::Json& block,
                                                const std::string& block_id);

// Token usage (cache reads and writes counted into the input) and finish_details
// "stop_reason". The usage record's own ValueError propagates (thinking over output).
void process_analytics(const qorv_core::Json& message, qorv_inference::schema::LMOutput& output);

// Every block of `content` in order, then the usage, then the regrouping of texts and
// citations (citations.hpp).
qorv_inference::schema::LMOutput process_standard_output(const qorv_core::Json& message,
                                                         const OutputSettings& settings);

// The text forms the provider's own client gives: a tool input as a Python mapping
// ({'command': 'ls'}), a code execution result as its record
// (BetaBashCodeExecutionResultBlock(content=[], return_code=0, ...)).
std::string render_input(const qorv_core::Json& input);
std::string render_result_content(const qorv_core::Json& content);

}  // namespace qorv_inference::lm_invoker::anthropic
