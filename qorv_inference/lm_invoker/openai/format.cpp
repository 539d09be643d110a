#include "qorv_inference/lm_invoker/openai/format.hpp"

#include <map>
#include <variant>

#include "qorv_core/json_access.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/lm_invoker/schema/openai.hpp"

namespace qorv_inference::lm_invoker::openai {

using qorv_core::Json;
using qorv_inference::schema::MessageContent;
using qorv_inference::schema::MessageRole;
using qorv_inference::schema::attachment::Attachment;
using qorv_inference::schema::attachment::AttachmentKind;
namespace wire = lm_invoker::schema::openai;
using wire::InputType;
using wire::Key;

namespace {

Json openai_options(const Attachment& attachment) {
  const Json* options = attachment.options_for(qorv_inference::schema::ModelProvider::OPENAI);
  return options && options->is_object() ? *options : Json::object();
}

std::pair<std::string, std::string> split_mime(const std::string& mime_type) {
  auto slash = mime_type.find('/');
  if (slash == std::string::npos) return {mime_type, ""};
  return {mime_type.substr(0, slash), mime_type.substr(slash + 1)};
}

const Json& option(const Json& kwargs, std::string_view key) {
  return qorv_core::json_member(kwargs, key);
}

Json extra_params(const Json& kwargs) {
  const Json& extra = option(kwargs, Key::EXTRA_PARAMS);
  return extra.is_object() ? extra : Json::object();
}

// Options first; the keys written after them always win.
void merge_into(Json& part, const Json& options) {
  for (auto it = options.begin(); it != options.end(); ++it) part[it.key()] = it.value();
}

bool is_item_content(const MessageContent& content) {
  return std::holds_alternative<qorv_inference::schema::ToolCall>(content) ||
         std::holds_alternative<qorv_inference::schema::ToolResult>(content) ||
         std::holds_alternative<qorv_inference::schema::Thinking>(content);
}

// Appends the items of one message's contents that stand on their own. Thinkings sharing a
// non-empty id join the reasoning item of the first of them.
class ItemWriter {
 public:
  explicit ItemWriter(Json& out) : out_(out) {}

  void add(const MessageContent& content, MessageRole role) {
    if (const auto* thinking = std::get_if<qorv_inference::schema::Thinking>(&content)) {
      if (!thinking->id.empty()) {
        auto found = reasoning_at_.find(thinking->id);
        if (found != reasoning_at_.end()) {
          Json part = {{Key::TEXT, thinking->thinking}, {Key::TYPE, InputType::SUMMARY_TEXT}};
          out_[found->second][Key::SUMMARY].push_back(std::move(part));
          return;
        }
        reasoning_at_.emplace(thinking->id, out_.size());
      }
    }
    out_.push_back(parse_content(content, role));
  }

 private:
  Json& out_;
  std::map<std::string, std::size_t> reasoning_at_{};
};

}  // namespace

Json parse_text(const std::string& text, MessageRole role) {
  const std::string_view type =
      role == MessageRole::ASSISTANT ? InputType::OUTPUT_TEXT : InputType::INPUT_TEXT;
  // Member by member into room for both: a braced object builds and copies each pair.
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(2);
  out[Key::TYPE] = type;
  out[Key::TEXT] = text;
  return out;
}

Json parse_attachment(const Attachment& attachment) {
  if (attachment.kind() == AttachmentKind::UPLOADED) {
    const auto& uploaded =
        static_cast<const qorv_inference::schema::attachment::UploadedAttachment&>(attachment);
    return Json{{Key::TYPE, InputType::INPUT_FILE}, {Key::FILE_ID, uploaded.id}};
  }
  auto [major, minor] = split_mime(attachment.mime_type);
  std::string data_url = attachment.to_data_url();
  Json part = Json::object();
  const bool image = major == qorv_core::enum_text(qorv_inference::schema::AttachmentType::IMAGE);
  // "detail" is a required field of an image part; the caller's options may replace it.
  if (image) part[Key::DETAIL] = InputType::AUTO;
  merge_into(part, openai_options(attachment));
  if (image) {
    part[Key::TYPE] = InputType::INPUT_IMAGE;
    part[Key::IMAGE_URL] = std::move(data_url);
  } else {
    part[Key::TYPE] = InputType::INPUT_FILE;
    part[Key::FILE_DATA] = std::move(data_url);
    part[Key::FILENAME] = attachment.filename;
  }
  return part;
}

Json parse_url_attachment(const Attachment& attachment) {
  auto [major, minor] = split_mime(attachment.mime_type);
  const std::string url = attachment.url.value_or("");
  bool document = false;
  for (auto m : constants::DOCUMENT_MIME_TYPES) document = document || major == m;
  Json part = Json::object();
  if (document) {
    merge_into(part, openai_options(attachment));
    part[Key::TYPE] = InputType::INPUT_FILE;
    part[Key::FILE_URL] = url;
  } else {
    part[Key::DETAIL] = InputType::AUTO;
    merge_into(part, openai_options(attachment));
    part[Key::TYPE] = InputType::INPUT_IMAGE;
    part[Key::IMAGE_URL] = url;
  }
  return part;
}

Json parse_tool_call(const qorv_inference::schema::ToolCall& tool_call) {
  return Json{{Key::TYPE, InputType::FUNCTION_CALL},
              {Key::CALL_ID, tool_call.id},
              {Key::NAME, tool_call.name},
              {Key::ARGUMENTS, qorv_core::json_dumps(tool_call.args)}};
}

Json parse_tool_result(const qorv_inference::schema::ToolResult& tool_result) {
  return Json{{Key::TYPE, InputType::FUNCTION_CALL_OUTPUT},
              {Key::CALL_ID, tool_result.id},
              {Key::OUTPUT, tool_result.output}};
}

Json parse_thinking(const qorv_inference::schema::Thinking& thinking) {
  Json part = {{Key::TEXT, thinking.thinking}, {Key::TYPE, InputType::SUMMARY_TEXT}};
  return Json{{Key::TYPE, InputType::REASONING},
              {Key::ID, thinking.id},
              {Key::SUMMARY, Json::array({std::move(part)})}};
}

Json parse_content(const MessageContent& content, MessageRole role) {
  return std::visit(
      [&](const auto& value) -> Json {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return parse_text(value, role);
        } else if constexpr (std::is_same_v<T, qorv_inference::schema::AttachmentPtr>) {
          if (value->kind() == AttachmentKind::URL) return parse_url_attachment(*value);
          return parse_attachment(*value);
        } else if constexpr (std::is_same_v<T, qorv_inference::schema::ToolCall>) {
          return parse_tool_call(value);
        } else if constexpr (std::is_same_v<T, qorv_inference::schema::ToolResult>) {
          return parse_tool_result(value);
        } else {
          return parse_thinking(value);
        }
      },
      content);
}

Json format_messages(const std::vector<qorv_inference::schema::Message>& messages) {
  Json out = Json::array();
  for (const auto& message : messages) {
    ItemWriter items(out);
    // Message parts gather into one entry until an item that stands on its own comes;
    // that ends the entry, so content order is kept across the two kinds.
    Json pending = Json::array();
    auto flush = [&] {
      if (pending.empty()) return;
      Json entry = Json::object();
      entry.get_ref<Json::object_t&>().reserve(2);
      entry[Key::ROLE] = qorv_core::enum_text(message.role);
      entry[Key::CONTENT] = std::move(pending);
      out.push_back(std::move(entry));
      pending = Json::array();
    };
    for (const auto& content : message.contents) {
      if (is_item_content(content)) {
        flush();
        items.add(content, message.role);
      } else {
        pending.push_back(parse_content(content, message.role));
      }
    }
    flush();
  }
  return out;
}

Json format_tool(const qorv_core::Tool& tool) {
  // "strict" is a required field of a function tool whose null leaves strictness to the
  // API's default; the parameters go unchanged, with no optional-field processing.
  return Json{{Key::TYPE, InputType::FUNCTION},
              {Key::NAME, tool.name()},
              {Key::DESCRIPTION, tool.description()},
              {Key::PARAMETERS, tool.input_schema()},
              {Key::STRICT, nullptr}};
}

Json format_native_tool(const qorv_inference::schema::NativeTool& tool) {
  const Json& kwargs = tool.kwargs;
  auto copy_all = [&](Json& entry) {
    if (!kwargs.is_object()) return;
    for (auto it = kwargs.begin(); it != kwargs.end(); ++it) entry[it.key()] = it.value();
  };
  switch (tool.type) {
    case qorv_inference::schema::NativeToolType::CODE_INTERPRETER: {
      Json entry = {{wire::Key::TYPE, wire::InputType::CODE_INTERPRETER}};
      copy_all(entry);
      if (!entry.contains(wire::Key::CONTAINER))
        entry[wire::Key::CONTAINER] = Json{{wire::Key::TYPE, wire::InputType::AUTO}};
      return entry;
    }
    case qorv_inference::schema::NativeToolType::DATA_STORE: {
      Json ids = Json::array();
      const Json& stores = option(kwargs, wire::Key::DATA_STORES);
      if (stores.is_array()) {
        for (const Json& store : stores) ids.push_back(option(store, wire::Key::ID));
      }
      Json entry = {{wire::Key::TYPE, wire::InputType::FILE_SEARCH},
                    {wire::Key::VECTOR_STORE_IDS, std::move(ids)}};
      Json extra = extra_params(kwargs);
      for (auto it = extra.begin(); it != extra.end(); ++it) entry[it.key()] = it.value();
      return entry;
    }
    case qorv_inference::schema::NativeToolType::IMAGE_GENERATION: {
      Json entry = {{wire::Key::TYPE, wire::InputType::IMAGE_GENERATION}};
      copy_all(entry);
      return entry;
    }
    case qorv_inference::schema::NativeToolType::WEB_SEARCH: {
      Json entry = {{wire::Key::TYPE, wire::InputType::WEB_SEARCH}};
      copy_all(entry);
      return entry;
    }
    case qorv_inference::schema::NativeToolType::MCP_SERVER:
    case qorv_inference::schema::NativeToolType::MCP_CONNECTOR: {
      Json base = {{wire::Key::TYPE, wire::InputType::MCP},
                   {wire::Key::SERVER_LABEL, option(kwargs, wire::Key::NAME)}};
      static constexpr std::pair<std::string_view, std::string_view> MCP_TOOL_KEY_MAP[] = {
          {wire::Key::CONNECTOR_ID, wire::Key::CONNECTOR_ID},
          {wire::Key::AUTH, wire::Key::AUTHORIZATION},
          {wire::Key::URL, wire::Key::SERVER_URL},
          {wire::Key::ALLOWED_TOOLS, wire::Key::ALLOWED_TOOLS}};
      for (const auto& [from, to] : MCP_TOOL_KEY_MAP) {
        const Json& value = option(kwargs, from);
        if (qorv_core::json_truthy(value)) base[to] = value;
      }
      Json entry = extra_params(kwargs);
      for (auto it = base.begin(); it != base.end(); ++it) entry[it.key()] = it.value();
      if (!entry.contains(wire::Key::REQUIRE_APPROVAL))
        entry[wire::Key::REQUIRE_APPROVAL] = wire::InputType::NEVER;
      return entry;
    }
    default:
      throw qorv_core::ValueError("Unsupported native tool type: '" +
                                  std::string(qorv_core::enum_text(tool.type)) + "'.");
  }
}

Json& strict_schema_fields(Json& schema) {
  if (!schema.is_object()) return schema;
  auto properties = schema.find(Key::PROPERTIES);
  if (properties == schema.end()) return schema;
  Json required = Json::array();
  for (auto& [name, property] : properties->items()) {
    required.push_back(name);
    if (!property.is_object()) continue;
    if (auto any_of = property.find(Key::ANY_OF); any_of != property.end() && any_of->is_array() &&
                                                  any_of->size() == 1 && (*any_of)[0].is_object()) {
      Json only = (*any_of)[0];
      property.erase(Key::ANY_OF);
      for (auto& [key, value] : only.items()) property[key] = value;
    }
    property.erase(Key::DEFAULT);
  }
  schema[Key::REQUIRED] = std::move(required);
  schema[Key::ADDITIONAL_PROPERTIES] = false;
  return schema;
}

Json& strict_response_schema(qorv_inference::schema::ResponseSchema& response_schema, Json& owned) {
  Json* schema = std::get_if<Json>(&response_schema);
  if (schema == nullptr) {
    owned = std::get<qorv_inference::schema::RecordType>(response_schema).json_schema;
    schema = &owned;
  }
  if (schema->is_object()) {
    if (auto defs = schema->find(Key::DEFS); defs != schema->end() && defs->is_object()) {
      for (auto it = defs->begin(); it != defs->end(); ++it) strict_schema_fields(it.value());
    }
  }
  return strict_schema_fields(*schema);
}

Json format_response_schema(qorv_inference::schema::ResponseSchema& response_schema) {
  Json owned;
  Json& schema = strict_response_schema(response_schema, owned);
  Json name = schema.is_object() && schema.contains(Key::TITLE) ? schema[Key::TITLE] : Json();
  Json format = {{Key::TYPE, InputType::JSON_SCHEMA},
                 {Key::NAME, std::move(name)},
                 {Key::STRICT, true},
                 {Key::SCHEMA, schema}};
  return Json{{Key::FORMAT, std::move(format)}};
}

}  // namespace qorv_inference::lm_invoker::openai
