/*
 * Reads an Anthropic message, held as JSON, into an LMOutput: content blocks become items, then
 * the usage counts and stop reason are added. process_standard_output passes the blocks in order
 * to process_block, which offers each to a series of handlers that act when the block's type is
 * theirs. The item list is shared state: a code execution result looks back in it for the call it
 * belongs to, so blocks must arrive in message order, and the regrouping of citations comes last.
 * Lookups go through get_value, which turns absent fields into null.
 */
#include "qorv_inference/lm_invoker/anthropic/output.hpp"

#include <array>
#include <cstdint>
#include <utility>
#include <variant>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/lm_invoker/anthropic/citations.hpp"
#include "qorv_inference/lm_invoker/schema/anthropic.hpp"
#include "qorv_inference/schema/events.hpp"

namespace qorv_inference::lm_invoker::anthropic {

using qorv_core::Json;
using qorv_inference::schema::LMOutput;
namespace wire = lm_invoker::schema::anthropic;
using wire::Key;
using wire::OutputType;

namespace {

// Static, because get_value returns it by reference and the null must outlive the call.
const Json& null_json() {
  static const Json value = nullptr;
  return value;
}

bool is_type(const Json& block, std::string_view type) {
  const Json& t = get_value(block, Key::TYPE);
  return t.is_string() && t.get_ref<const std::string&>() == type;
}

std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// A usage count: absent or null is 0; anything but a whole number in range is a broken
// answer (the bound keeps the sums below from overflowing).
std::int64_t count_of(const Json& usage, std::string_view key) {
  // Three counts are added up in process_analytics: at most 3 * 2^53, which is below 2^55 and far
  // within the signed 64-bit range.
  constexpr std::int64_t MAX_COUNT = std::int64_t{1} << 53;
  const Json& value = get_value(usage, key);
  if (value.is_null()) return 0;
  // Unsigned values are compared before the conversion to signed, where a huge one could turn
  // negative. Floats match neither branch, so 12.0 is an error too.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= MAX_COUNT) {
    return value.get<std::int64_t>();
  }
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    const auto count = value.get<std::int64_t>();
    if (count >= 0 && count <= MAX_COUNT) return count;
  }
  throw qorv_core::ValueError("The usage field '" + std::string(key) +
                              "' of the Anthropic message is not a token count.");
}

// The records a code execution result is made of, with their fields in the provider
// client's order, so a result renders as that client prints it.
struct RecordShape {
  std::string_view type;
  std::string_view class_name;
  std::array<std::string_view, 5> fields;
};

constexpr std::array<RecordShape, 3> RESULT_RECORDS{{
    {"bash_code_execution_result",
     "BetaBashCodeExecutionResultBlock",
     {"content", "return_code", "stderr", "stdout", "type"}},
    {"bash_code_execution_tool_result_error",
     "BetaBashCodeExecutionToolResultError",
     {"error_code", "type"}},
    {"bash_code_execution_output", "BetaBashCodeExecutionOutputBlock", {"file_id", "type"}},
}};

std::string render_value(const Json& value);

// A bash_code_execution_output record renders as BetaBashCodeExecutionOutputBlock(file_id=...,
// type=...), with both values going through render_value. A listed field that the record lacks is
// still written, with null as its value.
std::string render_record(const Json& record, const RecordShape& shape) {
  std::string out(shape.class_name);
  out += '(';
  bool first = true;
  auto field = [&](std::string_view name, const Json& value) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += '=';
    out += render_value(value);
  };
  for (std::string_view name : shape.fields) {
    if (name.empty()) break;
    field(name, get_value(record, name));
  }
  // Fields the client does not know come after its own, as it prints extra fields.
  for (auto it = record.begin(); it != record.end(); ++it) {
    bool known = false;
    for (std::string_view name : shape.fields) known = known || (!name.empty() && name == it.key());
    if (!known) field(it.key(), it.value());
  }
  out += ')';
  return out;
}

// Lists are walked item by item so that records inside them are recognised. A mapping of no known
// type goes to py_repr whole, without a look for records nested in it.
std::string render_value(const Json& value) {
  if (value.is_object()) {
    const Json& type = get_value(value, Key::TYPE);
    if (type.is_string()) {
      for (const RecordShape& shape : RESULT_RECORDS) {
        if (shape.type == type.get_ref<const std::string&>()) return render_record(value, shape);
      }
    }
    return qorv_core::py_repr(value);
  }
  if (value.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const Json& item : value) {
      if (!first) out += ", ";
      first = false;
      out += render_value(item);
    }
    return out + "]";
  }
  return qorv_core::py_repr(value);
}

}  // namespace

// The reference points into `object` or at the shared null, so it must not outlive `object`. Since
// a null gives null in turn, lookups can be chained: a usage without output details counts 0
// thinking tokens.
const Json& get_value(const Json& object, std::string_view key) {
  if (!object.is_object()) return null_json();
  auto it = object.find(key);
  return it == object.end() ? null_json() : *it;
}

std::string render_input(const Json& input) {
  return qorv_core::py_repr(input);
}

std::string render_result_content(const Json& content) {
  // A text stays itself, as str() leaves it.
  if (content.is_string()) return content.get<std::string>();
  return render_value(content);
}

void process_text(const Json& block, LMOutput& output) {
  if (!is_type(block, OutputType::TEXT)) return;
  std::string text = text_of(get_value(block, Key::TEXT));
  // block_end_event applies the same test, so an empty text gets neither an item nor an end event.
  if (text.empty()) return;
  output.add_text(std::move(text));
}

void process_tool_call(const Json& block, LMOutput& output, const OutputSettings& settings) {
  if (!is_type(block, OutputType::TOOL_USE)) return;
  const Json& input = get_value(block, Key::INPUT);
  // Comes before the mapping check, so in this mode the handler receives the input whatever its
  // JSON type.
  if (settings.structured) {
    // In response-schema mode every tool use is the forced response tool's answer.
    qorv_inference::schema::StructuredOutput structured = settings.structured(input);
    std::visit([&output](auto&& value) { output.add_structured(std::move(value)); },
               std::move(structured));
    return;
  }
  if (!input.is_object()) {
    throw qorv_core::ValueError("The input of the Anthropic tool use block " +
                                qorv_core::py_repr(text_of(get_value(block, Key::ID))) +
                                " is not a mapping.");
  }
  qorv_inference::schema::ToolCall call;
  call.id = text_of(get_value(block, Key::ID));
  call.name = text_of(get_value(block, Key::NAME));
  call.args = input;
  output.add_tool_call(std::move(call));
}

void process_thinking(const Json& block, LMOutput& output) {
  if (is_type(block, OutputType::THINKING)) {
    qorv_inference::schema::Thinking thinking;
    thinking.thinking = text_of(get_value(block, Key::THINKING));
    thinking.type = std::string(OutputType::THINKING);
    // Kept in `data` so that parse_thinking can send it back with the text in a later request.
    thinking.data = text_of(get_value(block, Key::SIGNATURE));
    output.add_thinking(std::move(thinking));
  }
  if (is_type(block, OutputType::REDACTED_THINKING)) {
    qorv_inference::schema::Thinking thinking;
    thinking.type = std::string(OutputType::REDACTED_THINKING);
    thinking.data = text_of(get_value(block, Key::DATA));
    output.add_thinking(std::move(thinking));
  }
}

void process_code_exec(const Json& block, LMOutput& output) {
  // Every server tool, a web search as much as code execution, becomes a code item.
  if (!is_type(block, OutputType::SERVER_TOOL_USE)) return;
  qorv_inference::schema::CodeExecResult result;
  // process_code_exec_result needs this id to find the item again.
  result.id = text_of(get_value(block, Key::ID));
  result.code = render_input(get_value(block, Key::INPUT));
  output.add_code_exec_result(std::move(result));
}

// Example: a call item with id "a", then one with id "b", then a result for "a": the search starts
// at the end, passes over "b" and adds the output to "a". A result that matches no item is
// dropped, and an empty one returns before the search.
void process_code_exec_result(const Json& block, LMOutput& output) {
  if (!is_type(block, OutputType::BASH_CODE_EXECUTION_TOOL_RESULT)) return;
  std::string rendered = render_result_content(get_value(block, Key::CONTENT));
  if (rendered.empty()) return;
  const std::string tool_use_id = text_of(get_value(block, Key::TOOL_USE_ID));
  for (auto it = output.outputs.rbegin(); it != output.outputs.rend(); ++it) {
    if (it->type != qorv_core::enum_text(qorv_inference::schema::LMOutputType::CODE_EXEC_RESULT))
      continue;
    auto* item = std::get_if<qorv_inference::schema::CodeExecResult>(&it->output);
    if (item == nullptr || item->id != tool_use_id) continue;
    // The id only pairs the call with its result; a paired item gives it up.
    item->id.clear();
    item->output.emplace_back(std::move(rendered));
    return;
  }
}

// A block has one type, so the order of the type-specific handlers is free among themselves; a
// text block alone reaches two of them, first for its text and then for its citations.
void process_block(const Json& block, LMOutput& output, const OutputSettings& settings) {
  process_text(block, output);
  process_tool_call(block, output, settings);
  process_thinking(block, output);
  process_code_exec(block, output);
  process_code_exec_result(block, output);
  process_citations(block, output);
}

// Tool calls, redacted thinking and code execution results get no end event.
std::optional<qorv_core::Event> block_end_event(const Json& block, const std::string& block_id) {
  if (is_type(block, OutputType::TEXT)) {
    if (text_of(get_value(block, Key::TEXT)).empty()) return std::nullopt;
    return qorv_inference::schema::ResponseEvent::end(block_id);
  }
  if (is_type(block, OutputType::THINKING))
    return qorv_inference::schema::ThinkingEvent::end(block_id);
  if (is_type(block, OutputType::SERVER_TOOL_USE))
    return qorv_inference::schema::CodeEvent::end(block_id);
  return std::nullopt;
}

void process_analytics(const Json& message, LMOutput& output) {
  const Json& usage = get_value(message, Key::USAGE);
  const std::int64_t cached = count_of(usage, Key::CACHE_READ_INPUT_TOKENS);
  const std::int64_t cache_write = count_of(usage, Key::CACHE_CREATION_INPUT_TOKENS);
  // The API counts cached tokens apart from the plain input tokens, so the full input is the sum:
  // 100 plain, 900 read from the cache and 50 written to it make 1050.
  const std::int64_t input = count_of(usage, Key::INPUT_TOKENS) + cached + cache_write;
  const std::int64_t thinking =
      count_of(get_value(usage, Key::OUTPUT_TOKENS_DETAILS), Key::THINKING_TOKENS);
  output.token_usage = qorv_inference::schema::TokenUsage::from_token_details(
      input, count_of(usage, Key::OUTPUT_TOKENS), cached, cache_write, thinking);
  output.finish_details[std::string(Key::STOP_REASON)] = get_value(message, Key::STOP_REASON);
}

LMOutput process_standard_output(const Json& message, const OutputSettings& settings) {
  LMOutput output;
  const Json& content = get_value(message, Key::CONTENT);
  if (content.is_array()) {
    for (const Json& block : content) process_block(block, output, settings);
  }
  // Runs even for a message without a content list; a malformed count throws, and the items
  // gathered so far are lost with the output.
  process_analytics(message, output);
  // Has to follow the last block, since it merges runs of text across blocks.
  postprocess_output(output);
  return output;
}

}  // namespace qorv_inference::lm_invoker::anthropic
