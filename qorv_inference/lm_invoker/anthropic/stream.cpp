#include "qorv_inference/lm_invoker/anthropic/stream.hpp"

#include <array>
#include <utility>

#include "qorv_clients/anthropic/client.hpp"
#include "qorv_clients/provider_error.hpp"
#include "qorv_clients/rest.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/lm_invoker/anthropic/citations.hpp"
#include "qorv_inference/lm_invoker/schema/anthropic.hpp"
#include "qorv_inference/schema/events.hpp"
#include "qorv_support/crypto/uuid.hpp"

namespace qorv_inference::lm_invoker::anthropic {

using qorv_core::Json;
namespace wire = lm_invoker::schema::anthropic;
using qorv_inference::schema::CodeEvent;
using qorv_inference::schema::ResponseEvent;
using qorv_inference::schema::ThinkingEvent;
using wire::Key;
using wire::OutputType;

namespace {

constexpr std::string_view INVALID_RESPONSE = "anthropic.APIResponseValidationError";

const std::string& text_ref(const Json& value) {
  static const std::string empty;
  return value.is_string() ? value.get_ref<const std::string&>() : empty;
}

const std::string& type_of(const Json& value) {
  return text_ref(get_value(value, Key::TYPE));
}

// Blocks whose input arrives as fragments of JSON text.
bool tracks_input(const Json& block) {
  const std::string& type = type_of(block);
  return type == OutputType::TOOL_USE || type == OutputType::SERVER_TOOL_USE ||
         type == OutputType::MCP_TOOL_USE;
}

// The error an "error" event stands for, as the client's event reader raises it: the class
// its error type names, the provider's message, the event as the body.
[[noreturn]] void raise_stream_error(const Json& event) {
  const Json& error = get_value(event, Key::ERROR);
  const std::string& type = type_of(error);
  std::string message = text_ref(get_value(error, Key::MESSAGE));
  if (message.empty()) message = "The stream reported an error.";
  qorv_clients::ProviderError failure(
      qorv_clients::anthropic::error_type_name_of(type).value_or("anthropic.APIError"),
      std::move(message));
  if (!type.empty()) {
    failure.code = type;
    failure.error_code = type;
  }
  failure.body = event;
  throw failure;
}

// Appends in place: a long answer must not be copied once per delta.
void append(Json& block, std::string_view key, const std::string& piece) {
  Json& field = block[key];
  if (!field.is_string()) field = std::string();
  field.get_ref<std::string&>() += piece;
}

[[noreturn]] void raise_invalid(std::string message) {
  throw qorv_clients::ProviderError(std::string(INVALID_RESPONSE), std::move(message));
}

[[noreturn]] void raise_input_not_json(const Json& block) {
  raise_invalid("The input of the tool use block " +
                qorv_core::py_repr(text_ref(get_value(block, Key::ID))) +
                " streamed by the model is not JSON.");
}

// JSON text the model was cut off inside, read as the provider's client reads it: a string,
// number or word the cut may have shortened is left out (a string key with it), then a
// dangling comma or colon, and whatever is still open is closed. None when even that is no
// JSON.
std::optional<Json> read_cut_json(std::string_view text) {
  enum class Kind { OPEN, CLOSE, COLON, COMMA, STRING, SCALAR, OTHER };
  struct Token {
    Kind kind;
    std::size_t end;
    bool key = false;  // a string that names an object member
  };
  std::vector<Token> tokens;
  std::vector<char> open;  // the closers the text still owes, innermost last
  bool after_key_or_comma = false;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto in_object = [&open] { return !open.empty() && open.back() == '}'; };
  while (i < n) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '{' || c == '[') {
      open.push_back(c == '{' ? '}' : ']');
      tokens.push_back({Kind::OPEN, ++i});
      after_key_or_comma = true;
    } else if (c == '}' || c == ']') {
      if (!open.empty()) open.pop_back();
      tokens.push_back({Kind::CLOSE, ++i});
      after_key_or_comma = false;
    } else if (c == ':' || c == ',') {
      tokens.push_back({c == ':' ? Kind::COLON : Kind::COMMA, ++i});
      after_key_or_comma = c == ',';
    } else if (c == '"') {
      std::size_t j = i + 1;
      while (j < n && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      if (j >= n) break;  // cut inside the string
      const bool key = in_object() && after_key_or_comma;
      tokens.push_back({Kind::STRING, i = j + 1, key});
      after_key_or_comma = false;
    } else {
      std::size_t j = i;
      while (j < n && std::string_view(" \t\n\r{}[]:,\"").find(text[j]) == std::string_view::npos)
        ++j;
      const std::string_view word = text.substr(i, j - i);
      // A number at the very end may lack digits; a word other than these three is cut.
      const bool whole = j < n ? true : word == "true" || word == "false" || word == "null";
      if (!whole) break;
      tokens.push_back({Kind::SCALAR, i = j});
      after_key_or_comma = false;
    }
  }
  // Left out: a dangling comma, a colon with its key, a key without its colon.
  while (!tokens.empty()) {
    const Token& last = tokens.back();
    if (last.kind == Kind::COMMA || (last.kind == Kind::STRING && last.key)) {
      tokens.pop_back();
    } else if (last.kind == Kind::COLON) {
      tokens.pop_back();
      if (!tokens.empty() && tokens.back().kind == Kind::STRING) tokens.pop_back();
    } else {
      break;
    }
  }
  if (tokens.empty()) return std::nullopt;
  std::string whole(text.substr(0, tokens.back().end));
  // What is open at the last token kept, closed in order.
  std::vector<char> owed;
  for (std::size_t k = 0; k < whole.size(); ++k) {
    const char c = whole[k];
    if (c == '"') {
      ++k;
      while (k < whole.size() && whole[k] != '"') k += whole[k] == '\\' ? 2 : 1;
    } else if (c == '{' || c == '[') {
      owed.push_back(c == '{' ? '}' : ']');
    } else if ((c == '}' || c == ']') && !owed.empty()) {
      owed.pop_back();
    }
  }
  whole.append(owed.rbegin(), owed.rend());
  return qorv_clients::rest::read_json(whole);
}

}  // namespace

StreamAssembler::StreamAssembler(OutputSettings settings)
    : settings_(std::move(settings)), message_(Json::object()) {}

namespace {

enum class EventKind {
  OTHER,
  ERROR,
  MESSAGE_START,
  BLOCK_START,
  BLOCK_DELTA,
  BLOCK_STOP,
  MESSAGE_DELTA,
  MESSAGE_STOP
};

EventKind kind_of(const std::string& type) {
  // Deltas first: they are nearly every event of a stream.
  if (type == OutputType::CONTENT_BLOCK_DELTA) return EventKind::BLOCK_DELTA;
  if (type == OutputType::CONTENT_BLOCK_START) return EventKind::BLOCK_START;
  if (type == OutputType::CONTENT_BLOCK_STOP) return EventKind::BLOCK_STOP;
  if (type == OutputType::ERROR) return EventKind::ERROR;
  if (type == OutputType::MESSAGE_START) return EventKind::MESSAGE_START;
  if (type == OutputType::MESSAGE_DELTA) return EventKind::MESSAGE_DELTA;
  if (type == OutputType::MESSAGE_STOP) return EventKind::MESSAGE_STOP;
  return EventKind::OTHER;
}

}  // namespace

StreamStep StreamAssembler::feed(const Json& event) {
  StreamStep step;
  feed(event, step);
  return step;
}

void StreamAssembler::feed(const Json& event, StreamStep& step) {
  step.events.clear();
  step.mark_first_chunk = false;
  const std::string& type = type_of(event);
  const EventKind kind = kind_of(type);
  if (kind == EventKind::ERROR) raise_stream_error(event);
  step.mark_first_chunk = true;
  // The message is whole at its stop; the provider sends nothing after it.
  if (finished_) return;
  if (kind == EventKind::MESSAGE_START) {
    if (started_) raise_invalid("Unexpected event order, got message_start before message_stop.");
    const Json& message = get_value(event, Key::MESSAGE);
    message_ = message.is_object() ? message : Json::object();
    if (!get_value(message_, Key::CONTENT).is_array()) message_[Key::CONTENT] = Json::array();
    // Blocks the start already holds count as started, with no id of their own.
    block_ids_.assign(message_[Key::CONTENT].size(), block_id_);
    stopped_.assign(block_ids_.size(), false);
    started_ = true;
    return;
  }
  if (kind == EventKind::OTHER) return;  // ping, and event types this reader does not know
  if (!started_) raise_invalid("Unexpected event order, got " + type + " before message_start.");
  switch (kind) {
    case EventKind::BLOCK_DELTA:
      apply_delta(event, step);
      break;
    case EventKind::BLOCK_START:
      start_block(event, step);
      break;
    case EventKind::BLOCK_STOP:
      stop_block(event, step);
      break;
    case EventKind::MESSAGE_DELTA:
      apply_message_delta(event);
      break;
    default:
      stop_message();
  }
}

Json* StreamAssembler::block_at(const Json& event, std::size_t* index) {
  const Json& at = get_value(event, Key::INDEX);
  if (!at.is_number_unsigned() && !(at.is_number_integer() && at.get<std::int64_t>() >= 0)) {
    return nullptr;
  }
  const auto i = at.get<std::size_t>();
  Json& content = message_[Key::CONTENT];
  if (i >= content.size()) return nullptr;
  if (index != nullptr) *index = i;
  return &content[i];
}

void StreamAssembler::start_block(const Json& event, StreamStep& step) {
  const Json& block = get_value(event, Key::CONTENT_BLOCK);
  if (!block.is_object()) raise_invalid("A content_block_start event carries no content block.");
  Json& content = message_[Key::CONTENT];
  json_buffers_.erase(content.size());
  content.push_back(block);
  // Every block gets an id, also one whose start the caller does not see.
  block_id_ = qorv_support::crypto::uuid4();
  block_ids_.push_back(block_id_);
  stopped_.push_back(false);
  const std::string& type = type_of(block);
  if (type == OutputType::TEXT) {
    step.events.push_back(ResponseEvent::start(block_id_));
  } else if (type == OutputType::THINKING) {
    step.events.push_back(ThinkingEvent::start(block_id_));
  } else if (type == OutputType::SERVER_TOOL_USE) {
    step.events.push_back(CodeEvent::start(block_id_));
  }
}

void StreamAssembler::apply_delta(const Json& event, StreamStep& step) {
  const Json& delta = get_value(event, Key::DELTA);
  const std::string& type = type_of(delta);
  std::size_t index = 0;
  Json* block = block_at(event, &index);
  const std::string& block_type = block != nullptr ? type_of(*block) : text_ref(nullptr);
  // Each delta carries its own block's id, also when the blocks' deltas interleave.
  const std::string& block_id = block != nullptr ? block_ids_[index] : block_id_;
  if (type == OutputType::TEXT_DELTA) {
    const std::string& text = text_ref(get_value(delta, Key::TEXT));
    if (block_type == OutputType::TEXT) append(*block, Key::TEXT, text);
    step.events.push_back(ResponseEvent::content(block_id, text));
  } else if (type == OutputType::THINKING_DELTA) {
    const std::string& thinking = text_ref(get_value(delta, Key::THINKING));
    if (block_type == OutputType::THINKING) append(*block, Key::THINKING, thinking);
    step.events.push_back(ThinkingEvent::content(block_id, thinking));
  } else if (type == OutputType::INPUT_JSON_DELTA) {
    // Function calls stream their input as code content too, without a code start or end.
    const std::string& fragment = text_ref(get_value(delta, Key::PARTIAL_JSON));
    if (block != nullptr && tracks_input(*block)) json_buffers_[index] += fragment;
    step.events.push_back(CodeEvent::content(block_id, fragment));
  } else if (type == OutputType::SIGNATURE_DELTA) {
    if (block_type == OutputType::THINKING) {
      (*block)[Key::SIGNATURE] = get_value(delta, Key::SIGNATURE);
    }
  } else if (type == OutputType::CITATIONS_DELTA) {
    if (block_type == OutputType::TEXT) {
      Json& citations = (*block)[Key::CITATIONS];
      if (!citations.is_array()) citations = Json::array();
      citations.push_back(get_value(delta, Key::CITATION));
    }
  }
}

void StreamAssembler::stop_block(const Json& event, StreamStep& step) {
  std::size_t index = 0;
  Json* block = block_at(event, &index);
  if (block == nullptr) raise_invalid("A content_block_stop event names no started block.");
  auto buffer = json_buffers_.find(index);
  if (buffer != json_buffers_.end() && tracks_input(*block)) {
    // No fragment at all keeps the input of the block's start, as the provider's client does.
    std::optional<Json> input = buffer->second.empty()
                                    ? std::optional<Json>(Json::object())
                                    : qorv_clients::rest::read_json(buffer->second);
    if (!input) {
      // Cut off inside: taken as far as it goes, and refused at the message's stop unless
      // the model ran out of tokens.
      input = read_cut_json(buffer->second);
      if (!input) raise_input_not_json(*block);
      if (!cut_input_) cut_input_ = index;
    }
    (*block)[Key::INPUT] = std::move(*input);
    json_buffers_.erase(buffer);
  }
  if (auto end = block_end_event(*block, block_ids_[index])) step.events.push_back(std::move(*end));
  stopped_[index] = true;
  process_stopped(false);
}

void StreamAssembler::process_stopped(bool all) {
  Json& content = message_[Key::CONTENT];
  // In order: a block waits for those that began before it.
  while (processed_ < content.size() && stopped_[processed_]) {
    process_block(content[processed_], output_, settings_);
    ++processed_;
  }
  if (!all) return;
  // A block that never stopped adds nothing; the stopped ones after it still count.
  for (std::size_t i = processed_; i < content.size(); ++i) {
    if (stopped_[i]) process_block(content[i], output_, settings_);
  }
  processed_ = content.size();
}

void StreamAssembler::stop_message() {
  if (cut_input_ && text_ref(get_value(message_, Key::STOP_REASON)) != Key::MAX_TOKENS) {
    raise_input_not_json(message_[Key::CONTENT][*cut_input_]);
  }
  process_stopped(true);
  process_analytics(message_, output_);
  finished_ = true;
}

void StreamAssembler::apply_message_delta(const Json& event) {
  const Json& delta = get_value(event, Key::DELTA);
  // The delta's stop fields replace the message's, as the provider's client sets them.
  for (std::string_view key : {Key::STOP_REASON, Key::STOP_SEQUENCE, Key::STOP_DETAILS}) {
    if (delta.is_object() && delta.contains(key)) {
      message_[key] = get_value(delta, key);
    } else {
      message_.erase(key);
    }
  }
  if (!get_value(delta, Key::CONTAINER).is_null()) {
    message_[Key::CONTAINER] = get_value(delta, Key::CONTAINER);
  }
  for (std::string_view key : {Key::CONTEXT_MANAGEMENT, Key::INPUT_TRANSFORMATIONS}) {
    if (!get_value(event, key).is_null()) message_[key] = get_value(event, key);
  }
  const Json& usage = get_value(event, Key::USAGE);
  if (!usage.is_object()) return;
  Json& target = message_[Key::USAGE];
  if (!target.is_object()) target = Json::object();
  if (usage.contains(Key::OUTPUT_TOKENS)) {
    target[Key::OUTPUT_TOKENS] = get_value(usage, Key::OUTPUT_TOKENS);
  }
  // The other counters are whole-message totals, sent only where they apply.
  for (std::string_view key :
       {Key::INPUT_TOKENS, Key::CACHE_CREATION_INPUT_TOKENS, Key::CACHE_READ_INPUT_TOKENS,
        Key::SERVER_TOOL_USE, Key::ITERATIONS, Key::FALLBACK_CREDIT, Key::OUTPUT_TOKENS_DETAILS}) {
    if (!get_value(usage, key).is_null()) target[key] = get_value(usage, key);
  }
}

qorv_inference::schema::LMOutput StreamAssembler::finish() {
  if (!finished_) {
    throw qorv_clients::ProviderError(
        "anthropic.APIConnectionError",
        "The response stream ended before \"message_stop\"; the answer is incomplete.");
  }
  postprocess_output(output_);
  return std::move(output_);
}

}  // namespace qorv_inference::lm_invoker::anthropic
