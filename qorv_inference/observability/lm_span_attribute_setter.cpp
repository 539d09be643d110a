/*
 * Turns the data of a language-model call into span attributes: token counts and response facts
 * are set directly, while instructions, messages, outputs and tool definitions become JSON records
 * written as one compact string per attribute. Each set_ method returns at once when the span is
 * not recording, and those for content then consult the capture flags of the trace context.
 * Message parts, output parts and tool definitions are serialized once alone, to drop just the one
 * that fails, and again together in _set_content_attribute, where the byte limit covers the whole
 * list. Failures caught there are logged, but cancellation is rethrown.
 */
#include "qorv_inference/observability/lm_span_attribute_setter.hpp"

#include <limits>

#include "qorv_core/async_sync.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/observability/schema.hpp"
#include "qorv_inference/observability/tracing.hpp"
#include "qorv_inference/schema/attachment/uploaded_attachment.hpp"
#include "qorv_inference/schema/attachment/url_attachment.hpp"
#include "qorv_inference/schema/lm_output.hpp"
#include "qorv_support/json/writer.hpp"

namespace qorv_inference::observability {

// The usage mark is the output's (schema); its span attributes carry the same keys.
static_assert(SpanAttribute::USAGE_STATUS == qorv_inference::schema::USAGE_STATUS_KEY);
// set_usage looks up both marks in the output metadata by the span attribute's key; if the
// spellings parted, the lookup would miss without an error.
static_assert(SpanAttribute::USAGE_INVALID_REASON ==
              qorv_inference::schema::USAGE_INVALID_REASON_KEY);

namespace {

using qorv_core::Json;

// Present and not none, false, zero or an empty text or collection.
bool is_set(const Json* value) {
  // A missing entry (null pointer from entry()) and an entry holding JSON null count the same.
  if (!value || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0.0;
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  if (value->is_array() || value->is_object()) return !value->empty();
  return true;
}

// Returns a pointer into the mapping, valid only while that mapping lives unchanged. A mapping
// that is no object gives nullptr instead of an error; a key holding null gives a non-null
// pointer, so callers still have to check the value.
const Json* entry(const Json& mapping, std::string_view key) {
  if (!mapping.is_object()) return nullptr;
  auto it = mapping.find(key);
  return it == mapping.end() ? nullptr : &*it;
}

// The span's form of a metadata value; none for a value spans cannot hold.
std::optional<qorv_support::trace::AttributeValue> scalar(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>();
  // Must come before the signed test, because is_number_integer is also true for unsigned values
  // and would skip the range check.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    // Spans hold signed 64-bit integers: 9223372036854775807 stays an integer, while
    // 9223372036854775808 would wrap to a negative number and becomes a double instead, at the
    // price of precision for larger values.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<double>(u);
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return value.get<double>();
  return std::nullopt;
}

namespace model = qorv_inference::schema;

// The type goes in first, and since keys keep their built order it leads the serialized part.
Json part_of(std::string_view type) {
  Json part = Json::object();
  part[std::string(schema::Key::TYPE)] = type;
  return part;
}

// Overwrites an entry that already has this key.
void put(Json& record, std::string_view key, Json value) {
  record[std::string(key)] = std::move(value);
}

// The text an error carries into a skip warning.
std::string error_text(const std::exception& e) {
  if (const auto* own = dynamic_cast<const qorv_core::Exception*>(&e)) return own->str();
  return e.what();
}

const char* content_class_name(const model::MessageContent& item) {
  // The numbers follow the order of the alternatives in MessageContent, so reordering them there
  // makes the warnings name the wrong kind. An index from 4 upwards, a newly added alternative
  // included, reads "Thinking".
  switch (item.index()) {
    case 0:
      return "str";
    case 1:
      return "Attachment";
    case 2:
      return "ToolCall";
    case 3:
      return "ToolResult";
    default:
      return "Thinking";
  }
}

}  // namespace

void LMSpanAttributeSetter::set_system_instructions(
    qorv_support::trace::Span& span, const LMTraceContext& trace_context,
    const std::vector<qorv_inference::schema::Message>& messages) const {
  if (!span.is_recording()) return;  // nothing it is given would be kept
  const auto& config = trace_context.trace_config();
  const auto& instruction = trace_context.system_instruction();
  if (!config.system_instructions || !instruction || instruction->empty()) return;
  // One SYSTEM message anywhere in the history is enough to stop here, even when its text differs
  // from the instruction.
  for (const auto& message : messages) {
    if (message.role == qorv_inference::schema::MessageRole::SYSTEM) return;
  }
  Json part = Json::object();
  part[std::string(schema::Key::TYPE)] = schema::OutputType::TEXT;
  part[std::string(schema::Key::CONTENT)] = *instruction;
  // The attribute holds a bare list of parts, without the role and parts wrapper that the message
  // attributes have.
  _set_content_attribute(span, SpanAttribute::SYSTEM_INSTRUCTIONS, config,
                         Json::array({std::move(part)}));
}

void LMSpanAttributeSetter::set_usage(qorv_support::trace::Span& span,
                                      const qorv_inference::schema::LMOutput& output) const {
  if (!span.is_recording()) return;  // nothing it is given would be kept
  const Json* status = entry(output.metadata, SpanAttribute::USAGE_STATUS);
  // A status that is missing, of another type or of another text falls through to the token
  // counts.
  if (status && *status == schema::OutputType::INVALID) {
    span.set_attribute(SpanAttribute::USAGE_STATUS, schema::OutputType::INVALID);
    const Json* reason = entry(output.metadata, SpanAttribute::USAGE_INVALID_REASON);
    // is_set drops a null or empty reason, and scalar drops a list or an object; the status mark
    // stands without a reason in either case.
    if (is_set(reason)) {
      if (auto value = scalar(*reason))
        span.set_attribute(SpanAttribute::USAGE_INVALID_REASON, *value);
    }
    // Leaves the token counts out even when token_usage is present, so invalid numbers never stand
    // beside the mark.
    return;
  }
  // Without usage no count is set, so an unknown count cannot be mistaken for zero. The two detail
  // blocks below are optional in the same way: 100 input and 20 output tokens without details set
  // just two attributes.
  if (!output.token_usage) return;
  const auto& usage = *output.token_usage;
  span.set_attribute(SpanAttribute::USAGE_INPUT_TOKENS, usage.input_tokens);
  span.set_attribute(SpanAttribute::USAGE_OUTPUT_TOKENS, usage.output_tokens);
  if (usage.input_token_details) {
    span.set_attribute(SpanAttribute::USAGE_CACHE_READ_INPUT_TOKENS,
                       usage.input_token_details->cached_tokens);
    span.set_attribute(SpanAttribute::USAGE_CACHE_WRITE_INPUT_TOKENS,
                       usage.input_token_details->cache_write_tokens);
  }
  if (usage.output_token_details) {
    span.set_attribute(SpanAttribute::USAGE_REASONING_OUTPUT_TOKENS,
                       usage.output_token_details->thinking_tokens);
  }
}

void LMSpanAttributeSetter::set_response_metadata(
    qorv_support::trace::Span& span, const qorv_inference::schema::LMOutput& output) const {
  if (!span.is_recording()) return;  // nothing it is given would be kept
  const Json* provider = entry(output.metadata, schema::Key::PROVIDER);
  if (is_set(provider)) {
    if (auto value = scalar(*provider)) {
      span.set_attribute(SpanAttribute::RESPONSE_PROVIDER_NAME, *value);
    }
  }
  const Json* is_byok = entry(output.metadata, schema::Key::IS_BYOK);
  // Asks for a real boolean rather than is_set, so that false is recorded too; a number or text is
  // ignored.
  if (is_byok && is_byok->is_boolean()) {
    span.set_attribute(SpanAttribute::RESPONSE_IS_BYOK, is_byok->get<bool>());
  }
}

void LMSpanAttributeSetter::set_tool_definitions(qorv_support::trace::Span& span,
                                                 const LMTraceContext& trace_context,
                                                 const std::vector<model::LMTool>& tools) const {
  if (!span.is_recording()) return;  // nothing it is given would be kept
  const auto& config = trace_context.trace_config();
  if (!config.tool_definitions) return;
  Json definitions = Json::array();
  for (const auto& tool : tools) {
    // The try sits inside the loop so that one bad tool costs only its own definition.
    try {
      Json definition = _format_tool_definition(tool);
      (void)_serialize_json(definition, config.max_attribute_bytes);
      // Reached only when the definition alone fits the limit; the text of that trial is thrown
      // away. With a limit of 1000 bytes, a definition of 1200 is skipped here, while two of 600
      // pass but form a list of 1203 with brackets and comma, which _set_content_attribute then
      // refuses as a whole.
      definitions.push_back(std::move(definition));
    } catch (const std::exception& e) {
      // The bare throw passes on the original exception object with its own type.
      if (qorv_core::is_cancellation(std::current_exception())) throw;
      // Stays the label for a function tool with an empty name and for a tool given as text or as
      // a mapping.
      std::string label(schema::InputType::TOOL);
      if (const auto* f = std::get_if<qorv_core::Tool>(&tool); f && !f->name().empty()) {
        label = f->name();
      } else if (const auto* n = std::get_if<model::NativeTool>(&tool)) {
        label = qorv_core::enum_text(n->type);
      }
      _logger.warning("Skipping tool definition " + qorv_core::py_repr(label) + ": " +
                      error_text(e));
    }
  }
  _set_content_attribute(span, SpanAttribute::TOOL_DEFINITIONS, config, definitions);
}

void LMSpanAttributeSetter::set_input_content(qorv_support::trace::Span& span,
                                              const LMTraceContext& trace_context,
                                              const std::vector<model::Message>& messages) const {
  if (!span.is_recording()) return;  // nothing it is given would be kept
  const auto& config = trace_context.trace_config();
  if (!config.has_input_capture_enabled()) return;
  const auto& instruction = trace_context.system_instruction();
  // The system instruction turned into the only user message: recorded as instructions.
  if (instruction && !instruction->empty() && messages.size() == 1 &&
      messages.front() == model::Message::user(*instruction)) {
    return;
  }
  Json contents = Json::array();
  for (const auto& message : messages) {
    // A message yields zero, one or two records, which are appended flat to keep the message
    // order. The returned array lives until the loop ends, so its records can be moved out.
    for (auto& record : _format_input_message(message, config))
      contents.push_back(std::move(record));
  }
  _set_content_attribute(span, SpanAttribute::INPUT_MESSAGES, config, contents);
}

void LMSpanAttributeSetter::set_output_content(qorv_support::trace::Span& span,
                                               const LMTraceContext& trace_context,
                                               const model::LMOutput& output) const {
  if (!span.is_recording()) return;  // nothing it is given would be kept
  const auto& config = trace_context.trace_config();
  if (!config.has_output_capture_enabled()) return;
  Json parts = Json::array();
  for (const auto& item : output.outputs) {
    try {
      auto part = _format_output_item(item, config);
      // No part means that the kind is not captured or that the data does not match the type;
      // neither is logged.
      if (!part) continue;
      (void)_serialize_json(*part, config.max_attribute_bytes);
      parts.push_back(std::move(*part));
    } catch (const std::exception& e) {
      if (qorv_core::is_cancellation(std::current_exception())) throw;
      _logger.warning("Skipping output part " + qorv_core::py_repr(item.type) + ": " +
                      error_text(e));
    }
  }
  // Needed because the list passed on below always has one message in it, so the empty check in
  // _set_content_attribute would not catch a message without parts.
  if (parts.empty()) return;
  Json message = Json::object();
  put(message, schema::Key::ROLE, qorv_core::enum_text(model::MessageRole::ASSISTANT));
  put(message, schema::Key::PARTS, std::move(parts));
  // Role and finish reason count towards the limit too, so parts that each passed alone can still
  // be refused together.
  put(message, schema::Key::FINISH_REASON, _resolve_finish_reason(output));
  _set_content_attribute(span, SpanAttribute::OUTPUT_MESSAGES, config,
                         Json::array({std::move(message)}));
}

// Goes over the contents twice, first for tool results and then for the rest. With all flags on, a
// user message of text, tool result, text gives a tool record with one part, followed by a user
// record with two.
Json LMSpanAttributeSetter::_format_input_message(const model::Message& message,
                                                  const LMTraceContentConfig& config) const {
  Json result = Json::array();
  // Builds one part, tries to serialize it and appends it to the given list. A failure is logged
  // and ends only that part; item serves just to name the kind in the warning.
  auto guarded = [&](const model::MessageContent& item, auto&& build, Json& into) {
    try {
      std::optional<Json> part = build();
      if (!part) return;
      (void)_serialize_json(*part, config.max_attribute_bytes);
      into.push_back(std::move(*part));
    } catch (const std::exception& e) {
      if (qorv_core::is_cancellation(std::current_exception())) throw;
      _logger.warning(std::string("Skipping input part '") + content_class_name(item) +
                      "': " + error_text(e));
    }
  };
  Json tool_parts = Json::array();
  if (config.input_tool_results) {
    for (const auto& item : message.contents) {
      const auto* result_item = std::get_if<model::ToolResult>(&item);
      if (!result_item) continue;
      guarded(
          item, [&] { return std::optional<Json>(_format_tool_result(*result_item)); }, tool_parts);
    }
  }
  if (!tool_parts.empty()) {
    Json record = Json::object();
    put(record, schema::Key::ROLE, schema::InputType::TOOL);
    put(record, schema::Key::PARTS, std::move(tool_parts));
    result.push_back(std::move(record));
  }
  // Tool results come up again in this pass, but _format_input_item returns nothing for them, so
  // they are not recorded twice.
  Json source_parts = Json::array();
  for (const auto& item : message.contents) {
    guarded(
        item, [&] { return _format_input_item(item, config); }, source_parts);
  }
  // A message whose parts were all filtered out or skipped leaves no record, not even an empty
  // one.
  if (!source_parts.empty()) {
    Json record = Json::object();
    put(record, schema::Key::ROLE, qorv_core::enum_text(message.role));
    put(record, schema::Key::PARTS, std::move(source_parts));
    result.push_back(std::move(record));
  }
  return result;
}

std::optional<Json> LMSpanAttributeSetter::_format_input_item(const model::MessageContent& item,
                                                              const LMTraceContentConfig& config) {
  // Kind and flag are tested together, so a kind whose flag is off runs through to the final
  // nullopt.
  if (const auto* text = std::get_if<std::string>(&item); text && config.input_text) {
    Json part = part_of(schema::OutputType::TEXT);
    put(part, schema::Key::CONTENT, *text);
    return part;
  }
  if (const auto* call = std::get_if<model::ToolCall>(&item); call && config.input_tool_calls) {
    return _format_tool_call(*call);
  }
  if (const auto* a = std::get_if<model::AttachmentPtr>(&item); a && config.input_attachments) {
    // Throwing makes the guard in _format_input_message log the missing attachment; returning
    // nullopt would drop it silently.
    if (!*a) throw qorv_core::ValueError("attachment is None");
    return _format_attachment(**a);
  }
  return std::nullopt;  // tool results have their own message; input thinking is never kept
}

std::optional<Json> LMSpanAttributeSetter::_format_output_item(const model::LMOutputItem& item,
                                                               const LMTraceContentConfig& config) {
  const auto& out = item.output;
  // The item's type is text, so it is compared with the text of the enum value. Most kinds below
  // also check which data the item really holds, and a type that disagrees with its data ends at
  // the final nullopt.
  auto is = [&](model::LMOutputType type) { return item.type == qorv_core::enum_text(type); };
  if (is(model::LMOutputType::TEXT) && config.output_text) {
    Json part = part_of(schema::OutputType::TEXT);
    put(part, schema::Key::CONTENT, model::output_data_to_json(out));
    return part;
  }
  if (is(model::LMOutputType::STRUCTURED) && config.output_structured) {
    Json part = part_of(schema::OutputType::STRUCTURED);
    put(part, schema::Key::CONTENT, model::output_data_to_json(out));
    return part;
  }
  if (is(model::LMOutputType::THINKING) && config.output_thinking) {
    if (const auto* t = std::get_if<model::Thinking>(&out)) {
      Json part = part_of(schema::OutputType::REASONING);
      put(part, schema::Key::CONTENT, t->thinking);
      return part;
    }
  }
  if (is(model::LMOutputType::TOOL_CALL) && config.output_tool_calls) {
    if (const auto* call = std::get_if<model::ToolCall>(&out)) return _format_tool_call(*call);
  }
  if (is(model::LMOutputType::ATTACHMENT) && config.output_attachments) {
    // Unlike on the input side, a null attachment pointer is left out here without a warning.
    if (const auto* a = std::get_if<model::AttachmentPtr>(&out); a && *a) {
      return _format_attachment(**a);
    }
  }
  if (is(model::LMOutputType::CITATION) && config.output_citations) {
    if (const auto* c = std::get_if<qorv_core::Chunk>(&out)) {
      // The whole chunk is converted to JSON and keeps its own keys; only the type entry is set on
      // top.
      return _format_generic_part(schema::OutputType::CITATION, Json(*c));
    }
  }
  if (is(model::LMOutputType::CODE_EXEC_RESULT) && config.output_code_exec_results) {
    if (const auto* r = std::get_if<model::CodeExecResult>(&out)) {
      return _format_code_exec_result(*r);
    }
  }
  if (is(model::LMOutputType::MCP_CALL) && config.output_mcp_calls) {
    if (const auto* m = std::get_if<model::MCPCall>(&out)) {
      return _format_generic_part(schema::OutputType::MCP_CALL, Json(*m));
    }
  }
  return std::nullopt;
}

Json LMSpanAttributeSetter::_format_tool_definition(const model::LMTool& tool) {
  if (const auto* f = std::get_if<qorv_core::Tool>(&tool)) {
    Json definition = part_of(schema::InputType::FUNCTION);
    put(definition, schema::Key::NAME, f->name());
    put(definition, schema::Key::PARAMETERS, f->input_schema());
    put(definition, schema::Key::DESCRIPTION, f->description());
    return definition;
  }
  // Native tools by their type only: their keyword arguments may hold credentials.
  std::string type;
  if (const auto* n = std::get_if<model::NativeTool>(&tool)) {
    type = qorv_core::enum_text(n->type);
  } else if (const auto* text = std::get_if<std::string>(&tool)) {
    // Going through the enum and back records the enum's own text, not the caller's string.
    type = qorv_core::enum_text(qorv_core::enum_from_string<model::NativeToolType>(*text));
  } else {
    // std::get throws if the tool is of some other alternative; set_tool_definitions catches that
    // and skips the tool.
    const auto& mapping = std::get<Json>(tool);
    const Json* t = entry(mapping, schema::Key::TYPE);
    if (!t) throw qorv_core::ValueError("tool definition has no type");
    type = qorv_core::enum_text(qorv_core::enum_from_json<model::NativeToolType>(*t));
  }
  // A native tool has no name of its own here, so its type fills both entries.
  Json definition = part_of(type);
  put(definition, schema::Key::NAME, type);
  return definition;
}

// The id goes under the same key as in _format_tool_result, which lets a reader of the trace pair
// a call with its response.
Json LMSpanAttributeSetter::_format_tool_call(const model::ToolCall& tool_call) {
  Json part = part_of(schema::OutputType::TOOL_CALL);
  put(part, schema::Key::ID, tool_call.id);
  put(part, schema::Key::NAME, tool_call.name);
  put(part, schema::Key::ARGUMENTS, tool_call.args);
  return part;
}

Json LMSpanAttributeSetter::_format_tool_result(const model::ToolResult& result) {
  Json part = part_of(schema::OutputType::TOOL_CALL_RESPONSE);
  put(part, schema::Key::ID, result.id);
  put(part, schema::Key::RESPONSE, result.output);
  return part;
}

Json LMSpanAttributeSetter::_format_attachment(const model::attachment::Attachment& attachment) {
  const std::string& mime = attachment.mime_type;
  // "image/png" gives "image". Without a slash find returns npos and the whole text is kept, so an
  // empty type stays empty.
  const std::string major = mime.substr(0, mime.find('/'));
  std::string modality(schema::OutputType::DOCUMENT);
  // Compares the whole major type, not just its beginning; one that equals no listed prefix keeps
  // the document modality.
  for (auto prefix : _SPECIFIC_MODALITY_PREFIXES) {
    if (major == prefix) modality = prefix;
  }
  Json part;
  switch (attachment.kind()) {
    case model::attachment::AttachmentKind::UPLOADED:
      // The static_cast is unchecked and relies on kind() returning UPLOADED only for an
      // UploadedAttachment.
      part = part_of(schema::OutputType::FILE);
      put(part, schema::Key::FILE_ID,
          static_cast<const model::attachment::UploadedAttachment&>(attachment).id);
      break;
    case model::attachment::AttachmentKind::URL:
      part = part_of(schema::OutputType::URI);
      put(part, schema::Key::URI, attachment.url.value_or(""));
      break;
    default:
      // Any other kind is embedded in full. Base64 turns 3 bytes into 4 characters, so 3000 bytes
      // take 4000 of the attribute limit.
      part = part_of(schema::OutputType::BLOB);
      put(part, schema::Key::CONTENT, attachment.to_base64());
      break;
  }
  put(part, schema::Key::MODALITY, modality);
  if (!mime.empty()) put(part, schema::Key::MIME_TYPE, mime);
  return part;
}

Json LMSpanAttributeSetter::_format_code_exec_result(const model::CodeExecResult& result) {
  Json outputs = Json::array();
  for (const auto& entry : result.output) {
    if (const auto* text = std::get_if<std::string>(&entry)) {
      outputs.push_back(*text);
    } else {
      // A placeholder instead of the data keeps the record small and leaves the number and order
      // of the outputs intact.
      outputs.push_back(schema::OutputType::ATTACHMENT_PLACEHOLDER);
    }
  }
  Json part = part_of(schema::OutputType::CODE_EXEC_RESULT);
  put(part, schema::Key::ID, result.id);
  put(part, schema::Key::CODE, result.code);
  put(part, schema::Key::OUTPUT, std::move(outputs));
  return part;
}

Json LMSpanAttributeSetter::_format_generic_part(std::string_view type_, Json output) {
  // A value that is no object cannot take a type entry, so it is replaced and only the type
  // remains.
  if (!output.is_object()) output = Json::object();
  // An own "type" entry keeps its place and takes the part type.
  output[std::string(schema::Key::TYPE)] = type_;
  return output;
}

std::string LMSpanAttributeSetter::_resolve_finish_reason(const model::LMOutput& output) {
  // Used when the finish details name no reason: the presence of tool calls then decides between
  // the two values.
  const std::string fallback(output.tool_calls().empty() ? schema::OutputType::STOP
                                                         : schema::OutputType::TOOL_CALL);
  // The order is the priority, and the first non-empty string wins. If the finish reason is null
  // and the stop reason is "length", the result is "length". Details that are no object match no
  // key, since entry() then returns nullptr.
  for (auto key : {schema::Key::FINISH_REASON, schema::Key::STOP_REASON, schema::Key::REASON}) {
    const Json* value = entry(output.finish_details, key);
    if (value && value->is_string() && !value->get_ref<const std::string&>().empty()) {
      return value->get<std::string>();
    }
  }
  return fallback;
}

std::string LMSpanAttributeSetter::_serialize_json(
    const qorv_core::Json& content, std::optional<std::int64_t> max_attribute_bytes) {
  std::string text = qorv_support::json::dumps_compact(content);
  // The first test asks whether a limit exists, not whether it is non-zero: a limit of 0 refuses
  // everything. size() counts bytes, so a two-byte character such as "é" counts twice.
  if (max_attribute_bytes && static_cast<std::int64_t>(text.size()) > *max_attribute_bytes) {
    throw qorv_core::ValueError(
        "Serialized trace content exceeds the configured attribute size limit.");
  }
  return text;
}

void LMSpanAttributeSetter::_set_content_attribute(qorv_support::trace::Span& span,
                                                   std::string_view attribute,
                                                   const LMTraceContentConfig& config,
                                                   const qorv_core::Json& content) const {
  if (content.empty()) return;
  try {
    // Serialization finishes before set_attribute is called, so a text that is too long or cannot
    // be written never reaches the span.
    span.set_attribute(attribute, _serialize_json(content, config.max_attribute_bytes));
  } catch (const std::exception&) {
    // Cancellation is no content failure: it ends the call.
    if (qorv_core::is_cancellation(std::current_exception())) throw;
    _logger.exception("Failed to serialize optional LM trace content for " +
                      std::string(attribute) + ".");
  }
}

}  // namespace qorv_inference::observability
