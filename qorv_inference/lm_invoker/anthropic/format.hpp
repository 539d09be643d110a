// Conversation contents and tool definitions -> Anthropic Messages API structures: one content
// block per content, one tool entry per tool, one skill entry per skill.
//
//   namespace anthropic = qorv_inference::lm_invoker::anthropic;
//   qorv_inference::schema::ToolCall call{.id = "toolu_1", .name = "weather", .args = {}};
//   qorv_core::Json block = anthropic::parse_tool_call(call);  // {"type": "tool_use", ...}
//   std::optional<qorv_core::Json> entry =
//       anthropic::format_native_tool(qorv_inference::schema::NativeTool::web_search());
//
// No block carries a "cache_control" mark: caching is asked for once per request.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "qorv_core/json.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_inference/schema/attachment.hpp"
#include "qorv_inference/schema/native_tool.hpp"
#include "qorv_inference/schema/thinking.hpp"
#include "qorv_inference/schema/tool_call.hpp"
#include "qorv_inference/schema/tool_result.hpp"

namespace qorv_inference::lm_invoker::anthropic {

// The skill types a skill native tool may name.
extern const std::set<std::string, std::less<>> VALID_SKILL_TYPES;

// "image" when the MIME type's first part is "image", else "document". ValueError naming the
// MIME type when it does not split at "/" into exactly two parts.
std::string media_kind(std::string_view mime_type);

// An inline attachment as a base64 source; an uploaded one as a file source (its bytes are
// never read).
qorv_core::Json parse_attachment(const qorv_inference::schema::attachment::Attachment& attachment);
// A URL source; nothing is fetched.
qorv_core::Json parse_url_attachment(
    const qorv_inference::schema::attachment::Attachment& attachment);
// {"type": "tool_use", "id", "name", "input": the arguments mapping}.
qorv_core::Json parse_tool_call(const qorv_inference::schema::ToolCall& tool_call);
// {"type": "tool_result", "tool_use_id", "content": the output text}.
qorv_core::Json parse_tool_result(const qorv_inference::schema::ToolResult& tool_result);
// A "thinking" block with its signature, or a "redacted_thinking" block; none for a thinking
// of another kind (another provider's reasoning has no signature the API would accept).
std::optional<qorv_core::Json> parse_thinking(const qorv_inference::schema::Thinking& thinking);
qorv_core::Json parse_text(const std::string& text);

// {"name", "description", "input_schema"}.
qorv_core::Json format_tool(const qorv_core::Tool& tool);
// The code-execution, web-search or skill entry; none for another type. ValueError for a
// skill whose type is not a valid skill type (tested first) or whose id is blank.
std::optional<qorv_core::Json> format_native_tool(const qorv_inference::schema::NativeTool& tool);

}  // namespace qorv_inference::lm_invoker::anthropic
