#include "qorv_inference/lm_invoker/google/output.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>

#include "qorv_clients/provider_error.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_access.hpp"
#include "qorv_inference/lm_invoker/schema/google.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/events.hpp"

namespace qorv_inference::lm_invoker::google {

namespace qs = ::qorv_inference::schema;
using qorv_core::Json;
using qorv_core::json_member;
using qs::LMOutput;
namespace wire = lm_invoker::schema::google;

namespace {

std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

bool truthy(const Json& value) {
  return value.is_boolean() && value.get<bool>();
}

const Json& first_candidate(const Json& response) {
  const Json& candidates = json_member(response, "candidates");
  static const Json none = nullptr;
  return candidates.is_array() && !candidates.empty() ? candidates.front() : none;
}

// Every part of every candidate, in order, with its candidate; a candidate without content
// gives none.
template <typename F>
void for_each_part(const Json& response, F visit) {
  const Json& candidates = json_member(response, "candidates");
  if (!candidates.is_array()) return;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Json& parts = json_member(json_member(candidates[i], "content"), "parts");
    if (!parts.is_array()) continue;
    for (const Json& part : parts) visit(part, candidates[i], i);
  }
}

// The candidate's own index. The service leaves out an index of 0: a candidate without one is
// candidate 0 when the others of its response are numbered, and otherwise counts by its place.
std::int64_t candidate_key(const Json& candidates, std::size_t position) {
  auto index_of = [](const Json& candidate) -> std::optional<std::int64_t> {
    const Json& index = json_member(candidate, "index");
    if (!index.is_number_integer() || index.get<std::int64_t>() < 0) return std::nullopt;
    return index.get<std::int64_t>();
  };
  if (auto own = index_of(candidates[position])) return *own;
  for (const Json& other : candidates) {
    if (index_of(other)) return 0;
  }
  return static_cast<std::int64_t>(position);
}

// A token count: absent or null is none; anything but a whole number is a broken answer.
std::optional<std::int64_t> count_of(const Json& usage, std::string_view key) {
  const Json& value = json_member(usage, key);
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
  const Json& call = json_member(part, "functionCall");
  qs::ToolCall out;
  out.name = text_of(json_member(call, "name"));
  // The function's name is the id: the answering function response is named by it.
  out.id = out.name;
  const Json& args = json_member(call, "args");
  out.args = args.is_object() ? args : Json::object();
  const Json& signature = json_member(part, "thoughtSignature");
  if (signature.is_string())
    out.data = qs::attachment::detail::b64decode(signature.get<std::string>());
  return out;
}

// The steps of a JSON path such as "$.rows[0]['a b'].name": member names and list places.
using PathStep = std::variant<std::string, std::size_t>;

// Places past the end of a list are filled with nulls; this many at most, so a hostile path
// cannot make a huge list.
constexpr std::size_t MAX_ARGUMENT_INDEX = 1 << 16;

[[noreturn]] void bad_path(std::string_view path, std::string_view why) {
  throw qorv_core::ValueError("The function call argument path '" + std::string(path) + "' " +
                              std::string(why) + ".");
}

std::vector<PathStep> path_steps(std::string_view path) {
  std::vector<PathStep> steps;
  if (path.empty() || path.front() != '$') bad_path(path, "does not start with '$'");
  std::size_t at = 1;
  while (at < path.size()) {
    if (path[at] == '.') {
      const std::size_t end = path.find_first_of(".[", at + 1);
      std::string name(path.substr(at + 1, end == std::string_view::npos ? end : end - at - 1));
      if (name.empty()) bad_path(path, "has an empty member name");
      steps.emplace_back(std::move(name));
      at = end == std::string_view::npos ? path.size() : end;
    } else if (path[at] == '[' && at + 1 < path.size() &&
               (path[at + 1] == '\'' || path[at + 1] == '"')) {
      const char quote = path[at + 1];
      std::string name;
      std::size_t i = at + 2;
      for (; i < path.size() && path[i] != quote; ++i) {
        if (path[i] == '\\' && i + 1 < path.size()) ++i;
        name += path[i];
      }
      if (i + 1 >= path.size() || path[i + 1] != ']') bad_path(path, "has an unclosed member name");
      steps.emplace_back(std::move(name));
      at = i + 2;
    } else if (path[at] == '[') {
      const std::size_t end = path.find(']', at);
      const std::string_view digits =
          end == std::string_view::npos ? std::string_view{} : path.substr(at + 1, end - at - 1);
      if (digits.empty() || digits.size() > 6 ||
          digits.find_first_not_of("0123456789") != std::string_view::npos) {
        bad_path(path, "has a list place that is not a number");
      }
      const std::size_t index = std::stoul(std::string(digits));
      if (index > MAX_ARGUMENT_INDEX) bad_path(path, "names a list place too far");
      steps.emplace_back(index);
      at = end + 1;
    } else {
      bad_path(path, "is not a JSON path");
    }
  }
  if (steps.empty()) bad_path(path, "names no argument");
  return steps;
}

// The value at `path` inside `args`, made (with the members and lists on the way) when absent.
Json& argument_at(Json& args, std::string_view path) {
  Json* at = &args;
  for (const PathStep& step : path_steps(path)) {
    if (const auto* name = std::get_if<std::string>(&step)) {
      if (at->is_null()) *at = Json::object();
      if (!at->is_object()) bad_path(path, "goes into a value that is not a mapping");
      at = &(*at)[*name];
    } else {
      const std::size_t index = std::get<std::size_t>(step);
      if (at->is_null()) *at = Json::array();
      if (!at->is_array()) bad_path(path, "goes into a value that is not a list");
      while (at->size() <= index) at->push_back(nullptr);
      at = &(*at)[index];
    }
  }
  return *at;
}

// Applies the argument pieces of one function-call piece: a text value goes on the text its
// path holds while the piece before said it would continue; any other value is set.
void apply_partial_args(const Json& pieces, Json& args, PendingCall& pending) {
  if (!pieces.is_array()) return;
  for (const Json& piece : pieces) {
    const std::string path = text_of(json_member(piece, "jsonPath"));
    auto continuing = std::find(pending.continuing.begin(), pending.continuing.end(), path);
    const bool goes_on = continuing != pending.continuing.end();
    if (goes_on) pending.continuing.erase(continuing);
    const Json& text = json_member(piece, "stringValue");
    if (text.is_string()) {
      Json& value = argument_at(args, path);
      if (goes_on && value.is_string()) {
        value.get_ref<std::string&>() += text.get_ref<const std::string&>();
      } else {
        value = text;
      }
    } else if (!json_member(piece, "numberValue").is_null()) {
      argument_at(args, path) = json_member(piece, "numberValue");
    } else if (!json_member(piece, "boolValue").is_null()) {
      argument_at(args, path) = json_member(piece, "boolValue");
    } else if (piece.is_object() && piece.contains("nullValue")) {
      argument_at(args, path) = nullptr;
    } else if (!path.empty()) {
      argument_at(args, path);  // a text that has not begun yet, or a bad path
    }
    if (truthy(json_member(piece, "willContinue"))) pending.continuing.push_back(path);
  }
}

// Adds the tool call of a function-call part, or merges the part into the call whose last
// piece said it would continue (`willContinue`): a later piece carries no name, only more of
// the arguments. A piece without a name that continues nothing is dropped: a tool named ""
// cannot be called.
void add_tool_call_piece(const Json& part, LMOutput& output, std::optional<PendingCall>& pending) {
  const Json& call = json_member(part, "functionCall");
  const std::string name = text_of(json_member(call, "name"));
  qs::ToolCall* target = nullptr;
  if (pending) {
    auto* open = std::get_if<qs::ToolCall>(&output.outputs.at(pending->item).output);
    if (open && (name.empty() || name == open->name)) {
      target = open;
    } else {
      pending.reset();
    }
  }
  if (target) {
    const Json& args = json_member(call, "args");
    if (args.is_object()) {
      for (const auto& [key, value] : args.items()) target->args[key] = value;
    }
    const Json& signature = json_member(part, "thoughtSignature");
    if (!target->data && signature.is_string()) {
      target->data = qs::attachment::detail::b64decode(signature.get<std::string>());
    }
  } else {
    if (name.empty()) return;
    output.add_tool_call(tool_call_of(part));
    pending = PendingCall{.item = output.outputs.size() - 1};
    target = &std::get<qs::ToolCall>(output.outputs.back().output);
  }
  apply_partial_args(json_member(call, "partialArgs"), target->args, *pending);
  if (!truthy(json_member(call, "willContinue"))) pending.reset();
}

bool is_answer_text(const Json& part) {
  return !text_of(json_member(part, "text")).empty() && !truthy(json_member(part, "thought"));
}

bool is_thought(const Json& part, const OutputSettings& settings) {
  return settings.thinking_enabled && !text_of(json_member(part, "text")).empty() &&
         truthy(json_member(part, "thought"));
}

bool is_tool_call(const Json& part, const OutputSettings& settings) {
  return settings.has_tools && json_member(part, "functionCall").is_object();
}

void add_code(const Json& part, LMOutput& output) {
  const Json& code = json_member(part, "executableCode");
  output.add_code_exec_result(qs::CodeExecResult{.id = text_of(json_member(code, "id")),
                                                 .code = text_of(json_member(code, "code"))});
}

void add_code_result(const Json& part, LMOutput& output) {
  const Json& result = json_member(part, "codeExecutionResult");
  if (!result.is_object()) return;
  std::string text = text_of(json_member(result, "output"));
  if (text.empty()) return;
  const std::string id = text_of(json_member(result, "id"));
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
  return text_of(json_member(first_candidate(response), "finishReason")) == "MAX_TOKENS";
}

std::vector<qorv_core::Chunk> citations_of_candidate(const Json& candidate) {
  std::vector<qorv_core::Chunk> out;
  const Json& chunks = json_member(json_member(candidate, "groundingMetadata"), "groundingChunks");
  if (!chunks.is_array()) return out;
  for (const Json& chunk : chunks) {
    const Json& retrieved = json_member(chunk, "retrievedContext");
    if (retrieved.is_object()) {
      out.push_back(qorv_core::Chunk{
          .content = text_of(json_member(retrieved, wire::Key::TEXT)),
          .metadata = record_fields(
              retrieved, {"document_name", "rag_chunk", "text", "title", "uri"}, wire::Key::TEXT)});
    }
    const Json& web = json_member(chunk, "web");
    if (web.is_object()) {
      out.push_back(qorv_core::Chunk{.content = "",
                                     .metadata = record_fields(web, {"domain", "title", "uri"})});
    }
  }
  return out;
}

// The token usage of a response or chunk, replacing an earlier one.
void set_usage(const Json& response, LMOutput& output) {
  const Json& usage = json_member(response, "usageMetadata");
  const std::int64_t prompt = count_of(usage, "promptTokenCount").value_or(0);
  const std::int64_t tool_prompt = count_of(usage, "toolUsePromptTokenCount").value_or(0);
  const std::int64_t candidates_count = count_of(usage, "candidatesTokenCount").value_or(0);
  const std::optional<std::int64_t> thoughts = count_of(usage, "thoughtsTokenCount");
  const std::optional<std::int64_t> cached = count_of(usage, "cachedContentTokenCount");
  output.token_usage = qs::TokenUsage::from_token_details(prompt + tool_prompt,
                                                          candidates_count + thoughts.value_or(0),
                                                          cached, std::nullopt, thoughts);
}

void set_finish_details(const Json& candidate, LMOutput& output) {
  Json details = Json::object();
  details[wire::Key::FINISH_REASON] = json_member(candidate, "finishReason");
  details[wire::Key::FINISH_MESSAGE] = json_member(candidate, "finishMessage");
  output.finish_details = std::move(details);
}

// A prompt the service refused has no candidate, only the reason.
void set_block_details(const Json& response, LMOutput& output) {
  const Json& feedback = json_member(response, "promptFeedback");
  const Json& reason = json_member(feedback, "blockReason");
  if (!reason.is_string()) return;
  Json details = Json::object();
  details[wire::Key::FINISH_REASON] = reason;
  details[wire::Key::FINISH_MESSAGE] = json_member(feedback, "blockReasonMessage");
  output.finish_details = std::move(details);
}

bool has_finish_reason(const Json& candidate) {
  return !json_member(candidate, "finishReason").is_null();
}

}  // namespace

std::vector<qorv_core::Chunk> citations_of(const Json& response) {
  return citations_of_candidate(first_candidate(response));
}

void process_analytics(const Json& response, LMOutput& output) {
  const Json& candidates = json_member(response, "candidates");
  if (!candidates.is_array() || candidates.empty()) {
    set_block_details(response, output);
    return;
  }
  const Json& candidate = candidates.front();
  if (!has_finish_reason(candidate)) return;
  set_usage(response, output);
  set_finish_details(candidate, output);
}

void process_standard_output(const Json& response, LMOutput& output,
                             const OutputSettings& settings) {
  const bool truncated = stopped_at_limit(response);
  // A call in pieces continues within its own candidate only.
  std::optional<PendingCall> call;
  std::size_t call_candidate = 0;
  for_each_part(response, [&](const Json& part, const Json&, std::size_t candidate) {
    if (candidate != call_candidate) call.reset();
    call_candidate = candidate;
    if (is_answer_text(part)) {
      std::string text = text_of(json_member(part, "text"));
      if (settings.structured) {
        output.add_structured(
            std::vector<qs::StructuredOutput>{settings.structured(text, truncated)});
      } else {
        output.add_text(std::move(text));
      }
    }
    if (is_tool_call(part, settings)) add_tool_call_piece(part, output, call);
    if (is_thought(part, settings)) {
      output.add_thinking(qs::Thinking{.thinking = text_of(json_member(part, "text"))});
    }
    if (json_member(part, "executableCode").is_object()) add_code(part, output);
    add_code_result(part, output);
    const Json& inline_data = json_member(part, "inlineData");
    if (settings.image_generation && inline_data.is_object()) {
      std::string bytes =
          qs::attachment::detail::b64decode(text_of(json_member(inline_data, "data")));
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

void StreamAssembler::flush_text(Candidate& candidate, std::vector<qorv_core::Event>& events) {
  if (candidate.text.empty()) return;
  events.push_back(qs::ResponseEvent::end(candidate.block_id));
  candidate.output.add_text(std::move(candidate.text));
  candidate.text.clear();
  candidate.block_id.clear();
}

void StreamAssembler::feed_part(const Json& part, Candidate& candidate, bool truncated,
                                std::vector<qorv_core::Event>& events) {
  if (is_answer_text(part)) {
    std::string text = text_of(json_member(part, "text"));
    if (settings_.structured) {
      candidate.output.add_structured(
          std::vector<qs::StructuredOutput>{settings_.structured(text, truncated)});
    } else {
      if (candidate.text.empty()) {
        candidate.block_id = new_id();
        events.push_back(qs::ResponseEvent::start(candidate.block_id));
      }
      events.push_back(qs::ResponseEvent::content(candidate.block_id, text));
      candidate.text += text;
    }
  }
  if (is_tool_call(part, settings_)) {
    flush_text(candidate, events);
    add_tool_call_piece(part, candidate.output, candidate.call);
  }
  if (is_thought(part, settings_)) {
    flush_text(candidate, events);
    std::string thought = text_of(json_member(part, "text"));
    candidate.output.add_thinking(qs::Thinking{.thinking = thought});
    std::string id = new_id();
    events.push_back(qs::ThinkingEvent::start(id));
    events.push_back(qs::ThinkingEvent::content(id, std::move(thought)));
    events.push_back(qs::ThinkingEvent::end(id));
  }
  if (json_member(part, "executableCode").is_object()) {
    // Code closes the open text block, so the streamed items keep the part order of the
    // standard answer (text, code, text) instead of moving the code ahead of the text.
    flush_text(candidate, events);
    std::string id = new_id();
    events.push_back(qs::CodeEvent::start(id));
    events.push_back(qs::CodeEvent::content(
        id, text_of(json_member(json_member(part, "executableCode"), "code"))));
    events.push_back(qs::CodeEvent::end(id));
    add_code(part, candidate.output);
  }
  add_code_result(part, candidate.output);
}

void StreamAssembler::feed(const Json& chunk, StreamStep& step) {
  step.mark_first_chunk = true;
  const Json& candidates = json_member(chunk, "candidates");
  if (!candidates.is_array() || candidates.empty()) {
    set_block_details(chunk, output_);
    blocked_ =
        blocked_ || json_member(json_member(chunk, "promptFeedback"), "blockReason").is_string();
    return;
  }
  // The first candidate is the one a whole response lists first: its citations and finish
  // details are the output's. The usage of any chunk that finishes a candidate covers those
  // before it.
  bool finishing = false;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Json& record = candidates[i];
    const std::int64_t key = candidate_key(candidates, i);
    Candidate& candidate = candidates_[key];
    const bool truncated = text_of(json_member(record, "finishReason")) == "MAX_TOKENS";
    const Json& parts = json_member(json_member(record, "content"), "parts");
    // The first candidate streams as it comes; the events of the others wait for the end, so
    // that one block at a time is open and the events follow the order of the output.
    std::vector<qorv_core::Event>& events = key == 0 ? step.events : candidate.held;
    if (parts.is_array()) {
      for (const Json& part : parts) feed_part(part, candidate, truncated, events);
    }
    if (key == 0) {
      std::vector<qorv_core::Chunk> citations = citations_of_candidate(record);
      citations_.insert(citations_.end(), std::make_move_iterator(citations.begin()),
                        std::make_move_iterator(citations.end()));
    }
    if (has_finish_reason(record)) {
      finishing = true;
      candidate.finished = true;
      if (key == 0 || !first_finished_) set_finish_details(record, output_);
      first_finished_ = first_finished_ || key == 0;
    }
  }
  if (finishing) set_usage(chunk, output_);
  blocked_ =
      blocked_ || json_member(json_member(chunk, "promptFeedback"), "blockReason").is_string();
}

StreamEnd StreamAssembler::finish() {
  // The service ends every candidate with a finish reason (or the prompt with the reason it
  // was blocked): a stream without one was cut between two events.
  const bool finished =
      blocked_ || (!candidates_.empty() &&
                   std::all_of(candidates_.begin(), candidates_.end(),
                               [](const auto& entry) { return entry.second.finished; }));
  if (!finished) {
    throw qorv_clients::ProviderError("httpx.RemoteProtocolError",
                                      "The stream ended before the model finished its answer.");
  }
  StreamEnd end;
  for (auto& [key, candidate] : candidates_) {
    end.events.insert(end.events.end(), std::make_move_iterator(candidate.held.begin()),
                      std::make_move_iterator(candidate.held.end()));
    flush_text(candidate, end.events);
    for (qs::LMOutputItem& item : candidate.output.outputs) {
      output_.outputs.push_back(std::move(item));
    }
  }
  candidates_.clear();
  if (!citations_.empty()) output_.add_citation(std::move(citations_));
  citations_.clear();
  end.output = std::move(output_);
  return end;
}

}  // namespace qorv_inference::lm_invoker::google
