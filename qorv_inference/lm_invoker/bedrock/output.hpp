// Bedrock Converse output mapping: a response (or a stream's messageStop and metadata
// payloads) to the LMOutput the invoker returns.
//
//   namespace bedrock = qorv_inference::lm_invoker::bedrock;
//   bedrock::OutputSettings settings;  // settings.structured set while a response schema is
//   qorv_inference::schema::LMOutput out = bedrock::process_standard_output(response, settings);
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "qorv_core/json.hpp"
#include "qorv_inference/schema/lm_output.hpp"

namespace qorv_inference::lm_invoker::bedrock {

struct OutputSettings {
  // Set while the invoker has a response schema: a tool use is then the forced schema tool's
  // answer, and this turns its input into the structured output.
  std::function<::qorv_inference::schema::StructuredOutput(const qorv_core::Json& input)>
      structured{};
};

// A block's non-empty "text" as a text item.
void process_text(const qorv_core::Json& block, ::qorv_inference::schema::LMOutput& output);
// A block's "toolUse" as a tool call, or as the structured output with a schema.
void process_tool_call(const qorv_core::Json& block, ::qorv_inference::schema::LMOutput& output,
                       const OutputSettings& settings);
// "usage": the cache counts are added to the input count, as the service reports them apart.
// KeyError for a missing "usage", "inputTokens" or "outputTokens".
void process_token_usage(const qorv_core::Json& result, ::qorv_inference::schema::LMOutput& output);
// finish_details["stopReason"], as the service sent it; KeyError when it is missing.
void process_finish_details(const qorv_core::Json& result,
                            ::qorv_inference::schema::LMOutput& output);

// What keeps `response` from being a Converse answer: an object with "output" / "message" /
// "content" a list whose every "toolUse" has a "toolUseId" and "name" text and an "input",
// "usage" a mapping and "stopReason" a text. None for an answer.
std::optional<std::string> converse_answer_fault(const qorv_core::Json& response);

// The whole response: "output" / "message" / "content" blocks in order (text before a tool
// use of the same block; other kinds skipped), then usage and stop reason. KeyError naming
// the first missing key.
::qorv_inference::schema::LMOutput process_standard_output(const qorv_core::Json& response,
                                                           const OutputSettings& settings);

}  // namespace qorv_inference::lm_invoker::bedrock
