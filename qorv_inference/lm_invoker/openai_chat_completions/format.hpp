// Message formatting of the Chat Completions family: a conversation of Message records to the
// "messages" array of a request. Pure functions, no I/O.
//
//   namespace openai_chat_completions = qorv_inference::lm_invoker::openai_chat_completions;
//   qorv_core::Json messages = openai_chat_completions::_format_messages(conversation);
//   body["messages"] = messages;
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_inference/schema/content_alias.hpp"
#include "qorv_inference/schema/message.hpp"

namespace qorv_inference::lm_invoker::openai_chat_completions {

// Formats one content; the invoker passes its own dispatcher so subclasses may change a hook.
using ContentParser = std::function<qorv_core::Json(const qorv_inference::schema::MessageContent&)>;

// Image, video, audio or file part of an inline attachment. ValueError when the MIME type is
// not "kind/subtype" or the attachment has no bytes.
qorv_core::Json _parse_attachment(const qorv_inference::schema::attachment::Attachment& content);
// Video or image part of a URL attachment; the URL is sent, nothing is fetched.
qorv_core::Json _parse_url_attachment(
    const qorv_inference::schema::attachment::Attachment& content);
// Tool-call entry; the arguments as JSON text in the writer's default form.
qorv_core::Json _parse_tool_call(const qorv_inference::schema::ToolCall& content);
// Tool message answering one call.
qorv_core::Json _parse_tool_result(const qorv_inference::schema::ToolResult& content);
// Reasoning part; only the thinking text is sent.
qorv_core::Json _parse_thinking(const qorv_inference::schema::Thinking& content);
qorv_core::Json _parse_text(const std::string& content);
// Dispatches by kind: URL attachments, other attachments, tool calls, tool results, thinking,
// texts.
qorv_core::Json _parse_content(const qorv_inference::schema::MessageContent& content);

// Replaces the list under `attr_name` by the `target_attr` of its first element (the empty
// text when the list is empty or the element lacks it).
void _flatter_list_attr_to_str(qorv_core::Json& message, std::string_view attr_name,
                               std::string_view target_attr);

// One message to its chat messages. A message without tool results gives one; a user
// message with tool results gives one "tool" message per result, in order, followed by one
// user message with its other contents when it has any, so no content is lost.
std::vector<qorv_core::Json> _format_message(const qorv_inference::schema::Message& message,
                                             const ContentParser& parse = _parse_content);

// The "messages" array of the request.
qorv_core::Json _format_messages(const std::vector<qorv_inference::schema::Message>& messages,
                                 const ContentParser& parse = _parse_content);

// {"type": "function", "function": {"name", "description", "parameters"}}.
qorv_core::Json format_tool(const qorv_core::Tool& tool);
// The "response_format" request field of strict structured output; the schema is made strict
// as the Responses API's is (a nullable property keeps its null alternative).
qorv_core::Json format_response_schema(qorv_inference::schema::ResponseSchema& response_schema);

}  // namespace qorv_inference::lm_invoker::openai_chat_completions
