#include "qorv_inference/lm_invoker/google/output.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "qorv_clients/provider_error.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_inference/lm_invoker/schema/google.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/events.hpp"

namespace qorv_inference::lm_invoker::google {

namespace qs = ::qorv_inference::schema;
using qorv_core::Json;
using qs::LMOutput;
namespace wire = lm_invoker::schema::google;

namespace {

const Json& member(const Json& value, std::string_view key) {
  static const Json none = nullptr;
  if (!value.is_object()) return none;
  auto it = value.find(key);
  return it == value.end() ? none : *it;
}

std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

bool truthy(const Json& value) {
  return value.is_boolean() && value.get<bool>();
}

const Json& first_candidate(const Json& response) {
  const Json& candidates = member(response, "candidates");
  static const Json none = nullptr;
  return candidates.is_array() && !candidates.empty() ? candidates.front() : none;
}

// Every part of every candidate, in order; a candidate without content gives none.
template <typename F>
void for_each_part(const Json& response, F visit) {
  const Json& candidates = member(response, "candidates");
  if (!candidates.is_array()) return;
  for (const Json& candidate : candidates) {
    const Json& parts = member(member(candidate, "content"), "parts");
    if (!parts.is_array()) continue;
    for (const Json& part : parts) visit(part);
  }
}

// A token count: absent or null is none; anything but a whole number is a broken answer.
std::optional<std::int64_t> count_of(const Json& usage, std::string_view key) {
  const Json& value = member(usage, key);
  if (value.is_null()) return std::nullopt;
  if (!value.is_number_integer() || value.get<std::int64_t>() < 0) {
    throw qorv_core::ValueError("The usage field '" + std::string(key) +
                                "' of the Google response is not a token count.");
  }
  return value.get<std::int64_t>();
}

std::string snake_case(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// A source record as the provider library's record shows it: its declared fields (none when
// absent), then any further field the service sent; snake_case names.
Json record_fields(const Json& record, std::initializer_list<std::string_view> declared,
                   std::string_view skip = {}) {
  Json out = Json::object();
  for (std::string_view field : declared) {
    if (field == skip) continue;
    out[std::string(field)] = nullptr;
  }
  if (record.is_object()) {
    for (const auto& [key, value] : record.items()) {
      std::string name = snake_case(key);
      if (name == skip) continue;
      out[name] = value;
    }
  }
  return out;
}

qs::ToolCall tool_call_of(const Json& part) {
  const Json& call = member(part, "functionCall");
  qs::ToolCall out;
  out.name = text_of(member(call, "name"));
  // The function's name is the id: the answering function response is named by it.
  out.id = out.name;
  const Json& args = member(call, "args");
  out.args = args.is_object() ? args : Json::object();
  const Json& signature = member(part, "thoughtSignature");
  if (signature.is_string())
    out.data = qs::attachment::detail::b64decode(signature.get<std::string>());
  return out;
}

bool is_answer_text(const Json& part) {
  return !text_of(member(part, "text")).empty() && !truthy(member(part, "thought"));
}

bool is_thought(const Json& part, const OutputSettings& settings) {
  return settings.thinking_enabled && !text_of(member(part, "text")).empty() &&
         truthy(member(part, "thought"));
}

bool is_tool_call(const Json& part, const OutputSettings& settings) {
  return settings.has_tools && member(part, "functionCall").is_object();
}

void add_code(const Json& part, LMOutput& output) {
  const Json& code = member(part, "executableCode");
  output.add_code_exec_result(
      qs::CodeExecResult{.id = text_of(member(code, "id")), .code = text_of(member(code, "code"))});
}

void add_code_result(const Json& part, LMOutput& output) {
  const Json& result = member(part, "codeExecutionResult");
  if (!result.is_object()) return;
  std::string text = text_of(member(result, "output"));
  if (text.empty()) return;
  const std::string id = text_of(member(result, "id"));
  // The newest open code item of the same id takes the result.
  for (auto it = output.outputs.rbegin(); it != output.outputs.rend(); ++it) {
    if (it->type != qorv_core::enum_text(qs::LMOutputType::CODE_EXEC_RESULT)) continue;
    auto* record = std::get_if<qs::CodeExecResult>(&it->output);
    if (!record || record->id != id) continue;
    record->id.clear();
    record->output.push_back(std::move(text));
    return;
  }
}

bool stopped_at_limit(const Json& response) {
  return text_of(member(first_candidate(response), "finishReason")) == "MAX_TOKENS";
}

}  // namespace

std::vector<qorv_core::Chunk> citations_of(const Json& response) {
  std::vector<qorv_core::Chunk> out;
  const Json& chunks =
      member(member(first_candidate(response), "groundingMetadata"), "groundingChunks");
  if (!chunks.is_array()) return out;
  for (const Json& chunk : chunks) {
    const Json& retrieved = member(chunk, "retrievedContext");
    if (retrieved.is_object()) {
      out.push_back(qorv_core::Chunk{
          .content = text_of(member(retrieved, wire::Key::TEXT)),
          .metadata = record_fields(
              retrieved, {"document_name", "rag_chunk", "text", "title", "uri"}, wire::Key::TEXT)});
    }
    const Json& web = member(chunk, "web");
    if (web.is_object()) {
      out.push_back(qorv_core::Chunk{.content = "",
                                     .metadata = record_fields(web, {"domain", "title", "uri"})});
    }
  }
  return out;
}

void process_analytics(const Json& response, LMOutput& output) {
  const Json& candidates = member(response, "candidates");
  if (!candidates.is_array() || candidates.empty()) {
    const Json& feedback = member(response, "promptFeedback");
    const Json& reason = member(feedback, "blockReason");
    if (reason.is_string()) {
      Json details = Json::object();
      details[wire::Key::FINISH_REASON] = reason;
      details[wire::Key::FINISH_MESSAGE] = member(feedback, "blockReasonMessage");
      output.finish_details = std::move(details);
    }
    return;
  }
  const Json& candidate = candidates.front();
  const Json& reason = member(candidate, "finishReason");
  if (reason.is_null()) return;
  const Json& usage = member(response, "usageMetadata");
  const std::int64_t prompt = count_of(usage, "promptTokenCount").value_or(0);
  const std::int64_t tool_prompt = count_of(usage, "toolUsePromptTokenCount").value_or(0);
  const std::int64_t candidates_count = count_of(usage, "candidatesTokenCount").value_or(0);
  const std::optional<std::int64_t> thoughts = count_of(usage, "thoughtsTokenCount");
  const std::optional<std::int64_t> cached = count_of(usage, "cachedContentTokenCount");
  output.token_usage = qs::TokenUsage::from_token_details(prompt + tool_prompt,
                                                          candidates_count + thoughts.value_or(0),
                                                          cached, std::nullopt, thoughts);
  Json details = Json::object();
  details[wire::Key::FINISH_REASON] = reason;
  details[wire::Key::FINISH_MESSAGE] = member(candidate, "finishMessage");
  output.finish_details = std::move(details);
}

void process_standard_output(const Json& response, LMOutput& output,
                             const OutputSettings& settings) {
  const bool truncated = stopped_at_limit(response);
  for_each_part(response, [&](const Json& part) {
    if (is_answer_text(part)) {
      std::string text = text_of(member(part, "text"));
      if (settings.structured) {
        output.add_structured(
            std::vector<qs::StructuredOutput>{settings.structured(text, truncated)});
      } else {
        output.add_text(std::move(text));
      }
    }
    if (is_tool_call(part, settings)) output.add_tool_call(tool_call_of(part));
    if (is_thought(part, settings)) {
      output.add_thinking(qs::Thinking{.thinking = text_of(member(part, "text"))});
    }
    if (member(part, "executableCode").is_object()) add_code(part, output);
    add_code_result(part, output);
    const Json& inline_data = member(part, "inlineData");
    if (settings.image_generation && inline_data.is_object()) {
      std::string bytes = qs::attachment::detail::b64decode(text_of(member(inline_data, "data")));
      // The MIME type comes from the bytes, not from what the service declared.
      output.add_attachment(std::make_shared<const qs::attachment::Attachment>(
          qs::attachment::Attachment::from_bytes(std::move(bytes))));
    }
  });
  std::vector<qorv_core::Chunk> citations = citations_of(response);
  if (!citations.empty()) output.add_citation(std::move(citations));
  process_analytics(response, output);
}

LMOutput process_standard_output(const Json& response, const OutputSettings& settings) {
  LMOutput output;
  process_standard_output(response, output, settings);
  return output;
}

// ---- StreamAssembler ----

StreamAssembler::StreamAssembler(OutputSettings settings) : settings_(std::move(settings)) {}

std::string StreamAssembler::new_id() const {
  return settings_.make_id ? settings_.make_id() : qs::attachment::detail::uuid4();
}

void StreamAssembler::flush_text(std::vector<qorv_core::Event>& events) {
  if (text_.empty()) return;
  events.push_back(qs::ResponseEvent::end(block_id_));
  output_.add_text(std::move(text_));
  text_.clear();
  block_id_.clear();
}

void StreamAssembler::feed(const Json& chunk, StreamStep& step) {
  step.mark_first_chunk = true;
  auto& events = step.events;
  const bool truncated = stopped_at_limit(chunk);
  for_each_part(chunk, [&](const Json& part) {
    if (is_answer_text(part)) {
      std::string text = text_of(member(part, "text"));
      if (settings_.structured) {
        output_.add_structured(
            std::vector<qs::StructuredOutput>{settings_.structured(text, truncated)});
      } else {
        if (text_.empty()) {
          block_id_ = new_id();
          events.push_back(qs::ResponseEvent::start(block_id_));
        }
        events.push_back(qs::ResponseEvent::content(block_id_, text));
        text_ += text;
      }
    }
    if (is_tool_call(part, settings_)) {
      flush_text(events);
      output_.add_tool_call(tool_call_of(part));
    }
    if (is_thought(part, settings_)) {
      flush_text(events);
      std::string thought = text_of(member(part, "text"));
      output_.add_thinking(qs::Thinking{.thinking = thought});
      std::string id = new_id();
      events.push_back(qs::ThinkingEvent::start(id));
      events.push_back(qs::ThinkingEvent::content(id, std::move(thought)));
      events.push_back(qs::ThinkingEvent::end(id));
    }
    if (member(part, "executableCode").is_object()) {
      // Code closes the open text block, so the streamed items keep the part order of the
      // standard answer (text, code, text) instead of moving the code ahead of the text.
      flush_text(events);
      std::string id = new_id();
      events.push_back(qs::CodeEvent::start(id));
      events.push_back(
          qs::CodeEvent::content(id, text_of(member(member(part, "executableCode"), "code"))));
      events.push_back(qs::CodeEvent::end(id));
      add_code(part, output_);
    }
    add_code_result(part, output_);
  });
  std::vector<qorv_core::Chunk> citations = citations_of(chunk);
  citations_.insert(citations_.end(), std::make_move_iterator(citations.begin()),
                    std::make_move_iterator(citations.end()));
  process_analytics(chunk, output_);
  const Json& first = first_candidate(chunk);
  finished_ = finished_ || !member(first, "finishReason").is_null() ||
              member(member(chunk, "promptFeedback"), "blockReason").is_string();
}

StreamEnd StreamAssembler::finish() {
  // The service ends every answer with a finish reason (or a blocked prompt's reason): a
  // stream without one was cut between two events.
  if (!finished_) {
    throw qorv_clients::ProviderError("httpx.RemoteProtocolError",
                                      "The stream ended before the model finished its answer.");
  }
  StreamEnd end;
  flush_text(end.events);
  if (!citations_.empty()) output_.add_citation(std::move(citations_));
  citations_.clear();
  end.output = std::move(output_);
  return end;
}

}  // namespace qorv_inference::lm_invoker::google
