// Bedrock Converse message formatting: content items to Converse content blocks, and the
// names and formats the service accepts for attachments.
//
//   namespace bedrock = qorv_inference::lm_invoker::bedrock;
//   qorv_core::Json block = bedrock::parse_tool_result(result);  // {"toolResult": {...}}
//   std::string name = bedrock::sanitize_filename("Q3 (final).pdf");  // "Q3 -final-pdf"
#pragma once

#include <string>
#include <string_view>

#include "qorv_core/json.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/tool_call.hpp"
#include "qorv_inference/schema/tool_result.hpp"

namespace qorv_inference::lm_invoker::bedrock {

// A document's name as the service takes it: every character that is not an ASCII letter,
// digit, white space or "-" becomes "-", runs of "-" become one, runs of white space one
// blank.
std::string sanitize_filename(std::string_view filename);

// The service's format member for an attachment of `kind` ("image", "video" or "document"):
// the extension lower-cased ("jpg" read as "jpeg", "3gp" as "three_gp"), else the MIME
// subtype read the same way (a few document types by their MIME name). ValueError naming the
// value when the service has no such member.
std::string attachment_format(std::string_view kind, std::string_view extension,
                              std::string_view mime_type);

// {"image" | "video" | "document": {"format", "source": {"bytes": base64}, "name" (documents)}}.
qorv_core::Json parse_attachment(
    const ::qorv_inference::schema::attachment::Attachment& attachment);
qorv_core::Json parse_tool_call(const ::qorv_inference::schema::ToolCall& call);
qorv_core::Json parse_tool_result(const ::qorv_inference::schema::ToolResult& result);
qorv_core::Json parse_text(const std::string& text);

}  // namespace qorv_inference::lm_invoker::bedrock
