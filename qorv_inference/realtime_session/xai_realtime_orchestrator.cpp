/*
 * Carries one voice conversation over a shared connection. Queued input goes out through send_now,
 * while receive_pass reads server messages and dispatches them by type, turning them into output
 * events, changes of the interruption flag or pending tool calls. The pending calls gather until
 * their response is done, then travel as one batch through tool_call_queue to
 * _execute_tool_calling, which runs them and sends the results back. A close handshake met while
 * sending counts as the end of the conversation; other send errors are rethrown.
 */
#include "qorv_inference/realtime_session/xai_realtime_orchestrator.hpp"

#include <exception>
#include <string>
#include <utility>

#include "qorv_core/async_sync.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/realtime_session/schema/realtime_event.hpp"
#include "qorv_inference/realtime_session/stream_end.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/utils/io_utils.hpp"

namespace qorv_inference::realtime_session {

namespace xai_realtime_detail {

// A keyed text of a server message: the empty text when absent or null.
const qorv_core::Json& field(const qorv_core::Json& message, const char* key) {
  // Static, so the reference returned for an absent key stays valid after the call. A value that
  // is found is a reference into `message`, which must outlive its use.
  static const qorv_core::Json none;
  auto it = message.find(key);
  return it == message.end() ? none : *it;
}

// A string is returned without JSON quotes. Other values fall back to their JSON text, so a delta
// of 12 reads "12" instead of raising an error.
std::string text_of(const qorv_core::Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// Follows Python's truth rules: null, false, 0, "", [] and {} are false, while "0" and [0] are
// true.
bool truthy(const qorv_core::Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value != 0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// "call_id" and "name" of a function call: text, the empty text when absent.
std::string call_text(const qorv_core::Json& message, const char* key) {
  const qorv_core::Json& value = field(message, key);
  if (value.is_null()) return {};
  // Stricter than text_of: a call cannot be matched by a value that is not text. The error is not
  // caught in the receive path, so it ends the pass, after which terminate_after queues the
  // termination.
  if (!value.is_string())
    throw qorv_core::ValueError(std::string("The function call's \"") + key +
                                "\" is not a text: " + value.dump());
  return value.get<std::string>();
}

}  // namespace xai_realtime_detail

XAIRealtimeOrchestrator::XAIRealtimeOrchestrator(
    std::shared_ptr<qorv_clients::openai::RealtimeConnection> ws, qorv_core::TaskGroup& task_group,
    std::shared_ptr<schema::RealtimeEventQueue> input_queue,
    std::shared_ptr<schema::RealtimeEventQueue> output_queue, InputStreamers input_streamers,
    OutputStreamers output_streamers, std::shared_ptr<schema::RealtimeState> state,
    XAIToolDict tool_dict, qorv_core::Logger logger)
    : BaseRealtimeOrchestrator(task_group, std::move(input_queue), std::move(output_queue),
                               std::move(input_streamers), std::move(output_streamers),
                               std::move(state), std::move(logger)),
      ws(std::move(ws)),
      tool_dict(std::move(tool_dict)) {}

qorv_core::Task<void> XAIRealtimeOrchestrator::send_json(const qorv_core::Json& message) {
  co_await ws->send(message);
}

qorv_core::Task<void> XAIRealtimeOrchestrator::_send_event(const schema::RealtimeEvent& event) {
  std::exception_ptr failed;
  try {
    co_await send_now(event);
  } catch (...) {
    failed = std::current_exception();
  }
  // The server ended the stream while this went out: the conversation's end, as the receive
  // loop's termination would make it.
  if (is_normal_close(failed)) _terminate();
  // Rethrown even after _terminate(), so the caller sees the close as an error too.
  if (failed) std::rethrow_exception(failed);
}

qorv_core::Task<void> XAIRealtimeOrchestrator::send_quietly_at_end(const qorv_core::Json& message,
                                                                    bool& ended) {
  std::exception_ptr failed;
  try {
    co_await send_json(message);
  } catch (...) {
    failed = std::current_exception();
  }
  // `ended` is written whatever the outcome: false after a successful send, true after a close
  // handshake, and false before any other error is rethrown.
  ended = is_normal_close(failed);
  if (failed && !ended) std::rethrow_exception(failed);
}

qorv_core::Task<void> XAIRealtimeOrchestrator::send_now(const schema::RealtimeEvent& event) {
  using xai_realtime::InputType;
  using xai_realtime::Key;
  if (event.data_type == schema::RealtimeDataType::AUDIO) {
    const auto* bytes = std::get_if<schema::RealtimeBytes>(&event.data);
    // An audio event that holds no bytes, or an empty buffer, sends nothing.
    if (bytes == nullptr || bytes->empty()) co_return;
    // JSON text cannot hold raw bytes, so audio travels as base64: 3 bytes become 4 characters.
    std::string audio = qorv_inference::schema::attachment::detail::b64encode(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    co_await ws->input_audio_buffer_append(std::move(audio));
    co_return;
  }
  if (event.data_type != schema::RealtimeDataType::TEXT) co_return;
  qorv_core::Json part = {{Key::TYPE, InputType::INPUT_TEXT}, {Key::TEXT, event.text()}};
  qorv_core::Json item = {{Key::TYPE, InputType::MESSAGE},
                          {Key::ROLE, Key::USER},
                          {Key::CONTENT, qorv_core::Json::array({std::move(part)})}};
  co_await ws->conversation_item_create(std::move(item));
  // Adding the item only extends the conversation; this request makes the model answer. It must
  // come second, so that the response takes the new text into account.
  co_await ws->response_create();
}

qorv_core::Task<void> XAIRealtimeOrchestrator::receive_pass() {
  // Each message is handled to the end before the next is read, so the handlers can share
  // _pending_tool_calls without a lock. An empty result means that the stream has ended.
  while (auto message = co_await ws->recv_or_discarded()) {
    // Text that is not a JSON object has no event type to act on.
    if (message->is_discarded()) {
      _logger.warning("Skipping malformed JSON message from XAI WebSocket.");
      continue;
    }
    const qorv_core::Json& type = xai_realtime_detail::field(*message, xai_realtime::Key::TYPE);
    // A type that is missing or not text becomes the empty string, which matches no branch of
    // _process_model_output, so the message is passed over.
    const std::string event_type = type.is_string() ? type.get<std::string>() : std::string();
    co_await _process_model_output(event_type, *message);
  }
}

qorv_core::Task<void> XAIRealtimeOrchestrator::_receive_model_output() {
  // Held in the coroutine frame so that the orchestrator stays alive while receive_pass is
  // suspended.
  auto self = shared_from_this();
  co_await terminate_after(*input_queue, receive_pass());
}

qorv_core::Task<void> XAIRealtimeOrchestrator::_process_model_output(
    const std::string& event_type, const qorv_core::Json& message) {
  using xai_realtime::EventType;
  // Types without a branch are ignored, such as response.created or session.updated. The handlers
  // that only queue are plain calls; the two speech handlers are awaited because they change the
  // shared state.
  if (event_type == EventType::RESPONSE_OUTPUT_AUDIO_DELTA) {
    _process_audio_delta(message);
  } else if (event_type == EventType::RESPONSE_OUTPUT_AUDIO_TRANSCRIPT_DELTA) {
    _process_transcript_delta(message);
  } else if (event_type == EventType::CONVERSATION_ITEM_TRANSCRIPTION_COMPLETED) {
    _process_input_transcription_completed(message);
  } else if (event_type == EventType::RESPONSE_TEXT_DELTA) {
    // Text deltas carry their text under the same key as transcript deltas, so one handler serves
    // both.
    _process_transcript_delta(message);
  } else if (event_type == EventType::RESPONSE_FUNCTION_CALL_ARGUMENTS_DONE) {
    _process_function_call_done(message);
  } else if (event_type == EventType::INPUT_AUDIO_BUFFER_SPEECH_STARTED) {
    co_await _process_speech_started(message);
  } else if (event_type == EventType::INPUT_AUDIO_BUFFER_SPEECH_STOPPED) {
    co_await _process_speech_stopped(message);
  } else if (event_type == EventType::RESPONSE_DONE) {
    _process_response_done(message);
  }
}

void XAIRealtimeOrchestrator::_process_audio_delta(const qorv_core::Json& message) {
  auto audio = _decode_audio(xai_realtime_detail::field(message, xai_realtime::Key::DELTA));
  // A missing delta and one that cannot be decoded both arrive here as empty audio and produce no
  // event.
  if (!audio.empty()) output_queue->put_nowait(schema::RealtimeEvent::output_audio(std::move(audio)));
}

void XAIRealtimeOrchestrator::_process_transcript_delta(const qorv_core::Json& message) {
  std::string text =
      xai_realtime_detail::text_of(xai_realtime_detail::field(message, xai_realtime::Key::DELTA));
  if (!text.empty()) output_queue->put_nowait(schema::RealtimeEvent::output_text(std::move(text)));
}

void XAIRealtimeOrchestrator::_process_input_transcription_completed(
    const qorv_core::Json& message) {
  std::string text = xai_realtime_detail::text_of(
      xai_realtime_detail::field(message, xai_realtime::OutputType::TRANSCRIPT));
  // This is what the user said, not the model, hence an input_text event on the output queue.
  if (!text.empty()) output_queue->put_nowait(schema::RealtimeEvent::input_text(std::move(text)));
}

qorv_core::Task<void> XAIRealtimeOrchestrator::_process_speech_started(const qorv_core::Json&) {
  // The flag is set before the cancel goes out, so holders of the state see the interruption
  // without waiting for the network, and it stays set if the send fails.
  co_await state->set_interruption(true);
  qorv_core::Json cancel = {{xai_realtime::Key::TYPE, xai_realtime::Key::RESPONSE_CANCEL}};
  // Past the stream's end the next read ends the pass.
  bool ended = false;
  co_await send_quietly_at_end(cancel, ended);
}

qorv_core::Task<void> XAIRealtimeOrchestrator::_process_speech_stopped(const qorv_core::Json&) {
  co_await state->set_interruption(false);
}

schema::RealtimeBytes XAIRealtimeOrchestrator::_decode_audio(const qorv_core::Json& encoded_audio) {
  // An absent, null or empty payload returns quietly; only one with content that fails strict
  // decoding is logged. Both give empty bytes, so one bad chunk does not end the conversation.
  if (!xai_realtime_detail::truthy(encoded_audio)) return {};
  auto decoded = utils::detail::b64decode_strict(xai_realtime_detail::text_of(encoded_audio));
  if (!decoded) {
    _logger.warning("Unable to decode audio payload.");
    return {};
  }
  return schema::to_bytes(*decoded);
}

void XAIRealtimeOrchestrator::_process_function_call_done(const qorv_core::Json& message) {
  using xai_realtime::Key;
  std::string call_id = xai_realtime_detail::call_text(message, Key::CALL_ID);
  std::string name = xai_realtime_detail::call_text(message, Key::NAME);
  const qorv_core::Json& raw = xai_realtime_detail::field(message, Key::ARGUMENTS);
  qorv_core::Json args = qorv_core::Json::object();
  // The arguments arrive as JSON text, not as an object: the text {"city": "Oslo"} is parsed into
  // an object with the key city. Absent, null or empty arguments leave the empty object, and a
  // non-empty value of another type throws.
  if (xai_realtime_detail::truthy(raw)) {
    if (!raw.is_string())
      throw qorv_core::TypeError("the JSON object must be str, bytes or bytearray, not " +
                                 std::string(raw.type_name()));
    qorv_core::Json parsed = qorv_core::json_parse_or_discarded(raw.get<std::string>());
    // Malformed arguments: the call goes on without any.
    if (!parsed.is_discarded()) args = std::move(parsed);
  }
  qorv_inference::schema::ToolCall call{.id = std::move(call_id), .name = std::move(name),
                                        .args = std::move(args)};
  // Checked before it is stored, so a call that fails validation never joins the batch.
  call.validate();
  _pending_tool_calls.push_back(std::move(call));
}

void XAIRealtimeOrchestrator::_process_response_done(const qorv_core::Json&) {
  // All calls of the response leave as one batch, which lets the tool task ask for a single
  // follow-up: two known tools give two outputs and one response.create.
  if (!_pending_tool_calls.empty()) {
    tool_call_queue.put_nowait(std::move(_pending_tool_calls));
    // A moved-from vector is valid but not guaranteed to be empty; the assignment makes sure that
    // the next response starts without old calls.
    _pending_tool_calls = {};
  }
  // Queued for every finished response, even one that held only tool calls.
  output_queue->put_nowait(
      schema::RealtimeEvent::activity(schema::RealtimeActivityType::TEXT_COMPLETE));
}

qorv_core::Task<void> XAIRealtimeOrchestrator::_execute_tool_calling() {
  for (;;) {
    // The task waits here between batches. It leaves the loop when a send finds the stream closed,
    // or by an exception such as cancellation.
    std::vector<qorv_inference::schema::ToolCall> batch = co_await tool_call_queue.get();
    if (batch.empty()) continue;
    bool any_executed = false;
    for (auto& call : batch) {
      // A name outside tool_dict is taken as a tool that the server runs itself, so it gets no
      // result from here and does not count towards any_executed.
      if (!tool_dict.contains(call.name)) {
        _logger.debug("Skipping server-side tool call: " + qorv_core::py_repr(call.name));
        continue;
      }
      bool ended = false;
      co_await _process_function_call(call.id, call.name, call.args, ended);
      // The stream ended: nobody is left to answer.
      if (ended) co_return;
      any_executed = true;
    }
    // Sent after the whole batch, so the model answers with all results at hand. A batch of
    // skipped calls only asks for nothing.
    if (any_executed) {
      qorv_core::Json respond = {{xai_realtime::Key::TYPE, xai_realtime::Key::RESPONSE_CREATE}};
      bool ended = false;
      co_await send_quietly_at_end(respond, ended);
      if (ended) co_return;
    }
  }
}

// For callers that need not know whether the stream ended: a normal close returns without an
// error.
qorv_core::Task<void> XAIRealtimeOrchestrator::_process_function_call(std::string call_id,
                                                                      std::string name,
                                                                      qorv_core::Json arguments) {
  bool ended = false;
  co_await _process_function_call(std::move(call_id), std::move(name), std::move(arguments), ended);
}

qorv_core::Task<void> XAIRealtimeOrchestrator::_process_function_call(std::string call_id,
                                                                      std::string name,
                                                                      qorv_core::Json arguments,
                                                                      bool& ended) {
  using xai_realtime::Key;
  // Announced before the tool runs. The arguments are copied here because they are moved into the
  // tool below.
  qorv_core::Json started = {{"id", call_id}, {"name", name}, {"args", arguments}};
  output_queue->put_nowait(
      schema::RealtimeEvent::activity(schema::RealtimeActivityType::TOOL_CALL, std::move(started)));
  // Two forms of the result: `sent` goes to the model, `kept` to the local activity. They are
  // equal on success and differ on failure.
  qorv_core::Json sent;
  qorv_core::Json kept;
  std::exception_ptr failed;
  try {
    // at() throws for an unknown name. Inside the try, that is answered with an error result, like
    // a tool that fails while running.
    const qorv_core::Tool& tool = tool_dict.at(name);
    qorv_core::Json output = co_await tool.invoke(std::move(arguments));
    sent = {{Key::OUTPUT, std::move(output)}};
    kept = sent;
  } catch (...) {
    failed = std::current_exception();
    // Cancellation must pass through; treated as a tool error, it would leave the task running
    // after it was told to stop.
    if (qorv_core::is_cancellation(failed)) throw;
    _logger.exception("Error executing tool '%s'", name);
  }
  if (failed) {
    // The error's own text may carry internal detail: the model gets the fixed text, the
    // local activity the real one.
    sent = {{"error", "Tool '" + name + "' execution failed"}};
    kept = {{"error", qorv_core::error_message(failed)}};
  }
  // The result is turned into text inside the item: a tool returning 5 sends an object with 5
  // under "output", itself written as a string.
  qorv_core::Json item = {{Key::TYPE, xai_realtime::OutputType::FUNCTION_CALL_OUTPUT},
                          {Key::CALL_ID, call_id},
                          {Key::OUTPUT, qorv_core::json_dumps(sent)}};
  qorv_core::Json create = {{Key::TYPE, xai_realtime::InputType::CONVERSATION_ITEM_CREATE},
                            {Key::ITEM, std::move(item)}};
  co_await send_quietly_at_end(create, ended);
  // When the stream has ended, the TOOL_CALL activity queued above gets no matching
  // TOOL_CALL_COMPLETE.
  if (ended) co_return;
  // Wraps the result once more: 5 gives {"output": {"output": 5}}, and a failure has "error" as
  // the inner key.
  qorv_core::Json completed = {{"output", std::move(kept)}};
  output_queue->put_nowait(schema::RealtimeEvent::activity(
      schema::RealtimeActivityType::TOOL_CALL_COMPLETE, std::move(completed)));
}

}  // namespace qorv_inference::realtime_session
