/*
 * Builds the JSON that Google Gen AI requests are made of. The parse functions each turn one piece
 * of a message into a camelCase part, with file_data shared by those that refer to a file by URI.
 * The format functions produce snake_case fragments, which build_builtin_config merges into one
 * configuration. Nothing is kept between calls; each result depends on the arguments alone.
 */
#include "qorv_inference/lm_invoker/google/format.hpp"

#include <cctype>

#include "qorv_inference/lm_invoker/schema/google.hpp"

namespace qorv_inference::lm_invoker::google {

namespace qs = ::qorv_inference::schema;
using qorv_core::Json;
namespace wire = lm_invoker::schema::google;
using wire::Key;

namespace {

// Removes the prefix from the view if the text starts with it in any letter case, and leaves the
// view untouched otherwise. Only the text is lowered, so the prefix must be given in lower case.
bool consume(std::string_view& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
    // for non-ASCII bytes.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  text.remove_prefix(prefix.size());
  return true;
}

Json file_data(const std::string& uri, const std::string& mime_type) {
  Json data = {{"fileUri", uri}};
  // An unknown type is left out instead of being sent as an empty string.
  if (!mime_type.empty()) data["mimeType"] = mime_type;
  return {{"fileData", std::move(data)}};
}

}  // namespace

bool is_youtube_url(std::string_view url) {
  if (!consume(url, "https://")) consume(url, "http://");
  if (!consume(url, "www.")) consume(url, "m.");
  if (!consume(url, "youtube.com") && !consume(url, "youtu.be")) return false;
  // The host name must end here. A rest of "/watch" is accepted, while ".example" is refused,
  // since it would belong to a different host that merely begins the same way.
  return url.empty() || url.front() == '/';
}

Json parse_text(const std::string& text) {
  return {{"text", text}};
}

Json parse_attachment(const qs::attachment::Attachment& attachment, bool* mime_replaced) {
  // Tested before the attachment kind, so a YouTube address is sent as a reference even when the
  // attachment also holds bytes.
  if (attachment.url && !attachment.url->empty() && is_youtube_url(*attachment.url)) {
    // Written only on this branch: a caller passing the pointer must set the flag to false
    // beforehand.
    if (mime_replaced) *mime_replaced = attachment.mime_type != YOUTUBE_DEFAULT_MIME_TYPE;
    return file_data(*attachment.url, std::string(YOUTUBE_DEFAULT_MIME_TYPE));
  }
  if (attachment.kind() == qs::attachment::AttachmentKind::UPLOADED) {
    return file_data(attachment.url.value_or(""), attachment.mime_type);
  }
  return {{"inlineData",
           {{"data", qs::attachment::detail::b64encode(attachment.data)},
            {"mimeType", attachment.mime_type}}}};
}

Json parse_url_attachment(const qs::attachment::Attachment& attachment) {
  // Unlike parse_attachment, this keeps the declared MIME type for YouTube addresses too.
  return file_data(attachment.url.value_or(""), attachment.mime_type);
}

Json parse_tool_call(const qs::ToolCall& call) {
  Json part = {{"functionCall", {{"name", call.name}, {"args", call.args}}}};
  // The signature goes back on the same part it came with.
  if (call.data) part["thoughtSignature"] = qs::attachment::detail::b64encode(*call.data);
  return part;
}

Json parse_tool_result(const qs::ToolResult& result) {
  Json response = Json::object();
  response[Key::CONTENT] = result.output;
  // The result's id goes out as the function name, matching the output side, where a tool call's
  // id is set to its function's name. The output is wrapped under a content key so that the
  // response is a mapping even when the output is plain text.
  return {{"functionResponse", {{"name", result.id}, {"response", std::move(response)}}}};
}

Json parse_thinking(const qs::Thinking& thinking) {
  // The part carries no "thought" flag, so it goes back as ordinary text.
  return {{"text", thinking.thinking}};
}

Json format_tool(const qorv_core::Tool& tool) {
  return {{"name", tool.name()},
          {"description", tool.description()},
          {"parameters_json_schema", tool.input_schema()}};
}

Json format_native_tool(const qs::NativeTool& tool) {
  Json entry = Json::object();
  switch (tool.type) {
    case qs::NativeToolType::CODE_INTERPRETER:
      entry[Key::CODE_EXECUTION] = tool.kwargs;
      break;
    case qs::NativeToolType::WEB_SEARCH:
      entry[Key::GOOGLE_SEARCH] = tool.kwargs;
      break;
    case qs::NativeToolType::DATA_STORE: {
      Json names = Json::array();
      auto stores = tool.kwargs.find(Key::DATA_STORES);
      if (stores != tool.kwargs.end() && stores->is_array()) {
        for (const Json& store : *stores) names.push_back(store.value("id", ""));
      }
      Json search = {{"file_search_store_names", std::move(names)}};
      auto extra = tool.kwargs.find(Key::EXTRA_PARAMS);
      if (extra != tool.kwargs.end() && extra->is_object()) {
        // Applied last, so an extra parameter may replace the store names collected above.
        for (const auto& [key, value] : extra->items()) search[key] = value;
      }
      entry[Key::FILE_SEARCH] = std::move(search);
      break;
    }
    default:
      // Other kinds give an empty object, which adds nothing when build_builtin_config merges it.
      break;
  }
  return entry;
}

Json format_response_schema(const qs::ResponseSchema& schema) {
  Json out = Json::object();
  if (const auto* record = std::get_if<qs::RecordType>(&schema)) {
    out[Key::RESPONSE_SCHEMA] = record->json_schema;
  } else {
    out[Key::RESPONSE_SCHEMA] = std::get<Json>(schema);
  }
  // Set together with the schema, since Gemini applies a response schema only to a JSON response
  // type.
  out[Key::RESPONSE_MIME_TYPE] = wire::InputType::APPLICATION_JSON;
  return out;
}

Json build_builtin_config(const BuiltinConfigInput& input) {
  Json config = Json::object();
  // Function declarations and native tools share this one object: two functions plus web search
  // give a single tool with two keys, not three tools.
  Json tool = Json::object();
  if (!input.tools.empty()) {
    Json declarations = Json::array();
    for (const qorv_core::Tool& t : input.tools) declarations.push_back(format_tool(t));
    tool[Key::FUNCTION_DECLARATIONS] = std::move(declarations);
  }
  // A later native tool of one kind replaces an earlier one's entry.
  for (const qs::NativeTool& native : input.native_tools) {
    Json entry = format_native_tool(native);
    // The entry is a named local because items() only refers to its object and would dangle on a
    // temporary.
    for (auto& [key, value] : entry.items()) tool[key] = std::move(value);
  }
  // Without tools the key is absent altogether, not an empty list.
  if (!tool.empty()) config[Key::TOOLS] = Json::array({std::move(tool)});
  if (input.response_schema) {
    bool empty_mapping = false;
    if (const auto* mapping = std::get_if<Json>(&*input.response_schema)) {
      // A null or empty mapping counts as no schema, so neither the schema nor the JSON response
      // type is sent.
      empty_mapping = mapping->is_null() || mapping->empty();
    }
    if (!empty_mapping) {
      Json schema = format_response_schema(*input.response_schema);
      for (auto& [key, value] : schema.items()) config[key] = std::move(value);
    }
  }
  if (input.thinking.enabled) {
    Json options = input.thinking.kwargs.is_object() ? input.thinking.kwargs : Json::object();
    if (input.thinking.effort) options[Key::THINKING_LEVEL] = *input.thinking.effort;
    // Effort and this flag are written after the caller's options, so those cannot turn thoughts
    // off while thinking is enabled. When it is disabled, no thinking configuration is sent.
    options[Key::INCLUDE_THOUGHTS] = true;
    config[Key::THINKING_CONFIG] = std::move(options);
  }
  return config;
}

}  // namespace qorv_inference::lm_invoker::google
