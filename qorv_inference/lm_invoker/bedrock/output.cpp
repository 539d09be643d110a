/*
 * Maps a parsed Bedrock Converse answer onto an LMOutput. process_standard_output takes the
 * content blocks in order, gives each to the text and the tool mapper, then reads usage and stop
 * reason from the same response. Two lookup helpers decide what is mandatory: one throws KeyError
 * for a missing key, the other returns null. converse_answer_fault is a check to run before the
 * mapping, which reports a malformed answer by exception instead.
 */
#include "qorv_inference/lm_invoker/bedrock/output.hpp"

#include <string>
#include <variant>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/lm_invoker/schema/bedrock.hpp"

namespace qorv_inference::lm_invoker::bedrock {

using qorv_core::Json;
using ::qorv_inference::schema::LMOutput;
using Key = lm_invoker::schema::bedrock::Key;
using OutputType = lm_invoker::schema::bedrock::OutputType;

namespace {

// The reference points into `node` and lives no longer than it. A node that is no object gives the
// same KeyError as a missing key.
const Json& required(const Json& node, std::string_view key) {
  if (node.is_object()) {
    auto it = node.find(key);
    if (it != node.end()) return *it;
  }
  throw qorv_core::KeyError("'" + std::string(key) + "'");
}

// Null covers both a missing key and a node that is no object. A key holding JSON null gives a
// pointer to that null value, so callers test for it themselves.
const Json* optional(const Json& node, std::string_view key) {
  if (!node.is_object()) return nullptr;
  auto it = node.find(key);
  return it == node.end() ? nullptr : &*it;
}

// A null pointer or JSON null counts as 0, so an absent cache count adds nothing. The stored type
// decides, not the value: 12 passes, 12.0 is a TypeError.
std::int64_t count(const Json* value) {
  if (value == nullptr || value->is_null()) return 0;
  if (!value->is_number_integer()) {
    throw qorv_core::TypeError("A token count is not an integer: " + value->dump() + ".");
  }
  return value->get<std::int64_t>();
}

}  // namespace

void process_text(const Json& block, LMOutput& output) {
  const Json* text = optional(block, OutputType::TEXT);
  if (text != nullptr && text->is_string() && !text->get_ref<const std::string&>().empty()) {
    output.add_text(text->get<std::string>());
  }
}

void process_tool_call(const Json& block, LMOutput& output, const OutputSettings& settings) {
  const Json* tool_use = optional(block, OutputType::TOOL_USE);
  // An empty `{}` is skipped here; past this line a missing key is a KeyError.
  if (tool_use == nullptr || tool_use->is_null() || tool_use->empty()) return;
  // With a converter set, the tool use's id and name are not read at all, only its input.
  if (settings.structured) {
    ::qorv_inference::schema::StructuredOutput structured =
        settings.structured(required(*tool_use, Key::INPUT));
    std::visit([&output](auto&& value) { output.add_structured(std::move(value)); },
               std::move(structured));
    return;
  }
  ::qorv_inference::schema::ToolCall call;
  call.id = required(*tool_use, Key::TOOL_USE_ID).get<std::string>();
  call.name = required(*tool_use, Key::NAME).get<std::string>();
  call.args = required(*tool_use, Key::INPUT);
  output.add_tool_call(std::move(call));
}

void process_token_usage(const Json& result, LMOutput& output) {
  const Json& usage = required(result, Key::USAGE);
  const std::int64_t input = count(&required(usage, Key::INPUT_TOKENS));
  const std::int64_t out = count(&required(usage, Key::OUTPUT_TOKENS));
  const std::int64_t cache_read = count(optional(usage, Key::CACHE_READ_INPUT_TOKENS));
  const std::int64_t cache_write = count(optional(usage, Key::CACHE_WRITE_INPUT_TOKENS));
  // With 100 input, 30 cache read, 20 cache write and 50 output tokens, this passes 150, 50, 30,
  // 20.
  output.token_usage = ::qorv_inference::schema::TokenUsage::from_token_details(
      input + cache_read + cache_write, out, cache_read, cache_write);
}

void process_finish_details(const Json& result, LMOutput& output) {
  output.finish_details[std::string(Key::STOP_REASON)] = required(result, Key::STOP_REASON);
}

std::optional<std::string> converse_answer_fault(const Json& response) {
  if (!response.is_object()) return "The Converse answer is no JSON object.";
  const Json* out = optional(response, Key::OUTPUT);
  const Json* message = out ? optional(*out, Key::MESSAGE) : nullptr;
  const Json* content = message ? optional(*message, Key::CONTENT) : nullptr;
  if (content == nullptr || !content->is_array()) {
    return "The Converse answer holds no `output.message.content` list.";
  }
  // The blocks process_tool_call maps: checked here, so that a wrong type is this answer's
  // fault and not a JSON library error out of the mapping.
  for (const Json& block : *content) {
    const Json* tool_use = optional(block, OutputType::TOOL_USE);
    // This skip test must stay the same as the one in process_tool_call, or the check and the
    // mapping would disagree on which blocks count.
    if (tool_use == nullptr || tool_use->is_null() || tool_use->empty()) continue;
    for (std::string_view key : {Key::TOOL_USE_ID, Key::NAME}) {
      const Json* text = optional(*tool_use, key);
      if (text == nullptr || !text->is_string()) {
        return "A `toolUse` block of the Converse answer holds no `" + std::string(key) +
               "` text.";
      }
    }
    // Only presence matters: an `input` of any JSON type passes, null included, because the
    // mapping copies it as it is.
    if (optional(*tool_use, Key::INPUT) == nullptr) {
      return "A `toolUse` block of the Converse answer holds no `input`.";
    }
  }
  const Json* usage = optional(response, Key::USAGE);
  // The counts inside are left to process_token_usage, which throws for a missing or non-integer
  // one.
  if (usage == nullptr || !usage->is_object()) return "The Converse answer holds no `usage`.";
  const Json* stop = optional(response, Key::STOP_REASON);
  if (stop == nullptr || !stop->is_string()) return "The Converse answer holds no `stopReason`.";
  return std::nullopt;
}

LMOutput process_standard_output(const Json& response, const OutputSettings& settings) {
  const Json& content =
      required(required(required(response, Key::OUTPUT), Key::MESSAGE), Key::CONTENT);
  LMOutput output;
  // A `content` that is no list yields no items, yet usage and stop reason are still read.
  if (content.is_array()) {
    for (const Json& block : content) {
      process_text(block, output);
      process_tool_call(block, output, settings);
    }
  }
  process_token_usage(response, output);
  process_finish_details(response, output);
  return output;
}

}  // namespace qorv_inference::lm_invoker::bedrock
