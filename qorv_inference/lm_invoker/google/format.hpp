// Messages to Google Gen AI contents and parts (the wire's camelCase form), and the
// invoker's built-in request configuration (tools, response schema, thinking) in the
// snake_case form the wire client maps onto the request.
//
//   namespace lm_invoker = qorv_inference::lm_invoker;
//   namespace google = lm_invoker::google;
//   qorv_core::Json part = google::parse_tool_call(call);  // {"functionCall": ..., "thoughtSignature"}
//   qorv_core::Json config = google::build_builtin_config(input);
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/config.hpp"
#include "qorv_inference/schema/content_alias.hpp"
#include "qorv_inference/schema/native_tool.hpp"
#include "qorv_inference/schema/thinking.hpp"
#include "qorv_inference/schema/tool_call.hpp"
#include "qorv_inference/schema/tool_result.hpp"

namespace qorv_inference::lm_invoker::google {

inline constexpr std::string_view YOUTUBE_DEFAULT_MIME_TYPE = "video/mp4";

// A whole address of the video site: optional http(s) scheme, optional "www." or "m.",
// "youtube.com" or "youtu.be", optionally "/" and anything; letters in any case.
bool is_youtube_url(std::string_view url);

qorv_core::Json parse_text(const std::string& text);
// A video-site address -> file data "video/mp4" (`*mime_replaced` true when the attachment
// said another type); an uploaded file -> file data; any other -> inline bytes.
qorv_core::Json parse_attachment(const ::qorv_inference::schema::attachment::Attachment& attachment,
                                 bool* mime_replaced = nullptr);
qorv_core::Json parse_url_attachment(
    const ::qorv_inference::schema::attachment::Attachment& attachment);
qorv_core::Json parse_tool_call(const ::qorv_inference::schema::ToolCall& call);
qorv_core::Json parse_tool_result(const ::qorv_inference::schema::ToolResult& result);
qorv_core::Json parse_thinking(const ::qorv_inference::schema::Thinking& thinking);

struct BuiltinConfigInput {
  const std::vector<qorv_core::Tool>& tools;
  const std::vector<::qorv_inference::schema::NativeTool>& native_tools;
  const std::optional<::qorv_inference::schema::ResponseSchema>& response_schema;
  const ::qorv_inference::schema::ThinkingConfig& thinking;
};

qorv_core::Json format_tool(const qorv_core::Tool& tool);
// Zero or one entry: code_execution, file_search or google_search.
qorv_core::Json format_native_tool(const ::qorv_inference::schema::NativeTool& tool);
// "response_schema" (a record type's generated schema, a mapping as given) and
// "response_mime_type".
qorv_core::Json format_response_schema(const ::qorv_inference::schema::ResponseSchema& schema);
qorv_core::Json build_builtin_config(const BuiltinConfigInput& input);

}  // namespace qorv_inference::lm_invoker::google
