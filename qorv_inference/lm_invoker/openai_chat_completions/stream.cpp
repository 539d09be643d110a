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

ChatCompletionsStreamAssembler::ChatCompletionsStreamAssembler(const OutputMapper& mapper,
                                                               bool keep_chunks)
    : mapper_(mapper), blocks_(mapper.settings().thinking_enabled), keep_chunks_(keep_chunks) {}

StreamStep ChatCompletionsStreamAssembler::feed(const Json& chunk) {
  StreamStep step;
  Json copy = chunk;
  feed(copy, step);
  return step;
}

void ChatCompletionsStreamAssembler::feed(Json& chunk, StreamStep& step) {
  mapper_._raise_if_response_error(chunk);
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
    return;
  }
  if (keep_chunks_) chunks_.push_back(std::move(chunk));
}

StreamEnd ChatCompletionsStreamAssembler::finish() {
  StreamEnd end;
  blocks_.switch_to("", buffer_, output_, end.events);
  make_tool_calls();
  mapper_._normalize_output_tool_calls(output_);
  auto citations = citation_output_.citations();
  if (!citations.empty()) output_.add_citation(std::move(citations));
  if (keep_chunks_) output_.metadata[Key::RAW_RESPONSE] = std::move(chunks_);
  end.output = std::move(output_);
  return end;
}

void ChatCompletionsStreamAssembler::make_tool_calls() {
  // Each call goes where its index first came; the earlier ones already stand before it.
  std::size_t placed = 0;
  for (PendingCall& call : calls_) {
    qorv_inference::schema::LMOutput made;
    made.add_tool_call(mixin::BlockAccumulator::make_tool_call(
        call.key, call.id ? Json(*call.id) : Json(), call.name ? Json(*call.name) : Json(),
        Json(call.arguments)));
    const auto at = static_cast<std::ptrdiff_t>(call.position + placed);
    output_.outputs.insert(output_.outputs.begin() + at, std::move(made.outputs.front()));
    ++placed;
  }
  calls_.clear();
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
  // Closes an open text or thinking block: it stands before the calls that follow it.
  blocks_.switch_to(StreamBufferType::TOOL_CALL, buffer_, output_, events);
  for (const Json& fragment : tool_calls) {
    const Json& index = member(fragment, WireKey::INDEX);
    std::string key = index.is_string() ? index.get<std::string>() : index.dump();
    const Json& function = member(fragment, Key::FUNCTION);
    const Json& arguments = member(function, Key::ARGUMENTS);
    // A null piece adds nothing; a first piece with null arguments starts from the empty text.
    const std::string_view piece = arguments.is_string()
                                       ? std::string_view(arguments.get_ref<const std::string&>())
                                       : std::string_view();
    // Only the index tells calls apart; a call ends with the stream, not when another index
    // comes, so fragments of several calls may interleave.
    PendingCall* call = nullptr;
    for (PendingCall& pending : calls_) {
      if (pending.key == key) {
        call = &pending;
        break;
      }
    }
    if (call == nullptr) {
      call = &calls_.emplace_back();
      call->key = std::move(key);
      call->position = output_.outputs.size();
    }
    // The id and name are those of the first fragment of the index that carries them.
    if (!call->id) call->id = optional_text(member(fragment, Key::ID));
    if (!call->name) call->name = optional_text(member(function, Key::NAME));
    call->arguments += piece;
  }
}

std::string ChatCompletionsStreamAssembler::streamed_text() const {
  std::string text;
  for (const std::string& piece : output_.texts()) text += piece;
  return text + buffer_.text;
}

Json ChatCompletionsStreamAssembler::raw_tool_calls() const {
  Json calls = Json::array();
  for (const PendingCall& call : calls_) {
    calls.push_back(Json{{Key::ID, call.id ? Json(*call.id) : Json()},
                         {Key::NAME, call.name ? Json(*call.name) : Json()},
                         {Key::ARGUMENTS, call.arguments}});
  }
  return calls;
}

}  // namespace qorv_inference::lm_invoker::openai_chat_completions
