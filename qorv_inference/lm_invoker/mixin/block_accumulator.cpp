#include "qorv_inference/lm_invoker/mixin/block_accumulator.hpp"

#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_inference/lm_invoker/mixin/streaming_buffer_mixin.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/events.hpp"

namespace qorv_inference::lm_invoker::mixin {

using qorv_core::Json;
using qorv_inference::schema::StreamBuffer;
using qorv_inference::schema::StreamBufferType;
using Key = streaming_buffer_mixin::Key;

bool BlockAccumulator::thinking_pending(const StreamBuffer& buffer) const {
  return thinking_enabled_ && buffer.type == StreamBufferType::THINKING && !buffer.thinking.empty();
}

bool BlockAccumulator::text_pending(const StreamBuffer& buffer) {
  return buffer.type == StreamBufferType::TEXT && !buffer.text.empty();
}

void BlockAccumulator::close_thinking(StreamBuffer& buffer,
                                      qorv_inference::schema::LMOutput& output) {
  qorv_inference::schema::Thinking thought;
  thought.thinking = buffer.thinking;
  output.add_thinking(std::move(thought));
  buffer.thinking.clear();
}

void BlockAccumulator::close_text(StreamBuffer& buffer, qorv_inference::schema::LMOutput& output) {
  output.add_text(buffer.text);
  buffer.text.clear();
}

std::optional<qorv_core::Event> BlockAccumulator::open(std::string_view type_,
                                                       StreamBuffer& buffer) {
  buffer.type = std::string(type_);
  buffer.id.clear();
  if (type_ == StreamBufferType::TEXT) {
    buffer.id = qorv_inference::schema::attachment::detail::uuid4();
    return qorv_inference::schema::ResponseEvent::start(buffer.id);
  }
  if (type_ == StreamBufferType::THINKING) {
    buffer.id = qorv_inference::schema::attachment::detail::uuid4();
    return qorv_inference::schema::ThinkingEvent::start(buffer.id);
  }
  return std::nullopt;
}

void BlockAccumulator::close_tool_call(StreamBuffer& buffer,
                                       qorv_inference::schema::LMOutput& output) {
  if (buffer.type != StreamBufferType::TOOL_CALL || buffer.tool_call.empty()) return;
  const Json& call = buffer.tool_call;
  const Json& function = call.at(std::string(Key::FUNCTION));
  output.add_tool_call(make_tool_call(buffer.id, call.at(std::string(Key::ID)),
                                      function.at(std::string(Key::FUNCTION_NAME)),
                                      function.at(std::string(Key::FUNCTION_ARGUMENTS))));
  buffer.tool_call = Json::object();
}

qorv_inference::schema::ToolCall BlockAccumulator::make_tool_call(std::string_view key,
                                                                  const Json& id, const Json& name,
                                                                  const Json& arguments) {
  if (!id.is_string() || !name.is_string()) {
    throw qorv_core::ValueError("The streamed tool call at index " + std::string(key) +
                                " has no id or name.");
  }
  Json args = qorv_core::json_loads(arguments.is_string() ? arguments.get<std::string>() : "");
  if (!args.is_object()) {
    throw qorv_core::ValueError("The arguments of the streamed tool call at index " +
                                std::string(key) + " are not a JSON object.");
  }
  qorv_inference::schema::ToolCall tool_call;
  tool_call.id = id.get<std::string>();
  tool_call.name = name.get<std::string>();
  tool_call.args = std::move(args);
  return tool_call;
}

void BlockAccumulator::switch_to(std::string_view type_, StreamBuffer& buffer,
                                 qorv_inference::schema::LMOutput& output,
                                 std::vector<qorv_core::Event>& events) const {
  if (buffer.type == type_) return;
  if (thinking_pending(buffer)) {
    events.push_back(qorv_inference::schema::ThinkingEvent::end(buffer.id));
    close_thinking(buffer, output);
  }
  if (text_pending(buffer)) {
    events.push_back(qorv_inference::schema::ResponseEvent::end(buffer.id));
    close_text(buffer, output);
  }
  close_tool_call(buffer, output);
  if (auto start = open(type_, buffer)) events.push_back(std::move(*start));
}

void BlockAccumulator::add_text(StreamBuffer& buffer, qorv_inference::schema::LMOutput& output,
                                std::string_view delta,
                                std::vector<qorv_core::Event>& events) const {
  switch_to(StreamBufferType::TEXT, buffer, output, events);
  events.push_back(qorv_inference::schema::ResponseEvent::content(buffer.id, std::string(delta)));
  buffer.text += delta;
}

void BlockAccumulator::add_thinking(StreamBuffer& buffer, qorv_inference::schema::LMOutput& output,
                                    std::string_view delta,
                                    std::vector<qorv_core::Event>& events) const {
  switch_to(StreamBufferType::THINKING, buffer, output, events);
  events.push_back(qorv_inference::schema::ThinkingEvent::content(buffer.id, std::string(delta)));
  buffer.thinking += delta;
}

void BlockAccumulator::start_tool_call(StreamBuffer& buffer,
                                       qorv_inference::schema::LMOutput& output, std::string key,
                                       std::optional<std::string> id,
                                       std::optional<std::string> name, std::string arguments,
                                       std::vector<qorv_core::Event>& events) const {
  switch_to(StreamBufferType::TOOL_CALL, buffer, output, events);
  close_tool_call(buffer, output);
  buffer.id = std::move(key);
  Json function = Json::object();
  function[Key::FUNCTION_NAME] = name ? Json(std::move(*name)) : Json();
  function[Key::FUNCTION_ARGUMENTS] = std::move(arguments);
  Json call = Json::object();
  call[Key::ID] = id ? Json(std::move(*id)) : Json();
  call[Key::FUNCTION] = std::move(function);
  buffer.tool_call = std::move(call);
}

void BlockAccumulator::append_tool_arguments(StreamBuffer& buffer, std::string_view piece) const {
  Json& arguments = buffer.tool_call[Key::FUNCTION][Key::FUNCTION_ARGUMENTS];
  if (!arguments.is_string()) arguments = "";
  arguments.get_ref<std::string&>() += piece;
}

}  // namespace qorv_inference::lm_invoker::mixin
