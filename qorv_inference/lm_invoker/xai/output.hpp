// The xAI responses as the invoker reads them, and their mapping into an LMOutput.
//
// The SDK view of a chat response (`response_view`) gathers what the output processors read
// from the definitions' JSON form: "content" and "reasoning_content" (of the model's own
// outputs, in order), "tool_calls" (each with "id", "type" as its number, "function" with
// "name" and "arguments"), "tool_outputs" (the outputs of server-side tools, each with its
// "message"), "citations", "usage" and "finish_reason".
//
//   qorv_core::Json view = qorv_inference::lm_invoker::xai::response_view(raw);
//   qorv_inference::schema::LMOutput out =
//       qorv_inference::lm_invoker::xai::process_standard_output(view, settings);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_inference/schema/lm_output.hpp"

namespace qorv_inference::lm_invoker::xai {

// A chat answer (SdkClient::chat_members, sdk.hpp) as the members of its view, for a caller
// that maps them straight into an output without the view's JSON between.
struct SdkChatMembers {
  std::string content{};
  std::string reasoning_content{};
  // The view's "tool_calls" and "tool_outputs" in their JSON form; null while there are none.
  qorv_core::Json tool_calls = qorv_core::null_json();
  qorv_core::Json tool_outputs = qorv_core::null_json();
  std::vector<std::string> citations{};
  // The counts of the usage that the output reads; none when the answer has no usage.
  struct Usage {
    std::int64_t prompt_tokens = 0;
    std::int64_t completion_tokens = 0;
    std::int64_t reasoning_tokens = 0;
    std::int64_t cached_prompt_text_tokens = 0;
  };
  std::optional<Usage> usage{};
  std::optional<std::string> finish_reason{};
  // As in SdkChatAnswer: the answer's JSON form when it has no outputs.
  std::optional<qorv_core::Json> whole{};
};

// The tool-call type number of code-execution calls.
inline constexpr int CODE_EXECUTION_TOOL_CALL_TYPE = 4;

// What the processors read of the invoker.
struct OutputSettings {
  bool thinking_enabled = false;
  bool has_tools = false;
  std::set<std::string, std::less<>> tool_names{};
  bool code_interpreter = false;
  bool image_generation = false;
  // The structured value of a content text; empty when no response schema is set.
  std::function<qorv_inference::schema::StructuredOutput(std::string_view)> structured{};
};

// The view of a GetChatCompletionResponse (or of an accumulated stream of chunks).
qorv_core::Json response_view(const qorv_core::Json& response);
// The same of a response the caller is done with: its texts and usage move into the view.
qorv_core::Json response_view(qorv_core::Json&& response);
// The view of an ImageResponse: "base64" of the first image, and "usage".
qorv_core::Json image_view(const qorv_core::Json& response);
// A ToolCallType name as its number; 0 for an unknown one.
int tool_call_type_number(const qorv_core::Json& type);

qorv_inference::schema::LMOutput process_standard_output(const qorv_core::Json& view,
                                                         const OutputSettings& settings);
// The same of a view the caller is done with: its content moves into the output.
qorv_inference::schema::LMOutput process_standard_output(qorv_core::Json&& view,
                                                         const OutputSettings& settings);
// The members of a chat response's view; the view is taken apart.
SdkChatMembers chat_members_of_view(qorv_core::Json&& view);
// What process_standard_output gives of the view whose members they are.
qorv_inference::schema::LMOutput process_standard_output(SdkChatMembers&& members,
                                                         const OutputSettings& settings);
void process_thinkings(const qorv_core::Json& view, qorv_inference::schema::LMOutput& output,
                       const OutputSettings& settings);
void process_text(const qorv_core::Json& view, qorv_inference::schema::LMOutput& output,
                  const OutputSettings& settings);
void process_tool_calls(const qorv_core::Json& view, qorv_inference::schema::LMOutput& output,
                        const OutputSettings& settings);
void process_code_exec_results(const qorv_core::Json& view,
                               qorv_inference::schema::LMOutput& output,
                               const OutputSettings& settings);
void process_attachments(const qorv_core::Json& view, qorv_inference::schema::LMOutput& output,
                         const OutputSettings& settings);
void process_analytics(const qorv_core::Json& view, qorv_inference::schema::LMOutput& output);
void process_citations(const qorv_core::Json& view, qorv_inference::schema::LMOutput& output);

}  // namespace qorv_inference::lm_invoker::xai
