/*
 * Builds one LMOutput from ConverseStream events fed one at a time, and appends the events the
 * caller should see to the given step. Deltas extend the open text or tool input, a block stop
 * turns what was gathered into an output item, and messageStop and metadata fill in finish details
 * and usage. There is one text buffer and one tool buffer, not one per block index, so blocks have
 * to arrive one after another. finish() comes last and moves the output out.
 */
#include "qorv_inference/lm_invoker/bedrock/stream.hpp"

#include "qorv_clients/aws/bedrock_runtime.hpp"
#include "qorv_clients/provider_error.hpp"
#include "qorv_clients/rest.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_access.hpp"
#include "qorv_inference/lm_invoker/bedrock/output.hpp"
#include "qorv_inference/lm_invoker/schema/bedrock.hpp"
#include "qorv_inference/schema/events.hpp"
#include "qorv_support/crypto/uuid.hpp"

namespace qorv_inference::lm_invoker::bedrock {

using qorv_core::Json;
using qorv_core::json_find;
using ::qorv_inference::schema::LMOutput;
using ::qorv_inference::schema::ResponseEvent;
using Key = lm_invoker::schema::bedrock::Key;
using OutputType = lm_invoker::schema::bedrock::OutputType;

void StreamAssembler::feed(const Json& event, StreamStep& step) {
  step.mark_first_chunk = true;
  // Each member the mapping has, in this order, as the typed form takes it (on a copy).
  for (std::string_view type :
       {OutputType::CONTENT_BLOCK_START, OutputType::CONTENT_BLOCK_DELTA,
        OutputType::CONTENT_BLOCK_STOP, OutputType::MESSAGE_STOP, OutputType::METADATA}) {
    if (const Json* payload = json_find(event, type)) {
      Json copy = *payload;
      feed(type, copy, step);
    }
  }
}

void StreamAssembler::start_block(const Json& payload) {
  const Json* start = json_find(payload, Key::START);
  const Json* tool_use = start != nullptr ? json_find(*start, OutputType::TOOL_USE) : nullptr;
  // A start of another kind opens nothing. Text needs no start either: its first fragment opens
  // the block.
  if (tool_use == nullptr || !tool_use->is_object()) return;
  tool_call_ = *tool_use;
  // An "input" of the start itself comes first, as if it were the first fragment.
  const Json* input = json_find(*tool_use, Key::INPUT);
  // An input that is not text, such as an empty object, is dropped and the buffer starts empty.
  tool_input_ = input != nullptr && input->is_string() ? input->get<std::string>() : "";
  tool_call_.erase(std::string(Key::INPUT));
  tool_open_ = true;
}

void StreamAssembler::feed(std::string_view type, Json& payload, StreamStep& step) {
  step.mark_first_chunk = true;
  if (type == OutputType::CONTENT_BLOCK_DELTA) {
    apply_delta(payload, step);
  } else if (type == OutputType::CONTENT_BLOCK_START) {
    start_block(payload);
  } else if (type == OutputType::CONTENT_BLOCK_STOP) {
    stop_block(step);
  } else if (type == OutputType::MESSAGE_STOP) {
    process_finish_details(payload, output_);
    // Set after the stop reason was stored, so a payload without one throws and leaves the stream
    // unfinished. Metadata follows messageStop in a ConverseStream, so this does not mark the last
    // event.
    stopped_ = true;
  } else if (type == OutputType::METADATA) {
    process_token_usage(payload, output_);
  }
}

namespace {
// Empty fragments must be kept out: add_text takes an empty `text_` to mean no block is open, so
// one would cause a second start event.
bool is_fragment(const Json* text) {
  return text != nullptr && text->is_string() && !text->get_ref<const std::string&>().empty();
}
// json_find into a value the assembler may take from.
Json* find_in(Json& object, std::string_view key) {
  // Casting const away is allowed because `object` itself is not const.
  return const_cast<Json*>(json_find(object, key));
}
}  // namespace

void StreamAssembler::apply_delta(Json& payload, StreamStep& step) {
  Json* delta = find_in(payload, Key::DELTA);
  if (delta == nullptr) throw qorv_core::KeyError("'delta'");
  if (Json* text = find_in(*delta, OutputType::TEXT); is_fragment(text)) {
    add_text(std::move(text->get_ref<std::string&>()), step);
  }
  add_tool_input(*delta);
}

void StreamAssembler::add_text(std::string fragment, StreamStep& step) {
  // Fragments "Hel" and "lo" give a start, two content events and, at the stop, an end and the
  // text item "Hello".
  if (text_.empty()) {
    id_ = qorv_support::crypto::uuid4();
    step.events.push_back(ResponseEvent::start(id_));
  }
  // Append before the move below, which leaves `fragment` without its text.
  text_ += fragment;
  step.events.push_back(ResponseEvent::content(id_, std::move(fragment)));
}

void StreamAssembler::add_tool_input(const Json& delta) {
  if (const Json* tool_use = json_find(delta, OutputType::TOOL_USE)) {
    if (!tool_open_) throw qorv_core::KeyError("'input'");
    const Json* input = json_find(*tool_use, Key::INPUT);
    if (input != nullptr && input->is_string()) {
      // Pieces such as `{"city":` and `"Rome"}` are no JSON by themselves, so they are only joined
      // here and parsed at the block's stop.
      tool_input_ += input->get_ref<const std::string&>();
    }
  }
}

void StreamAssembler::stop_block(StreamStep& step) {
  if (!text_.empty()) {
    step.events.push_back(ResponseEvent::end(id_));
    output_.add_text(std::move(text_));
    // A moved-from string has unspecified content, and the next block relies on this one being
    // empty.
    text_.clear();
    id_.clear();
  }
  if (tool_open_) {
    std::optional<Json> args =
        qorv_clients::rest::read_json(tool_input_.empty() ? "{}" : tool_input_);
    if (!args || !args->is_object()) {
      throw qorv_core::ValueError("The tool input the stream sent is not a JSON object: " +
                                  tool_input_);
    }
    ::qorv_inference::schema::ToolCall call;
    // The start's id and name as texts; any other value reads as a missing one.
    const Json* id = json_find(tool_call_, Key::TOOL_USE_ID);
    const Json* name = json_find(tool_call_, Key::NAME);
    call.id = id != nullptr && id->is_string() ? id->get<std::string>() : std::string();
    call.name = name != nullptr && name->is_string() ? name->get<std::string>() : std::string();
    call.args = std::move(*args);
    output_.add_tool_call(std::move(call));
    tool_call_ = Json::object();
    tool_input_.clear();
    // From here a further input fragment is a KeyError until another tool use starts.
    tool_open_ = false;
  }
}

LMOutput StreamAssembler::finish() {
  if (!stopped_) {
    throw qorv_clients::ProviderError(
        *qorv_clients::aws::bedrock_runtime::error_table().connection_type_name,
        "The stream ended before its messageStop event: the answer is incomplete.");
  }
  return std::move(output_);
}

}  // namespace qorv_inference::lm_invoker::bedrock
