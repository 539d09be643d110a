#include "qorv_inference/lm_invoker/openai_chat_completions/stream.hpp"

#include <string>
#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_inference/lm_invoker/schema/openai_chat_completions.hpp"
#include "qorv_inference/schema/events.hpp"

namespace qorv_inference::lm_invoker::openai_chat_completions {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::LMOutput;
using qorv_inference::schema::ResponseEvent;
using qorv_inference::schema::StreamBufferType;
using qorv_inference::schema::ThinkingEvent;
using Key = lm_invoker::schema::openai_chat_completions::Key;
using WireKey = lm_invoker::schema::openai_chat_completions::WireKey;

namespace {

// A choice without an index is the only one of its chunk.
bool is_first_choice(const Json& choice) {
  const Json& index = member(choice, WireKey::INDEX);
  return index.is_null() || (index.is_number_integer() && index.get<std::int64_t>() == 0);
}

}  // namespace

ChatCompletionsStreamAssembler::ChatCompletionsStreamAssembler(
    const OutputMapper& mapper, mixin::StreamingBufferMixin& buffers,
    output_transformer::OutputTransformerChain& streamer)
    : mapper_(mapper), buffers_(buffers), streamer_(streamer) {}

Task<void> ChatCompletionsStreamAssembler::on_chunk(const Json& chunk) {
  mapper_._raise_if_response_error(chunk);
  streamer_.mark_first_chunk();
  const Json& choices = member(chunk, WireKey::CHOICES);
  if (choices.is_array()) {
    for (const Json& choice : choices) {
      if (!is_first_choice(choice)) continue;
      const Json& delta = member(choice, WireKey::DELTA);
      if (delta.is_null()) continue;
      co_await _process_thinking_delta(delta);
      co_await _process_text_delta(delta);
      co_await _process_tool_call_delta(delta);
    }
  }
  mapper_._process_citations(chunk, citation_output_);
  mapper_._process_analytics(chunk, output_);
}

void ChatCompletionsStreamAssembler::check_buffered_tool_call() const {
  if (buffer_.type != StreamBufferType::TOOL_CALL || buffer_.tool_call.empty()) return;
  const Json& function = member(buffer_.tool_call, Key::FUNCTION);
  for (const Json* field : {&member(buffer_.tool_call, Key::ID), &member(function, Key::NAME)}) {
    if (!field->is_string()) {
      throw qorv_core::ValueError("The streamed tool call at index " + buffer_.id +
                                  " has no id or name.");
    }
  }
  const Json args = qorv_core::json_loads(member(function, Key::ARGUMENTS).get<std::string>());
  if (!args.is_object()) {
    throw qorv_core::ValueError("The arguments of the streamed tool call at index " + buffer_.id +
                                " are not a JSON object.");
  }
}

Task<LMOutput> ChatCompletionsStreamAssembler::finish() {
  check_buffered_tool_call();
  co_await buffers_._switch_buffer("", buffer_, output_, streamer_);
  mapper_._normalize_output_tool_calls(output_);
  auto citations = citation_output_.citations();
  if (!citations.empty()) output_.add_citation(std::move(citations));
  co_return std::move(output_);
}

Task<void> ChatCompletionsStreamAssembler::_process_thinking_delta(const Json& delta) {
  auto content = mapper_._extract_thinking_content(delta);
  if (!mapper_.settings().thinking_enabled || !content || content->empty()) co_return;
  check_buffered_tool_call();
  co_await buffers_._switch_buffer(StreamBufferType::THINKING, buffer_, output_, streamer_);
  auto event = ThinkingEvent::content(buffer_.id, *content);
  co_await streamer_.emit(std::move(event));
  buffer_.thinking += *content;
}

Task<void> ChatCompletionsStreamAssembler::_process_text_delta(const Json& delta) {
  // A streamed refusal arrives in its own member; the standard form shows it as the text.
  const Json* content = &member(delta, Key::CONTENT);
  if (!truthy(*content)) content = &member(delta, Key::REFUSAL);
  if (!content->is_string() || content->get_ref<const std::string&>().empty()) co_return;
  const std::string text = content->get<std::string>();
  check_buffered_tool_call();
  co_await buffers_._switch_buffer(StreamBufferType::TEXT, buffer_, output_, streamer_);
  auto event = ResponseEvent::content(buffer_.id, text);
  co_await streamer_.emit(std::move(event));
  buffer_.text += text;
}

Task<void> ChatCompletionsStreamAssembler::_process_tool_call_delta(const Json& delta) {
  const Json& tool_calls = member(delta, Key::TOOL_CALLS);
  if (!tool_calls.is_array() || tool_calls.empty()) co_return;
  co_await buffers_._switch_buffer(StreamBufferType::TOOL_CALL, buffer_, output_, streamer_);
  for (const Json& fragment : tool_calls) {
    const Json& index = member(fragment, WireKey::INDEX);
    const std::string tool_call_index = index.is_string() ? index.get<std::string>() : index.dump();
    if (buffer_.id == tool_call_index) {
      const Json& arguments = member(member(fragment, Key::FUNCTION), Key::ARGUMENTS);
      // A null piece adds nothing.
      if (!arguments.is_string()) continue;
      Json& function = buffer_.tool_call[Key::FUNCTION];
      Json& buffered = function[Key::ARGUMENTS];
      if (!buffered.is_string()) buffered = "";
      buffered.get_ref<std::string&>() += arguments.get<std::string>();
      continue;
    }
    check_buffered_tool_call();
    buffers_._flush_tool_call_buffer(buffer_, output_);
    buffer_.id = tool_call_index;
    buffer_.tool_call = fragment.is_object() ? fragment : Json::object();
    Json& function = buffer_.tool_call[Key::FUNCTION];
    if (!function.is_object()) function = Json::object();
    // A first piece with null arguments starts from the empty text.
    if (!function[Key::ARGUMENTS].is_string()) function[Key::ARGUMENTS] = "";
  }
}

}  // namespace qorv_inference::lm_invoker::openai_chat_completions
