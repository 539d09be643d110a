/*
 * Translates conversation contents and tool definitions into the JSON blocks and entries of the
 * Anthropic Messages API. The functions keep no state and build a new value per call, so they can
 * be called in whatever order suits the caller. Attachments go through media_kind, which picks the
 * block type and rejects malformed MIME types; native tools are split by type, with skills
 * validated in format_skill. A result without a value means that the content or tool has no
 * counterpart here and is to be left out.
 */
#include "qorv_inference/lm_invoker/anthropic/format.hpp"

#include <algorithm>
#include <cctype>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_access.hpp"
#include "qorv_core/value_repr.hpp"
#include "qorv_inference/lm_invoker/schema/anthropic.hpp"
#include "qorv_inference/schema/enums.hpp"

namespace qorv_inference::lm_invoker::anthropic {

const std::set<std::string, std::less<>> VALID_SKILL_TYPES = {"anthropic", "custom"};

using qorv_core::Json;
namespace wire = lm_invoker::schema::anthropic;
using wire::InputType;
using wire::Key;
using wire::OutputType;

namespace {

// media_kind throws here for a malformed MIME type, so uploaded and URL attachments are checked
// too although their bytes are not read.
Json block_of(std::string_view mime_type, Json source) {
  Json block = Json::object();
  block[Key::TYPE] = media_kind(mime_type);
  block[Key::SOURCE] = std::move(source);
  return block;
}

// The caller's keyword settings after the two fixed keys, which they may replace.
Json fixed_then_kwargs(std::string_view type, std::string_view name, const Json& kwargs) {
  Json entry = Json::object();
  entry[Key::TYPE] = type;
  entry[Key::NAME] = name;
  if (kwargs.is_object()) {
    for (auto it = kwargs.begin(); it != kwargs.end(); ++it) entry[it.key()] = it.value();
  }
  return entry;
}

// A value that is not a text, null included, counts as blank, and so does an empty text, for which
// all_of is true. The unsigned char parameter matters: isspace is undefined for negative char
// values.
bool is_blank(const Json& value) {
  if (!value.is_string()) return true;
  const auto& text = value.get_ref<const std::string&>();
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isspace(c) != 0; });
}

std::string valid_skill_types_text() {
  std::string out = "[";
  bool first = true;
  for (const auto& type : VALID_SKILL_TYPES) {  // a sorted set
    if (!first) out += ", ";
    out += "'" + type + "'";
    first = false;
  }
  return out + "]";
}

// A type of 'custom' with an id and no usable version gives an entry whose version is "latest"; a
// truthy version is passed on in whatever JSON type it came.
Json format_skill(const Json& kwargs) {
  const Json& type = qorv_core::json_member(kwargs, Key::TYPE);
  if (!type.is_string() || !VALID_SKILL_TYPES.contains(type.get_ref<const std::string&>())) {
    throw qorv_core::ValueError(
        "Invalid skill type " + qorv_core::get_value_repr(type) +
        ". Must be one of: " + valid_skill_types_text() +
        ". Use 'anthropic' for Anthropic-published skills or 'custom' for your own deployed "
        "skills.");
  }
  const Json& skill_id = qorv_core::json_member(kwargs, Key::SKILL_ID);
  if (is_blank(skill_id)) {
    throw qorv_core::ValueError("Skill id must be a non-empty value for skill tools.");
  }
  const Json& version = qorv_core::json_member(kwargs, Key::VERSION);
  Json entry = Json::object();
  entry[Key::TYPE] = type;
  entry[Key::SKILL_ID] = skill_id;  // sent as given, surrounding white space included
  entry[Key::VERSION] = qorv_core::json_truthy(version) ? version : Json("latest");
  return entry;
}

}  // namespace

// The second search starts behind the first slash, so "image/png" gives "image", "application/pdf"
// gives "document", and both "pdf" and "a/b/c" are refused.
std::string media_kind(std::string_view mime_type) {
  const auto slash = mime_type.find('/');
  if (slash == std::string_view::npos || mime_type.find('/', slash + 1) != std::string_view::npos) {
    throw qorv_core::ValueError("Invalid MIME type " +
                                qorv_core::get_value_repr(Json(std::string(mime_type))) +
                                ": expected exactly one '/'.");
  }
  if (mime_type.substr(0, slash) == "image") return "image";
  return std::string(qorv_core::enum_text(qorv_inference::schema::AttachmentType::DOCUMENT));
}

Json parse_attachment(const qorv_inference::schema::attachment::Attachment& attachment) {
  if (attachment.kind() == qorv_inference::schema::attachment::AttachmentKind::UPLOADED) {
    // Casting a reference throws std::bad_cast on a mismatch, so an attachment whose kind() is
    // UPLOADED must be an UploadedAttachment.
    const auto& uploaded =
        dynamic_cast<const qorv_inference::schema::attachment::UploadedAttachment&>(attachment);
    Json source = Json::object();
    source[Key::TYPE] = InputType::FILE;
    source[Key::FILE_ID] = uploaded.id;
    return block_of(attachment.mime_type, std::move(source));
  }
  const std::string kind = media_kind(attachment.mime_type);  // before any encoding
  Json source = Json::object();
  source[Key::TYPE] = InputType::BASE64;
  source[Key::MEDIA_TYPE] = attachment.mime_type;
  source[Key::DATA] = qorv_inference::schema::attachment::detail::b64encode(attachment.data);
  Json block = Json::object();
  block[Key::TYPE] = kind;
  block[Key::SOURCE] = std::move(source);
  return block;
}

// The attachment's kind and data are not looked at, so the caller chooses between this and
// parse_attachment.
Json parse_url_attachment(const qorv_inference::schema::attachment::Attachment& attachment) {
  Json source = Json::object();
  source[Key::TYPE] = InputType::URL;
  source[Key::URL] = attachment.url.value_or("");
  return block_of(attachment.mime_type, std::move(source));
}

Json parse_tool_call(const qorv_inference::schema::ToolCall& tool_call) {
  Json block = Json::object();
  block[Key::TYPE] = InputType::TOOL_USE;
  block[Key::ID] = tool_call.id;
  block[Key::NAME] = tool_call.name;
  // Null arguments become an empty mapping; other values go through as they are.
  block[Key::INPUT] = tool_call.args.is_null() ? Json::object() : tool_call.args;
  return block;
}

Json parse_tool_result(const qorv_inference::schema::ToolResult& tool_result) {
  Json block = Json::object();
  block[Key::TYPE] = InputType::TOOL_RESULT;
  // Must equal the id that parse_tool_call put on the matching tool_use block, since the API pairs
  // the two by it.
  block[Key::TOOL_USE_ID] = tool_result.id;
  block[Key::CONTENT] = tool_result.output;
  return block;
}

// Reverses process_thinking of the output side, which keeps a thinking's signature and a redacted
// block's payload in the same `data` field; the type decides which key it goes back to.
std::optional<Json> parse_thinking(const qorv_inference::schema::Thinking& thinking) {
  Json block = Json::object();
  if (thinking.type == OutputType::THINKING) {
    block[Key::TYPE] = InputType::THINKING;
    block[Key::THINKING] = thinking.thinking;
    block[Key::SIGNATURE] = thinking.data;
    return block;
  }
  if (thinking.type == OutputType::REDACTED_THINKING) {
    block[Key::TYPE] = InputType::REDACTED_THINKING;
    block[Key::DATA] = thinking.data;
    return block;
  }
  return std::nullopt;
}

Json parse_text(const std::string& text) {
  Json block = Json::object();
  block[Key::TYPE] = InputType::TEXT;
  block[Key::TEXT] = text;
  return block;
}

Json format_tool(const qorv_core::Tool& tool) {
  Json entry = Json::object();
  entry[Key::NAME] = tool.name();
  entry[Key::DESCRIPTION] = tool.description();
  entry[Key::INPUT_SCHEMA] = tool.input_schema();
  return entry;
}

std::optional<Json> format_native_tool(const qorv_inference::schema::NativeTool& tool) {
  switch (tool.type) {
    case qorv_inference::schema::NativeToolType::CODE_INTERPRETER:
      return fixed_then_kwargs(InputType::CODE_EXECUTION_TOOL_TYPE, InputType::CODE_EXECUTION,
                               tool.kwargs);
    case qorv_inference::schema::NativeToolType::SKILL:
      return format_skill(tool.kwargs);
    case qorv_inference::schema::NativeToolType::WEB_SEARCH: {
      // A copy, so the default below does not show up in the caller's tool; settings that are not
      // a mapping count as empty.
      Json settings = tool.kwargs.is_object() ? tool.kwargs : Json::object();
      // Tests for the key, not its value: an explicit null or a different list from the caller
      // stays.
      if (!settings.contains(Key::ALLOWED_CALLERS)) {
        settings[Key::ALLOWED_CALLERS] = Json::array({"direct"});
      }
      return fixed_then_kwargs(InputType::WEB_SEARCH_TOOL_TYPE, InputType::WEB_SEARCH, settings);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace qorv_inference::lm_invoker::anthropic
