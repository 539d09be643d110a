// Conversation -> Responses API "input" items.
//
//   qorv_core::Json input = openai::format_messages(messages);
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
#include "qorv_inference/schema/attachment.hpp"
#include "qorv_inference/schema/enums.hpp"
#include "qorv_inference/schema/message.hpp"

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

}  // namespace qorv_inference::lm_invoker::openai
