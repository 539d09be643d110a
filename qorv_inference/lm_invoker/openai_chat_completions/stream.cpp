#include "qorv_inference/lm_invoker/openai_chat_completions/stream.hpp"

#include <optional>
#include <string>
#include <utility>

#include "qorv_inference/lm_invoker/schema/openai_chat_completions.hpp"

namespace qorv_inference::lm_invoker::openai_chat_completions {

using qorv_core::Json;
using qorv_inference::schema::StreamBufferType;
using Key = lm_invoker::schema::openai_chat_completions::Key;
using WireKey = lm_invoker::schema::openai_chat_completions::WireKey;

namespace {

// A choice without an index is the only one of its chunk.
bool is_first_choice(const Json& choice) {
  const Json& index = member(choice, WireKey::INDEX);
  return index.is_null() || (index.is_number_integer() && index.get<std::int64_t>() == 0);
}

std::optional<std::string> optional_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace

ChatCompletionsStreamAssembler::ChatCompletionsStreamAssembler(const OutputMapper& mapper)
    : mapper_(mapper), blocks_(mapper.settings().thinking_enabled) {}

StreamStep ChatCompletionsStreamAssembler::feed(const Json& chunk) {
  mapper_._raise_if_response_error(chunk);
  StreamStep step;
  step.mark_first_chunk = true;
  try {
    const Json& choices = member(chunk, WireKey::CHOICES);
    if (choices.is_array()) {
      for (const Json& choice : choices) {
        if (!is_first_choice(choice)) continue;
        const Json& delta = member(choice, WireKey::DELTA);
        if (delta.is_null()) continue;
        _process_thinking_delta(delta, step.events);
        _process_text_delta(delta, step.events);
        _process_tool_call_delta(delta, step.events);
      }
    }
    mapper_._process_citations(chunk, citation_output_);
    mapper_._process_analytics(chunk, output_);
  } catch (...) {
    step.error = std::current_exception();
  }
  return step;
}

StreamEnd ChatCompletionsStreamAssembler::finish() {
  StreamEnd end;
  blocks_.switch_to("", buffer_, output_, end.events);
  mapper_._normalize_output_tool_calls(output_);
  auto citations = citation_output_.citations();
  if (!citations.empty()) output_.add_citation(std::move(citations));
  end.output = std::move(output_);
  return end;
}

void ChatCompletionsStreamAssembler::_process_thinking_delta(const Json& delta,
                                                             std::vector<qorv_core::Event>& events) {
  auto content = mapper_._extract_thinking_content(delta);
  if (!blocks_.thinking_enabled() || !content || content->empty()) return;
  blocks_.add_thinking(buffer_, output_, *content, events);
}

void ChatCompletionsStreamAssembler::_process_text_delta(const Json& delta,
                                                         std::vector<qorv_core::Event>& events) {
  // A streamed refusal arrives in its own member; the standard form shows it as the text.
  const Json* content = &member(delta, Key::CONTENT);
  if (!truthy(*content)) content = &member(delta, Key::REFUSAL);
  if (!content->is_string() || content->get_ref<const std::string&>().empty()) return;
  blocks_.add_text(buffer_, output_, content->get_ref<const std::string&>(), events);
}

void ChatCompletionsStreamAssembler::_process_tool_call_delta(
    const Json& delta, std::vector<qorv_core::Event>& events) {
  const Json& tool_calls = member(delta, Key::TOOL_CALLS);
  if (!tool_calls.is_array() || tool_calls.empty()) return;
  blocks_.switch_to(StreamBufferType::TOOL_CALL, buffer_, output_, events);
  for (const Json& fragment : tool_calls) {
    const Json& index = member(fragment, WireKey::INDEX);
    std::string key = index.is_string() ? index.get<std::string>() : index.dump();
    const Json& function = member(fragment, Key::FUNCTION);
    const Json& arguments = member(function, Key::ARGUMENTS);
    // A null piece adds nothing; a first piece with null arguments starts from the empty text.
    const std::string piece = arguments.is_string() ? arguments.get<std::string>() : "";
    if (buffer_.type == StreamBufferType::TOOL_CALL && buffer_.id == key &&
        !raw_tool_calls_.empty()) {
      blocks_.append_tool_arguments(buffer_, piece);
      raw_tool_calls_.back()[Key::ARGUMENTS].get_ref<std::string&>() += piece;
      continue;
    }
    // Only the index tells calls apart: a returning index starts a new call from this
    // fragment's own id and name.
    std::optional<std::string> id = optional_text(member(fragment, Key::ID));
    std::optional<std::string> name = optional_text(member(function, Key::NAME));
    blocks_.start_tool_call(buffer_, output_, std::move(key), id, name, piece, events);
    raw_tool_calls_.push_back(Json{{Key::ID, id ? Json(*id) : Json()},
                                   {Key::NAME, name ? Json(*name) : Json()},
                                   {Key::ARGUMENTS, piece}});
  }
}

std::string ChatCompletionsStreamAssembler::streamed_text() const {
  std::string text;
  for (const std::string& piece : output_.texts()) text += piece;
  return text + buffer_.text;
}

}  // namespace qorv_inference::lm_invoker::openai_chat_completions
