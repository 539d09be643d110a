/*
 * Maps a Chat Completions response, already parsed to Json, to an LMOutput.
 * _process_standard_output first throws any embedded error, then adds the thinking, text and tool
 * calls of each choice, then citations and analytics, and last normalises the tool-call arguments,
 * which needs the calls to be in the output already. The steps share the settings and one flag,
 * choice_truncated_, which the choice loop sets and structured_from_text reads. As that flag
 * changes inside const methods, one mapper must not map two responses at the same time.
 */
#include "qorv_inference/lm_invoker/openai_chat_completions/output.hpp"

#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_inference/lm_invoker/schema/openai_chat_completions.hpp"
#include "qorv_inference/observability/tracing.hpp"
#include "qorv_inference/utils/openai.hpp"
#include "qorv_support/json/repair.hpp"

namespace qorv_inference::lm_invoker::openai_chat_completions {

using qorv_core::Json;
using qorv_inference::schema::LMOutput;
using qorv_inference::schema::LMOutputType;
using qorv_inference::schema::ToolCall;
using Key = lm_invoker::schema::openai_chat_completions::Key;
using WireKey = lm_invoker::schema::openai_chat_completions::WireKey;
using InputType = lm_invoker::schema::openai_chat_completions::InputType;
using OutputType = lm_invoker::schema::openai_chat_completions::OutputType;
using SpanAttribute = observability::SpanAttribute;

// Absent and malformed are kept apart: a missing count gives no value, while 12.5 or "12" throws.
// Inside set_usage_or_mark_invalid that ValueError marks the usage invalid instead of ending the
// call.
std::optional<std::int64_t> token_count(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  if (value.is_null()) return std::nullopt;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  throw qorv_core::ValueError("Token count '" + std::string(key) +
                              "' is not an integer: " + value.dump() + ".");
}

std::string text_form(const Json& value) {
  return value.is_string() ? value.get<std::string>() : qorv_core::json_dumps(value);
}

void require_usage_totals(const Json& usage) {
  if (!usage.is_object()) throw qorv_core::ValueError("Usage is not a mapping.");
  // A usage without its totals cannot be trusted any more than one that does not add up.
  for (std::string_view total : {WireKey::PROMPT_TOKENS, WireKey::COMPLETION_TOKENS}) {
    // token_count would let a missing total through as no value, so presence is tested here first.
    // A total of 0 passes, as only null is refused.
    if (member(usage, total).is_null()) {
      throw qorv_core::ValueError("Usage lacks '" + std::string(total) + "'.");
    }
  }
}

OutputMapper::OutputMapper(OutputSettings settings) : settings_(std::move(settings)) {}

LMOutput OutputMapper::_process_standard_output(const Json& response) const {
  _raise_if_response_error(response);
  LMOutput output;
  const Json& choices = member(response, WireKey::CHOICES);
  if (choices.is_array()) {
    for (const Json& choice : choices) {
      const Json& message = member(choice, Key::MESSAGE);
      // A choice without a message mapping adds nothing, and the remaining choices are still
      // mapped.
      if (!message.is_object()) continue;
      const Json& reason = member(choice, Key::FINISH_REASON);
      // Must be set before _process_text runs, since the structured output of this choice reads
      // it. It is set anew for each choice, so one that was cut does not mark the next.
      choice_truncated_ = reason.is_string() && reason.get_ref<const std::string&>() == "length";
      _process_thinking(message, output);
      _process_text(message, output);
      _process_tool_call(message, output);
    }
  }
  choice_truncated_ = false;
  _process_citations(response, output);
  _process_analytics(response, output);
  _normalize_output_tool_calls(output);
  return output;
}

void OutputMapper::_raise_if_response_error(const Json& response) const {
  const Json& error = member(response, Key::ERROR);
  // Only a non-empty mapping counts as an error, so "error": null or {} lets the response through.
  if (!error.is_object() || error.empty()) return;
  // Chat Completions names the kind of an error in "type" and often leaves "code" null.
  const Json& code = member(error, Key::CODE);
  // With "type" "server_error" and a null "code", "server_error" is passed as the code; a code
  // that is present wins over the type.
  throw utils::build_openai_embedded_error(member(error, Key::MESSAGE),
                                           code.is_null() ? member(error, Key::TYPE) : code, nullptr,
                                           error);
}

void OutputMapper::_process_thinking(const Json& message, LMOutput& output) const {
  if (!settings_.thinking_enabled) return;
  // The extraction is virtual and also serves stream deltas, so an override changes how complete
  // messages are read too.
  if (auto text = _extract_thinking_content(message)) {
    qorv_inference::schema::Thinking thinking;
    thinking.thinking = std::move(*text);
    output.add_thinking(std::move(thinking));
  }
}

std::optional<std::string> OutputMapper::_extract_thinking_content(const Json& delta) const {
  for (std::string_view attr : REASONING_ATTRIBUTES) {
    const Json& value = member(delta, attr);
    // The first attribute with a truthy value wins and the values are never joined. An empty
    // "reasoning_content" is passed over, so a filled "reasoning" beside it is still found.
    if (truthy(value)) return text_form(value);
  }
  return std::nullopt;
}

qorv_inference::schema::StructuredOutput OutputMapper::structured_from_text(
    const std::string& text) const {
  Json value;
  try {
    value = qorv_support::json::loads_lenient(text);
  } catch (const qorv_support::json::ParseError&) {
    // Beyond repair: the text itself, which the extraction refuses as not a mapping.
    value = text;
  }
  // Extraction comes before the warning, so a refused value throws without the warning being
  // logged. The warning is for a cut answer that could still be read but may lack its end.
  qorv_inference::schema::StructuredOutput out = extract_structured(value);
  if (choice_truncated_ && settings_.logger) {
    settings_.logger->warning(qorv_inference::schema::TRUNCATED_STRUCTURED_OUTPUT_WARNING);
  }
  return out;
}

qorv_inference::schema::StructuredOutput OutputMapper::extract_structured(const Json& value) const {
  // A configured extraction decides alone: the mapping check below does not apply to it, and it
  // also receives the plain text of an answer beyond repair.
  if (settings_.extract_structured_output) return settings_.extract_structured_output(value);
  if (value.is_object()) return value;
  throw qorv_core::TypeError("Expected structured_output to be a dictionary, got <class '" +
                             qorv_core::json_type_name(value) + "'>.");
}

void OutputMapper::_process_text(const Json& message, LMOutput& output) const {
  const Json& refusal = member(message, Key::REFUSAL);
  // A refusal takes the place of the content and is added as plain text even when a response
  // schema is set, so it never reaches the structured extraction.
  if (truthy(refusal)) {
    output.add_text(text_form(refusal));
    return;
  }
  const Json& content = member(message, Key::CONTENT);
  // Null or empty content, as in a message that only calls tools, adds no item.
  if (!truthy(content)) return;
  const std::string text = text_form(content);
  // With a schema the answer is added only as a structured item, not also as text.
  if (settings_.has_response_schema) {
    output.add_structured(
        std::vector<qorv_inference::schema::StructuredOutput>{structured_from_text(text)});
    return;
  }
  output.add_text(text);
}

void OutputMapper::_process_tool_call(const Json& message, LMOutput& output) const {
  // Without configured tools, any calls in the message are ignored.
  if (tools().empty()) return;
  const Json& calls = member(message, Key::TOOL_CALLS);
  if (!calls.is_array() || calls.empty()) return;
  std::vector<ToolCall> tool_calls;
  for (const Json& call : calls) {
    const Json& function = member(call, Key::FUNCTION);
    ToolCall tool_call;
    tool_call.id = text_form(member(call, Key::ID));
    tool_call.name = text_form(member(function, Key::NAME));
    const Json& arguments = member(function, Key::ARGUMENTS);
    // Parsing is strict here, unlike the lenient reading of structured answers: arguments that are
    // not valid JSON throw, and the error leaves _process_standard_output. Arguments sent as a
    // mapping are written to text first so that both forms take the same path.
    tool_call.args = qorv_core::json_loads(arguments.is_string() ? arguments.get<std::string>()
                                                                 : text_form(arguments));
    tool_call.validate();
    tool_calls.push_back(std::move(tool_call));
  }
  // The calls are added together after each one has parsed and validated, so a bad call cannot
  // leave part of the list in the output.
  output.add_tool_call(std::move(tool_calls));
}

void OutputMapper::_process_citations(const Json&, LMOutput&) const {}

bool OutputMapper::usage_marked_invalid(const LMOutput& output) {
  // The qualified name is required: unqualified, it would find this member function and call
  // itself without end.
  return qorv_inference::schema::usage_marked_invalid(output);
}

void OutputMapper::set_usage_or_mark_invalid(
    LMOutput& output, const std::function<qorv_inference::schema::TokenUsage()>& build) const {
  std::optional<std::string> reason;
  try {
    // When `build` throws, the assignment does not happen and token_usage keeps its earlier value.
    // Only ValueError is handled; other exceptions go on to the caller.
    output.token_usage = build();
    return;
  } catch (const qorv_core::ValueError& e) {
    // The message is copied because the exception is gone once the handler ends, and the reason is
    // still needed for the mark and the warning.
    reason = e.what();
  }
  qorv_inference::schema::mark_usage_invalid(output, *reason);
  if (settings_.logger) {
    settings_.logger->warning("Invalid token usage from '" + settings_.model_id + "': " + *reason +
                              "; returning the response without usage analytics.");
  }
}

void OutputMapper::_process_analytics(const Json& response, LMOutput& output) const {
  const Json& choices = member(response, WireKey::CHOICES);
  // The finish details come from the first choice only, even when several were mapped. The test
  // for an empty list must stay, as front() needs an element.
  if (choices.is_array() && !choices.empty()) {
    const Json& reason = member(choices.front(), Key::FINISH_REASON);
    if (truthy(reason)) {
      Json details = Json::object();
      details[Key::FINISH_REASON] = reason;
      output.finish_details = std::move(details);
    }
  }
  const Json& provider = member(response, Key::PROVIDER);
  if (truthy(provider)) output.metadata[Key::PROVIDER] = text_form(provider);

  const Json& usage = member(response, Key::USAGE);
  // A response without usage is not an error: the usage stays unset and nothing is marked invalid.
  if (!truthy(usage)) return;
  // An invalid mark is final for this output, so usage that arrives afterwards does not replace
  // it.
  if (usage_marked_invalid(output)) return;
  const Json& is_byok = member(usage, Key::IS_BYOK);
  // Stored before the counts are checked, so it stays in the metadata even when the usage turns
  // out invalid.
  if (is_byok.is_boolean()) output.metadata[Key::IS_BYOK] = is_byok;
  set_usage_or_mark_invalid(output, [&usage] {
    // The totals are required, while a detail count that is absent is passed on as no value rather
    // than as zero.
    require_usage_totals(usage);
    const Json& prompt_details = member(usage, WireKey::PROMPT_TOKENS_DETAILS);
    const Json& completion_details = member(usage, WireKey::COMPLETION_TOKENS_DETAILS);
    return qorv_inference::schema::TokenUsage::from_token_details(
        token_count(usage, WireKey::PROMPT_TOKENS), token_count(usage, WireKey::COMPLETION_TOKENS),
        token_count(prompt_details, Key::CACHED_TOKENS),
        token_count(prompt_details, Key::CACHE_WRITE_TOKENS),
        token_count(completion_details, WireKey::REASONING_TOKENS));
  });
}

void OutputMapper::_normalize_output_tool_calls(LMOutput& output) const {
  if (output.tool_calls().empty()) return;
  const std::string tool_call_type(qorv_core::enum_text(LMOutputType::TOOL_CALL));
  // Calls are edited in place through references into the outputs. Both the item's type and the
  // held alternative must match before one is touched.
  for (auto& item : output.outputs) {
    if (item.type != tool_call_type) continue;
    if (auto* call = std::get_if<ToolCall>(&item.output)) _normalize_tool_call(*call);
  }
}

ToolCall& OutputMapper::_normalize_tool_call(ToolCall& tool_call) const {
  const qorv_core::Tool* tool = nullptr;
  for (const auto& t : tools()) {
    // The loop does not stop at a match, so of two tools with the same name the last one is used.
    // A call naming no configured tool is returned unchanged.
    if (t.name() == tool_call.name) tool = &t;
  }
  if (tool == nullptr) return tool_call;
  const Json& properties = member(tool->input_schema(), Key::PROPERTIES);
  static const Json empty = Json::object();
  for (auto& [name, value] : tool_call.args.items()) {
    if (!value.is_string()) continue;
    // contains() has to come first, as looking up a missing key on a const Json is not allowed.
    // `empty` is static so that the reference stays valid. An argument the schema does not declare
    // gets the empty property and is decoded like a non-string one.
    const Json& prop =
        properties.is_object() && properties.contains(name) ? properties[name] : empty;
    if (_is_string_typed(prop)) continue;
    try {
      // For a property declared as an integer the text "3" becomes the number 3; for one declared
      // as a string it was skipped above and stays "3".
      value = qorv_core::json_loads(value.get<std::string>());
    } catch (const qorv_core::JSONDecodeError&) {
      // Not JSON: the text stays as sent.
    }
  }
  return tool_call;
}

bool OutputMapper::_is_string_typed(const Json& prop) {
  const Json& type = member(prop, Key::TYPE);
  if (type.is_string() && type.get_ref<const std::string&>() == InputType::STRING) return true;
  // One string alternative is enough to keep the text, because decoding could turn a valid string
  // such as "42" into a number. A property that allows a string or null therefore counts as string
  // typed. Alternatives are searched one level deep.
  for (std::string_view key : {Key::ANY_OF, Key::ONE_OF}) {
    const Json& alternatives = member(prop, key);
    if (!alternatives.is_array()) continue;
    for (const Json& alt : alternatives) {
      const Json& t = member(alt, Key::TYPE);
      if (t.is_string() && t.get_ref<const std::string&>() == InputType::STRING) return true;
    }
  }
  return false;
}

}  // namespace qorv_inference::lm_invoker::openai_chat_completions
