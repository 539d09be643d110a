// Conversation -> Responses API "input" items.
//
//   qorv_core::Json input = qorv_inference::lm_invoker::openai::format_messages(messages);
//   body["input"] = std::move(input);
//
// Responses input messages hold only message parts (texts, images, files), so tool calls,
// tool results and reasoning always stand as top-level items, in content order, around the
// message entries of the same message; summary parts of one reasoning item (several
// Thinking values with one id) are sent back as that one item.
#pragma once

#include <string>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_inference/schema/attachment.hpp"
#include "qorv_inference/schema/content_alias.hpp"
#include "qorv_inference/schema/enums.hpp"
#include "qorv_inference/schema/message.hpp"
#include "qorv_inference/schema/native_tool.hpp"

namespace qorv_inference::lm_invoker::openai {

// The input list for `messages` (the system instruction already taken out).
qorv_core::Json format_messages(const std::vector<qorv_inference::schema::Message>& messages);

// One content as a part or item of its own.
qorv_core::Json parse_content(const qorv_inference::schema::MessageContent& content,
                              qorv_inference::schema::MessageRole role);
// An inline or uploaded attachment.
qorv_core::Json parse_attachment(const qorv_inference::schema::attachment::Attachment& attachment);
qorv_core::Json parse_url_attachment(
    const qorv_inference::schema::attachment::Attachment& attachment);
qorv_core::Json parse_tool_call(const qorv_inference::schema::ToolCall& tool_call);
qorv_core::Json parse_tool_result(const qorv_inference::schema::ToolResult& tool_result);
qorv_core::Json parse_thinking(const qorv_inference::schema::Thinking& thinking);
qorv_core::Json parse_text(const std::string& text, qorv_inference::schema::MessageRole role =
                                                        qorv_inference::schema::MessageRole::USER);

// The function entry of a tool: its parameters unchanged, strictness left to the API.
qorv_core::Json format_tool(const qorv_core::Tool& tool);

// The entry of a native tool (code interpreter, file search, image generation, web search,
// MCP server or connector); ValueError for another type.
qorv_core::Json format_native_tool(const qorv_inference::schema::NativeTool& tool);

// Strict structured output wants every property required and no other property. A nullable
// property keeps its null alternative, so the model can still answer null; a property of one
// alternative becomes that alternative; defaults go. Only the schema's own properties.
qorv_core::Json& strict_schema_fields(qorv_core::Json& schema);
// The schema of `response_schema` made strict (each definition, then the root). A mapping is
// processed in place; a record type's schema is copied into `owned` first.
qorv_core::Json& strict_response_schema(qorv_inference::schema::ResponseSchema& response_schema,
                                        qorv_core::Json& owned);
// The "text" request field: {"format": {"type": "json_schema", "name", "strict", "schema"}}.
qorv_core::Json format_response_schema(qorv_inference::schema::ResponseSchema& response_schema);

}  // namespace qorv_inference::lm_invoker::openai
