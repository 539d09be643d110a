/*
 * Turns a conversation, a tool or a response schema into the Json that a Chat Completions request
 * carries. _format_messages hands each message to _format_message, which runs the given parser on
 * every content and sorts the results by the content's own type into parts, tool calls, reasoning
 * and separate tool messages. The parsers make those pieces, and _parse_content picks among them
 * when the caller passes no parser. The flattening of assistant messages looks up members that the
 * text and thinking parsers write, so both sides must use the same keys. No state is kept between
 * calls.
 */
#include "qorv_inference/lm_invoker/openai_chat_completions/format.hpp"

#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/lm_invoker/openai/format.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions/output.hpp"
#include "qorv_inference/lm_invoker/schema/openai_chat_completions.hpp"
#include "qorv_inference/schema/attachment.hpp"

namespace qorv_inference::lm_invoker::openai_chat_completions {

using qorv_core::Json;
using qorv_inference::schema::MessageRole;
using Key = lm_invoker::schema::openai_chat_completions::Key;
using InputType = lm_invoker::schema::openai_chat_completions::InputType;

namespace {

// The media kind of a MIME type, which must be exactly "kind/subtype".
std::string media_kind(const std::string& mime_type) {
  // Both a missing slash and a second one are refused: "image" and "a/b/c" throw, while
  // "image/png" gives "image". What stands after the slash is not checked.
  const auto slash = mime_type.find('/');
  if (slash == std::string::npos || mime_type.find('/', slash + 1) != std::string::npos) {
    throw qorv_core::ValueError("Invalid MIME type " + qorv_core::py_repr(mime_type) +
                                ": expected exactly one '/'.");
  }
  return mime_type.substr(0, slash);
}

// An object with room for `members`: an ordered object that grows copies its values.
Json object_with(std::size_t members) {
  Json out = Json::object();
  // Json itself offers no reserve, so the call goes to the object type beneath it. `members`
  // should cover everything the caller adds; a smaller number still works but brings the regrowth
  // back.
  out.get_ref<Json::object_t&>().reserve(members);
  return out;
}

Json part(std::string_view type, std::string_view inner_key, Json inner) {
  Json out = object_with(2);
  out[Key::TYPE] = type;
  out[inner_key] = std::move(inner);
  return out;
}

Json url_object(std::string url) {
  Json out = Json::object();
  out[Key::URL] = std::move(url);
  return out;
}

// An empty list, or an empty text after flattening.
bool is_empty(const Json& value) {
  // Json's own empty() is false for every string, even "", so a text has to be tested on the
  // string it holds.
  return value.is_string() ? value.get_ref<const std::string&>().empty() : value.empty();
}

bool is_url_attachment(const qorv_inference::schema::attachment::Attachment& a) {
  return a.kind() == qorv_inference::schema::attachment::AttachmentKind::URL;
}

}  // namespace

Json _parse_attachment(const qorv_inference::schema::attachment::Attachment& content) {
  const std::string kind = media_kind(content.mime_type);
  // Computed before the kind is looked at: every attachment needs its bytes here.
  std::string data_url = content.to_data_url();
  // Kinds are compared exactly, so whatever is not "image", "video" or "audio", such as
  // "application" from "application/pdf", falls through to the file part.
  if (kind == "image") return part(InputType::IMAGE_URL, Key::IMAGE_URL, url_object(data_url));
  if (kind == "video") return part(InputType::VIDEO_URL, Key::VIDEO_URL, url_object(data_url));
  if (kind == "audio") {
    // Audio does not use the data URL: the encoded bytes and the format go in two members, the
    // format being the attachment's extension.
    Json audio = Json::object();
    audio[Key::DATA] = content.to_base64();
    audio[Key::FORMAT] = content.extension;
    return part(InputType::INPUT_AUDIO, Key::INPUT_AUDIO, std::move(audio));
  }
  Json file = Json::object();
  file[Key::FILE_DATA] = std::move(data_url);
  file[Key::FILENAME] = content.filename;
  return part(InputType::FILE, Key::FILE, std::move(file));
}

Json _parse_url_attachment(const qorv_inference::schema::attachment::Attachment& content) {
  // The MIME type is checked here as well, so a malformed one throws even though no bytes are
  // read. Every kind other than "video" becomes an image part.
  const std::string kind = media_kind(content.mime_type);
  std::string url = content.url.value_or("");
  if (kind == "video") return part(InputType::VIDEO_URL, Key::VIDEO_URL, url_object(url));
  return part(InputType::IMAGE_URL, Key::IMAGE_URL, url_object(url));
}

Json _parse_tool_call(const qorv_inference::schema::ToolCall& content) {
  Json function = Json::object();
  function[Key::NAME] = content.name;
  // The arguments travel as one string holding JSON, not as a nested object.
  // OutputMapper::_process_tool_call does the reverse when it reads a response.
  function[Key::ARGUMENTS] = qorv_core::json_dumps(content.args);
  Json out = Json::object();
  out[Key::ID] = content.id;
  out[Key::TYPE] = InputType::FUNCTION;
  out[Key::FUNCTION] = std::move(function);
  return out;
}

Json _parse_tool_result(const qorv_inference::schema::ToolResult& content) {
  Json out = Json::object();
  out[Key::ROLE] = InputType::TOOL;
  // The id must equal that of the ToolCall being answered, as it is what ties the result to its
  // call. Unlike the other parsers' results this is a whole message with its own role, so
  // _format_message keeps it out of the content list.
  out[Key::TOOL_CALL_ID] = content.id;
  out[Key::CONTENT] = content.output;
  return out;
}

Json _parse_thinking(const qorv_inference::schema::Thinking& content) {
  Json out = Json::object();
  out[Key::TYPE] = InputType::REASONING;
  // _format_message flattens assistant reasoning by this same key; if the two differed, the text
  // would come out empty and be dropped from the message.
  out[Key::REASONING] = content.thinking;
  return out;
}

Json _parse_text(const std::string& content) {
  Json out = object_with(2);
  out[Key::TYPE] = InputType::TEXT;
  out[Key::TEXT] = content;
  return out;
}

Json _parse_content(const qorv_inference::schema::MessageContent& content) {
  if (const auto* a = std::get_if<qorv_inference::schema::AttachmentPtr>(&content)) {
    // The variant can hold a null pointer, which must be caught before the dereference on the next
    // line.
    if (!*a) throw qorv_core::ValueError("Attachment content is empty.");
    return is_url_attachment(**a) ? _parse_url_attachment(**a) : _parse_attachment(**a);
  }
  if (const auto* c = std::get_if<qorv_inference::schema::ToolCall>(&content))
    return _parse_tool_call(*c);
  if (const auto* r = std::get_if<qorv_inference::schema::ToolResult>(&content))
    return _parse_tool_result(*r);
  if (const auto* t = std::get_if<qorv_inference::schema::Thinking>(&content))
    return _parse_thinking(*t);
  // Text is the last alternative tried, so a new kind of content added to the variant without a
  // branch above would throw std::bad_variant_access here.
  return _parse_text(std::get<std::string>(content));
}

void _flatter_list_attr_to_str(Json& message, std::string_view attr_name,
                               std::string_view target_attr) {
  // `list` refers into `message`, so the assignment at the end replaces the member in place. A
  // missing member is created by this lookup as null and ends up as the empty text.
  Json& list = message[attr_name];
  Json value = "";
  if (list.is_array() && !list.empty() && list.front().is_object()) {
    // Only the first element is read: a list of two text parts "a" and "b" becomes "a".
    const auto it = list.front().find(target_attr);
    if (it != list.front().end()) value = *it;
  }
  list = std::move(value);
}

std::vector<Json> _format_message(const qorv_inference::schema::Message& message,
                                  const ContentParser& parse) {
  // Lists gathered first and placed in their fixed order after; the optional ones stay null
  // (no allocation) unless something goes into them, instead of being built and erased.
  Json content = Json::array();
  Json tool_calls;
  Json reasoning;
  std::vector<Json> tool_messages;
  for (const auto& item : message.contents) {
    Json formatted = parse(item);
    // The bucket depends on the type of the content, not on the Json the parser returned, so a
    // custom parser may change the shape of an entry but not where it goes.
    if (std::holds_alternative<qorv_inference::schema::ToolResult>(item)) {
      tool_messages.push_back(std::move(formatted));
    } else if (std::holds_alternative<qorv_inference::schema::ToolCall>(item)) {
      tool_calls.push_back(std::move(formatted));
    } else if (std::holds_alternative<qorv_inference::schema::Thinking>(item)) {
      reasoning.push_back(std::move(formatted));
    } else {
      content.push_back(std::move(formatted));
    }
  }
  // Room for the four members that can follow: role, content, tool calls and reasoning.
  Json out = object_with(4);
  out[Key::ROLE] = qorv_inference::schema::to_string(message.role);
  out[Key::CONTENT] = std::move(content);
  if (!tool_calls.is_null()) out[Key::TOOL_CALLS] = std::move(tool_calls);
  if (!reasoning.is_null()) out[Key::REASONING_CONTENT] = std::move(reasoning);
  // Assistant messages carry plain text where the other roles keep their list of parts. An
  // assistant message with only tool calls therefore gets "" as its content.
  if (message.role == MessageRole::ASSISTANT) {
    _flatter_list_attr_to_str(out, Key::CONTENT, Key::TEXT);
    if (out.contains(Key::REASONING_CONTENT)) {
      _flatter_list_attr_to_str(out, Key::REASONING_CONTENT, Key::REASONING);
      // Reasoning that flattened to nothing is removed altogether, while empty content stays in
      // the message.
      if (is_empty(out[Key::REASONING_CONTENT])) out.erase(Key::REASONING_CONTENT);
    }
  }
  if (tool_messages.empty()) {
    // Not a braced list: its element would be copied.
    std::vector<Json> one;
    one.push_back(std::move(out));
    return one;
  }
  // Tool messages must follow the assistant's calls directly; the message's other contents
  // go after them as one message of its own role.
  if (!out[Key::CONTENT].empty()) tool_messages.push_back(std::move(out));
  return tool_messages;
}

Json _format_messages(const std::vector<qorv_inference::schema::Message>& messages,
                      const ContentParser& parse) {
  Json out = Json::array();
  for (const auto& message : messages) {
    // One message may give several entries, so the array can be longer than `messages`; a user
    // message with two results and a text adds three. Order is kept, and an empty conversation
    // gives an empty array.
    for (auto& formatted : _format_message(message, parse)) out.push_back(std::move(formatted));
  }
  return out;
}

Json format_tool(const qorv_core::Tool& tool) {
  Json function = Json::object();
  function[Key::NAME] = tool.name();
  function[Key::DESCRIPTION] = tool.description();
  function[Key::PARAMETERS] = tool.input_schema();
  Json out = Json::object();
  out[Key::TYPE] = InputType::FUNCTION;
  out[Key::FUNCTION] = std::move(function);
  return out;
}

Json format_response_schema(qorv_inference::schema::ResponseSchema& response_schema) {
  // `processed` is only a reference and `owned` is handed over as possible storage for it, so
  // `owned` has to stay alive until the schema has been copied below.
  Json owned;
  Json& processed = openai::strict_response_schema(response_schema, owned);
  Json json_schema = Json::object();
  // A schema without a title sends no name: the API then reports the missing name itself.
  if (const Json& title = member(processed, Key::TITLE); !title.is_null()) {
    json_schema[Key::NAME] = title;
  }
  json_schema[Key::STRICT] = true;
  // This copies the schema, leaving `processed` intact.
  json_schema[Key::SCHEMA] = processed;
  Json out = Json::object();
  out[Key::TYPE] = InputType::JSON_SCHEMA;
  out[Key::JSON_SCHEMA] = std::move(json_schema);
  return out;
}

}  // namespace qorv_inference::lm_invoker::openai_chat_completions
