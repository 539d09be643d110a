/*
 * Maps the JSON items of a response onto an LMOutput. Fields are read through small helpers that
 * answer a missing or wrongly typed value with null, false, an empty string or an empty list, so
 * the processors can walk a response without checking each level first. Each processor tests the
 * item type itself and returns early on a foreign item, which lets process_item offer an item to
 * all of them in a fixed order. process_analytics works on the whole response instead and fills
 * token usage and finish details.
 */
#include "qorv_inference/lm_invoker/openai/output.hpp"

#include <cstdint>
#include <memory>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_inference/lm_invoker/schema/openai.hpp"
#include "qorv_inference/observability/tracing.hpp"
#include "qorv_inference/schema/attachment.hpp"

namespace qorv_inference::lm_invoker::openai {

using qorv_core::Json;
using qorv_inference::schema::LMOutput;
namespace wire = lm_invoker::schema::openai;
using wire::Key;
using wire::OutputType;

namespace {

const Json& null_json() {
  static const Json value = nullptr;
  return value;
}

bool is_type(const Json& item, std::string_view type) {
  const Json& t = get_value(item, Key::TYPE);
  return t.is_string() && t.get_ref<const std::string&>() == type;
}

std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Null or a non-array gives the shared empty array, so a loop over it runs zero times.
const Json& list_of(const Json& value) {
  static const Json empty = Json::array();
  return value.is_array() ? value : empty;
}

qorv_inference::schema::AttachmentPtr attachment_ptr(
    qorv_inference::schema::attachment::Attachment attachment) {
  return std::make_shared<const qorv_inference::schema::attachment::Attachment>(
      std::move(attachment));
}

// An absent count is allowed and leaves `reason` alone, while a value such as "12" or 1.5 gives
// nullopt and sets it. The calls share one `reason`, so after several bad fields it names the last
// one read.
std::optional<std::int64_t> count(const Json& value, std::string& reason, std::string_view name) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  reason = "usage field '" + std::string(name) + "' is not an integer";
  return std::nullopt;
}

}  // namespace

// The result refers into `object` or to a static null, so `object` must stay alive while it is
// used. Null is no mapping either, so nested lookups chain: a missing outer field makes the inner
// lookup null too.
const Json& get_value(const Json& object, std::string_view key) {
  if (!object.is_object()) return null_json();
  auto it = object.find(key);
  return it == object.end() ? null_json() : *it;
}

void process_texts(const Json& item, LMOutput& output, const OutputSettings& settings) {
  if (!is_type(item, OutputType::MESSAGE)) return;
  for (const Json& part : list_of(get_value(item, Key::CONTENT))) {
    // A refusal is kept as plain text and bypasses the structured reader, since it does not follow
    // the response schema.
    if (is_type(part, OutputType::REFUSAL)) {
      output.add_text(text_of(get_value(part, Key::REFUSAL)));
      continue;
    }
    std::string text = text_of(get_value(part, Key::TEXT));
    if (text.empty()) continue;
    if (!settings.structured) {
      output.add_text(std::move(text));
      continue;
    }
    qorv_inference::schema::StructuredOutput structured = settings.structured(text);
    std::vector<qorv_inference::schema::StructuredOutput> one{std::move(structured)};
    output.add_structured(std::move(one));
  }
}

void process_attachments(const Json& item, LMOutput& output) {
  if (!is_type(item, OutputType::IMAGE_GENERATION_CALL)) return;
  const Json& result = get_value(item, "result");
  // A call that produced no image (failed or still running) has nothing to add.
  if (!result.is_string() || result.get_ref<const std::string&>().empty()) return;
  output.add_attachment(attachment_ptr(
      qorv_inference::schema::attachment::Attachment::from_base64(result.get<std::string>())));
}

void process_tool_calls(const Json& item, LMOutput& output, const OutputSettings& settings) {
  if (!settings.has_tools) return;
  if (!is_type(item, OutputType::FUNCTION_CALL)) return;
  qorv_inference::schema::ToolCall call;
  // A function call carries both an item id and a call_id; the API matches a tool result to its
  // call by call_id.
  call.id = text_of(get_value(item, Key::CALL_ID));
  call.name = text_of(get_value(item, Key::NAME));
  call.args = qorv_core::json_loads(text_of(get_value(item, Key::ARGUMENTS)));
  output.add_tool_call(std::move(call));
}

// Each non-empty part becomes a Thinking of its own under the item's id: a reasoning item "r1"
// with summary parts "A" and "B" gives two values with id "r1". That shared id is what lets them
// be sent back as one item.
void process_thinkings(const Json& item, LMOutput& output, const OutputSettings& settings) {
  if (!settings.thinking_enabled) return;
  if (!is_type(item, OutputType::REASONING)) return;
  std::vector<qorv_inference::schema::Thinking> thinkings;
  const std::string id = text_of(get_value(item, Key::ID));
  auto add = [&](const Json& part) {
    std::string text = text_of(get_value(part, Key::TEXT));
    if (text.empty()) return;
    qorv_inference::schema::Thinking thinking;
    thinking.id = id;
    thinking.thinking = std::move(text);
    thinkings.push_back(std::move(thinking));
  };
  for (const Json& part : list_of(get_value(item, Key::SUMMARY))) add(part);
  // Models that return their reasoning text itself put it in "content", often with an empty
  // summary; it is kept after the summary parts.
  for (const Json& part : list_of(get_value(item, Key::CONTENT))) {
    if (is_type(part, OutputType::REASONING_TEXT)) add(part);
  }
  if (!thinkings.empty()) output.add_thinking(std::move(thinkings));
}

void process_mcp_calls(const Json& item, LMOutput& output) {
  if (!is_type(item, OutputType::MCP_CALL)) return;
  qorv_inference::schema::MCPCall call;
  call.id = text_of(get_value(item, Key::ID));
  call.server_name = text_of(get_value(item, Key::SERVER_LABEL));
  call.tool_name = text_of(get_value(item, Key::NAME));
  std::string arguments = text_of(get_value(item, Key::ARGUMENTS));
  // A call without argument text gets {}, so the JSON parser sees only non-empty text here.
  call.args = arguments.empty() ? Json::object() : qorv_core::json_loads(arguments);
  const Json& out = get_value(item, Key::OUTPUT);
  // A null output leaves call.output at its default.
  if (out.is_string()) call.output = out.get<std::string>();
  output.add_mcp_call(std::move(call));
}

void process_code_exec_results(const Json& item, LMOutput& output) {
  if (!is_type(item, OutputType::CODE_INTERPRETER_CALL)) return;
  qorv_inference::schema::CodeExecResult result;
  result.id = text_of(get_value(item, Key::ID));
  result.code = text_of(get_value(item, Key::CODE));
  for (const Json& entry : list_of(get_value(item, Key::OUTPUTS))) {
    if (is_type(entry, OutputType::IMAGE)) {
      result.output.emplace_back(
          attachment_ptr(qorv_inference::schema::attachment::Attachment::from_data_url(
              text_of(get_value(entry, Key::URL)))));
    } else {
      // An entry that is not an image is read as logs; one without that field still takes its
      // place as an empty string.
      result.output.emplace_back(text_of(get_value(entry, "logs")));
    }
  }
  output.add_code_exec_result(std::move(result));
}

// Makes one citation entry per annotated part, with one chunk per annotation: a part with two
// annotations gives a list of two chunks, a part with none gives nothing.
void process_citations(const Json& item, LMOutput& output) {
  if (!is_type(item, OutputType::MESSAGE)) return;
  for (const Json& part : list_of(get_value(item, Key::CONTENT))) {
    if (is_type(part, OutputType::REFUSAL)) continue;
    const Json& annotations = list_of(get_value(part, Key::ANNOTATIONS));
    if (annotations.empty()) continue;
    std::vector<qorv_core::Chunk> chunks;
    for (const Json& annotation : annotations) {
      qorv_core::Chunk chunk;
      // The annotation's type serves as the chunk text; the complete annotation stays in the
      // metadata.
      chunk.content = text_of(get_value(annotation, Key::TYPE));
      chunk.metadata = annotation.is_object() ? annotation : Json::object();
      chunks.push_back(std::move(chunk));
    }
    output.add_citation(std::move(chunks));
  }
}

// A message is the one type that two processors act on, and its texts are all added before its
// citations. For parts T1 (annotated) and T2 the calls are T1, T2, then T1's citations.
void process_item(const Json& item, LMOutput& output, const OutputSettings& settings) {
  process_texts(item, output, settings);
  process_attachments(item, output);
  process_tool_calls(item, output, settings);
  process_thinkings(item, output, settings);
  process_mcp_calls(item, output);
  process_code_exec_results(item, output);
  process_citations(item, output);
}

std::string response_text(const Json& response) {
  std::string text;
  for (const Json& item : list_of(get_value(response, Key::OUTPUT))) {
    if (!is_type(item, OutputType::MESSAGE)) continue;
    for (const Json& part : list_of(get_value(item, Key::CONTENT))) {
      text +=
          text_of(get_value(part, is_type(part, OutputType::REFUSAL) ? Key::REFUSAL : Key::TEXT));
    }
  }
  return text;
}

Json raw_tool_calls(const Json& response) {
  Json calls = Json::array();
  for (const Json& item : list_of(get_value(response, Key::OUTPUT))) {
    const bool function = is_type(item, OutputType::FUNCTION_CALL);
    if (!function && !is_type(item, OutputType::MCP_CALL)) continue;
    // The id is the one the mapped call would carry: call_id for a function, the item id for MCP.
    // Missing fields stay null, and the arguments are not parsed, so malformed text is kept as it
    // came.
    calls.push_back(Json{{Key::ID, get_value(item, function ? Key::CALL_ID : Key::ID)},
                         {Key::NAME, get_value(item, Key::NAME)},
                         {Key::ARGUMENTS, get_value(item, Key::ARGUMENTS)}});
  }
  return calls;
}

std::optional<std::string> process_analytics(const Json& response, LMOutput& output) {
  std::optional<std::string> invalid;
  const Json& usage = get_value(response, Key::USAGE);
  if (!usage.is_object()) {
    invalid = "the response carries no usage";
  } else {
    std::string reason;
    const Json& input_details = get_value(usage, "input_tokens_details");
    const Json& output_details = get_value(usage, "output_tokens_details");
    auto input = count(get_value(usage, "input_tokens"), reason, "input_tokens");
    auto out = count(get_value(usage, "output_tokens"), reason, "output_tokens");
    auto cached = count(get_value(input_details, "cached_tokens"), reason, "cached_tokens");
    auto cache_write =
        count(get_value(input_details, "cache_write_tokens"), reason, "cache_write_tokens");
    auto reasoning =
        count(get_value(output_details, "reasoning_tokens"), reason, "reasoning_tokens");
    // One unreadable count discards the whole usage, not just that field.
    if (!reason.empty()) {
      invalid = reason;
    } else {
      // Counts can be integers and still contradict each other; the ValueError becomes a reason,
      // so the output mapped so far survives.
      try {
        output.token_usage = qorv_inference::schema::TokenUsage::from_token_details(
            input, out, cached, cache_write, reasoning);
      } catch (const qorv_core::ValueError& e) {
        invalid = e.what();
      }
    }
  }
  if (invalid) {
    qorv_inference::schema::mark_usage_invalid(output, *invalid);
  }
  // Filled whether or not the usage was valid. A completed response with null incomplete_details
  // yields {"status": "completed", "incomplete_details": {"reason": null}}, so readers find the
  // same shape either way.
  const Json& incomplete = get_value(response, Key::INCOMPLETE_DETAILS);
  Json details = Json::object();
  details.get_ref<Json::object_t&>().reserve(2);
  details[Key::STATUS] = get_value(response, Key::STATUS);
  Json reason = Json::object();
  reason[Key::REASON] = get_value(incomplete, Key::REASON);
  details[Key::INCOMPLETE_DETAILS] = std::move(reason);
  output.finish_details = std::move(details);
  return invalid;
}

}  // namespace qorv_inference::lm_invoker::openai
