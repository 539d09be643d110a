/*
 * Carries a conversation between the event queues and a Gemini Live session. The receive loop
 * takes the provider's messages one at a time and turns them into audio, text and activity events
 * on the output queue. Tool calls take a side path: they are queued in batches for a second loop,
 * which runs them and sends the results back over the same session. The shared state holds the
 * interruption flag and the latest resumption handle, which a later connection can use after a
 * go-away has ended this one with ReconnectNeededError.
 */
#include "qorv_inference/realtime_session/google_realtime_orchestrator.hpp"

#include <exception>
#include <utility>

#include "qorv_clients/google_genai/live.hpp"
#include "qorv_core/async_sync.hpp"
#include "qorv_core/gather.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"

namespace qorv_inference::realtime_session {


// Wire readers, in a named namespace: the component is built in unity units.
namespace gemini_live_read {

// The member `key` when present and not null, an empty object or an empty list; a value of
// another kind than `kind_object` asks for is a TypeError naming the field.
const qorv_core::Json* object_member(const qorv_core::Json& from, const char* key) {
  const auto it = from.find(key);
  if (it == from.end() || it->is_null()) return nullptr;
  if (!it->is_object()) {
    throw qorv_core::TypeError(std::string("Gemini Live field `") + key + "` must be an object.");
  }
  // The pointer leads into `from` and is valid only as long as that message is. Since an empty
  // object reads as absent, a message with `"serverContent": {}` does not count as received
  // content.
  return it->empty() ? nullptr : &*it;
}

// The same rule for lists: absent, null and `[]` all give a null pointer, so callers may iterate
// over whatever they get without a further check.
const qorv_core::Json* list_member(const qorv_core::Json& from, const char* key) {
  const auto it = from.find(key);
  if (it == from.end() || it->is_null()) return nullptr;
  if (!it->is_array()) {
    throw qorv_core::TypeError(std::string("Gemini Live field `") + key + "` must be a list.");
  }
  return it->empty() ? nullptr : &*it;
}

// Absent, null and an empty text all come back as "", so callers need only test for empty.
std::string text_member(const qorv_core::Json& from, const char* key) {
  const auto it = from.find(key);
  if (it == from.end() || it->is_null()) return "";
  if (!it->is_string()) {
    throw qorv_core::TypeError(std::string("Gemini Live field `") + key + "` must be a text.");
  }
  return it->get<std::string>();
}

// Only the value true itself counts; absent is false.
bool flag_member(const qorv_core::Json& from, const char* key) {
  const auto it = from.find(key);
  if (it == from.end() || it->is_null()) return false;
  // Nothing is converted: a 1 or the text "true" raises rather than counting as set.
  if (!it->is_boolean()) {
    throw qorv_core::TypeError(std::string("Gemini Live field `") + key + "` must be a flag.");
  }
  return it->get<bool>();
}

// Unlike the readers above it never raises over a wrong kind: metadata that is no object, a
// missing key and a value that is no text all lead to `fallback`.
std::string mime_type_of(const schema::RealtimeEvent& event, const char* fallback) {
  if (event.metadata.is_object()) {
    const auto it = event.metadata.find(gemini_live::Key::MIME_TYPE);
    if (it != event.metadata.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

}  // namespace gemini_live_read

// The parameters `session` and `tool_dict` hide the members of the same name. Code added to the
// body would see the moved-from parameters unless it writes `this->`.
GoogleRealtimeOrchestrator::GoogleRealtimeOrchestrator(
    std::shared_ptr<qorv_clients::google_genai::LiveSession> session,
    qorv_core::TaskGroup& task_group, std::shared_ptr<schema::RealtimeEventQueue> input_queue,
    std::shared_ptr<schema::RealtimeEventQueue> output_queue, InputStreamers input_streamers,
    OutputStreamers output_streamers, std::shared_ptr<schema::RealtimeState> state,
    ToolDict tool_dict, qorv_core::Logger logger)
    : BaseRealtimeOrchestrator(task_group, std::move(input_queue), std::move(output_queue),
                               std::move(input_streamers), std::move(output_streamers),
                               std::move(state), std::move(logger)),
      session(std::move(session)),
      tool_dict(std::move(tool_dict)) {}

// ---- send ----

qorv_core::Task<void> GoogleRealtimeOrchestrator::_send_event(const schema::RealtimeEvent& event) {
  // The termination activity does not come this way: the base's send loop takes it out first and
  // calls `_end_input` instead.
  switch (event.data_type) {
    case schema::RealtimeDataType::TEXT:
      // An activity other than the termination carries TEXT and goes out as its value.
      co_await session->send_realtime_input_text(event.text());
      break;
    case schema::RealtimeDataType::AUDIO:
      co_await session->send_realtime_input_audio(
          event.text(), gemini_live_read::mime_type_of(event, gemini_live::DEFAULT_AUDIO_MIME_TYPE));
      break;
    case schema::RealtimeDataType::IMAGE:
      // A stream of camera images is video to the model.
      co_await session->send_realtime_input_video(
          event.text(), gemini_live_read::mime_type_of(event, gemini_live::DEFAULT_IMAGE_MIME_TYPE));
      break;
  }
}

// ---- receive ----

qorv_core::Task<void> GoogleRealtimeOrchestrator::_receive_model_output() {
  // Has no normal exit. When a stream runs out, a new one is taken from the same session; the loop
  // is left only by an exception, such as a go-away's ReconnectNeededError, a reader's TypeError
  // or a cancellation.
  for (;;) {
    // A closed socket raises inside next(): the loop never asks an ended stream again.
    auto stream = session->receive();
    // Each message is finished before the next is read, so events enter the output queue in the
    // order the provider sent them.
    while (std::optional<qorv_core::Json> message = co_await stream.next()) {
      co_await handle_message(*message);
    }
  }
}

// Handles one message in a fixed order: content, tool calls, then resumption. `received_content`
// is set before the processing, so it stays set even if a malformed field raises halfway.
qorv_core::Task<void> GoogleRealtimeOrchestrator::handle_message(const qorv_core::Json& message) {
  if (const qorv_core::Json* content = gemini_live_read::object_member(message, "serverContent")) {
    *received_content = true;
    // Audio and text go in before the activities. If the same message is flagged as interrupted,
    // they stand ahead of the interruption marker and are dropped with the rest of the stale
    // output.
    _process_audio_output(*content);
    _process_text_output(*content);
    co_await _process_activity_output(*content);
  }
  if (const qorv_core::Json* call = gemini_live_read::object_member(message, "toolCall")) {
    *received_content = true;
    _process_tool_call(*call);
  }
  // Takes the whole message, as its fields lie beside `serverContent`, not in it. It must come
  // last: a go-away throws, and anything after it would be lost.
  co_await _process_session_resumption(message);
}

// Queues one audio event for each part that carries inline data, in list order; parts without it,
// such as plain text, are passed over. Three parts of which the second is text give two events.
void GoogleRealtimeOrchestrator::_process_audio_output(const qorv_core::Json& data) {
  const qorv_core::Json* turn = gemini_live_read::object_member(data, "modelTurn");
  if (!turn) return;
  const qorv_core::Json* parts = gemini_live_read::list_member(*turn, "parts");
  if (!parts) return;
  for (const qorv_core::Json& part : *parts) {
    if (!part.is_object()) throw qorv_core::TypeError("Gemini Live field `parts` must hold objects.");
    const qorv_core::Json* inline_data = gemini_live_read::object_member(part, "inlineData");
    if (!inline_data) continue;
    const auto bytes = inline_data->find("data");
    // Missing data skips the part, while data of the wrong kind is an error.
    if (bytes == inline_data->end() || bytes->is_null()) continue;
    if (!bytes->is_string()) {
      throw qorv_core::TypeError("Gemini Live field `data` must be base64 text.");
    }
    output_queue->put_nowait(schema::RealtimeEvent::output_audio(
        schema::to_bytes(qorv_inference::schema::attachment::detail::b64decode(bytes->get<std::string>()))));
  }
}

// Both transcriptions follow one pattern: the text first, then the completion for that speaker.
// `{"text": "hi", "finished": true}` under `inputTranscription` queues the input text "hi" and
// then a completion with the user's role.
void GoogleRealtimeOrchestrator::_process_text_output(const qorv_core::Json& data) {
  if (const qorv_core::Json* said = gemini_live_read::object_member(data, "inputTranscription")) {
    std::string text = gemini_live_read::text_member(*said, "text");
    // An empty text makes no event, but the flag below is still read, so a closing chunk that
    // holds only `finished` completes the turn.
    if (!text.empty()) output_queue->put_nowait(schema::RealtimeEvent::input_text(std::move(text)));
    if (gemini_live_read::flag_member(*said, "finished")) {
      _emit_turn_complete(qorv_inference::schema::MessageRole::USER);
    }
  }
  if (const qorv_core::Json* spoken = gemini_live_read::object_member(data, "outputTranscription")) {
    std::string text = gemini_live_read::text_member(*spoken, "text");
    if (!text.empty()) output_queue->put_nowait(schema::RealtimeEvent::output_text(std::move(text)));
    if (gemini_live_read::flag_member(*spoken, "finished")) {
      _emit_turn_complete(qorv_inference::schema::MessageRole::ASSISTANT);
    }
  }
}

qorv_core::Task<void> GoogleRealtimeOrchestrator::_process_activity_output(const qorv_core::Json& data) {
  if (gemini_live_read::flag_member(data, "interrupted")) {
    // The flag first: what is still queued ahead of the activity is dropped by the output loop.
    co_await state->set_interruption(true);
    // Marks where the stale output ends. The output loop clears the flag when it takes this event,
    // so whatever is queued later is passed on again.
    output_queue->put_nowait(schema::RealtimeEvent::activity(schema::RealtimeActivityType::INTERRUPTION));
  }
  if (gemini_live_read::flag_member(data, "generationComplete")) {
    _emit_turn_complete(qorv_inference::schema::MessageRole::ASSISTANT);
  }
  // Independent of the check above: a message with both flags queues two completions, the first
  // with the assistant's role and the second with none.
  if (gemini_live_read::flag_member(data, "turnComplete")) _emit_turn_complete();
}

void GoogleRealtimeOrchestrator::_emit_turn_complete(
    std::optional<qorv_inference::schema::MessageRole> role) {
  // Without a role the metadata is still an object, only empty, so a consumer has to look for the
  // key before reading it.
  qorv_core::Json metadata = qorv_core::Json::object();
  if (role) metadata[gemini_live::Key::ROLE] = qorv_inference::schema::to_string(*role);
  output_queue->put_nowait(
      schema::RealtimeEvent::activity(schema::RealtimeActivityType::TEXT_COMPLETE, std::move(metadata)));
}

qorv_core::Task<void> GoogleRealtimeOrchestrator::_process_session_resumption(const qorv_core::Json& response) {
  if (const qorv_core::Json* update = gemini_live_read::object_member(response, "sessionResumptionUpdate")) {
    std::string handle = gemini_live_read::text_member(*update, "newHandle");
    // An update that is not resumable, or has no handle, leaves the handle stored earlier in
    // place. The value is kept as a std::string inside std::any, and has to be read back as
    // exactly that type.
    if (gemini_live_read::flag_member(*update, "resumable") && !handle.empty()) {
      co_await state->set_session_handler(std::any(std::move(handle)));
    }
  }
  // Any go-away asks for a new connection, an empty one too: the service closes this one
  // whether or not it says when.
  const auto go_away = response.find("goAway");
  // Looked up directly because object_member would report `"goAway": {}` as absent.
  if (go_away == response.end() || go_away->is_null()) co_return;
  if (!go_away->is_object()) {
    throw qorv_core::TypeError("Gemini Live field `goAway` must be an object.");
  }
  std::string left = "None";
  const auto time_left = go_away->find("timeLeft");
  if (time_left != go_away->end() && !time_left->is_null()) {
    // Wanted for the log line alone: a text such as "10s" is shown as it is, another kind as its
    // JSON, and a missing one as "None".
    left = time_left->is_string() ? time_left->get<std::string>() : time_left->dump();
  }
  _logger.info("Connection closing in " + left + ". Restarting the session...");
  // Set before the throw, so the flag is already up while the exception closes this connection.
  reconnecting_ = true;
  throw ReconnectNeededError();
}

// ---- tools ----

void GoogleRealtimeOrchestrator::_process_tool_call(const qorv_core::Json& tool_call) {
  // Turns one message into one batch, which is later answered by one response. A wrong kind or a
  // failed validation raises before anything is queued, so a batch is never handed on in part.
  std::vector<qorv_inference::schema::ToolCall> calls;
  if (const qorv_core::Json* function_calls = gemini_live_read::list_member(tool_call, "functionCalls")) {
    for (const qorv_core::Json& call : *function_calls) {
      if (!call.is_object()) {
        throw qorv_core::TypeError("Gemini Live field `functionCalls` must hold objects.");
      }
      qorv_inference::schema::ToolCall record;
      record.id = gemini_live_read::text_member(call, "id");
      record.name = gemini_live_read::text_member(call, "name");
      // The id and the name are both sent back with the result, so a call that lacks either could
      // not be answered and is left out.
      if (record.id.empty() || record.name.empty()) continue;
      const auto args = call.find("args");
      // Null, `{}` and `[]` all become an empty object, so a tool without parameters sees the same
      // arguments however the model wrote them.
      record.args = args == call.end() || args->is_null() || args->empty() ? qorv_core::Json::object() : *args;
      record.validate();
      calls.push_back(std::move(record));
    }
  }
  // The batch may be empty, when there were no calls or all were skipped; the tool loop discards
  // it.
  tool_call_queue.put_nowait(std::move(calls));
}

// Works through one batch at a time: the next starts only when this one's response has been sent.
// The receive loop does not wait for it, as the queue lies between them, so audio and
// interruptions keep arriving while a tool runs.
qorv_core::Task<void> GoogleRealtimeOrchestrator::_execute_tool_calling() {
  for (;;) {
    std::vector<qorv_inference::schema::ToolCall> batch = co_await tool_call_queue.get();
    if (batch.empty()) continue;
    std::vector<qorv_core::Task<qorv_core::Json>> invocations;
    invocations.reserve(batch.size());
    // The calls are moved out of `batch`, which must not be read after this loop.
    for (auto& call : batch) invocations.push_back(_invoke_tool(std::move(call)));
    // In the order of the calls, whatever order they finish in.
    std::vector<qorv_core::Json> responses = co_await qorv_core::parallel_gather(std::move(invocations));
    qorv_core::Json function_responses = qorv_core::Json::array();
    for (qorv_core::Json& response : responses) function_responses.push_back(std::move(response));
    co_await session->send_tool_response(std::move(function_responses));
  }
}

// Runs one call and returns the entry for the model's response. It keeps two versions of the
// outcome: `result` for the local activity and `sent` for the model, which differ only when a tool
// fails. The call is taken by value, so the coroutine's frame owns it across the awaits.
qorv_core::Task<qorv_core::Json> GoogleRealtimeOrchestrator::_invoke_tool(qorv_inference::schema::ToolCall tool_call) {
  auto self = shared_from_this();  // the invocation may outlive the tool loop's frame
  qorv_core::Json call_metadata;
  qorv_inference::schema::to_json(call_metadata, tool_call);
  // Queued before the name is looked up, so an unknown tool also shows up as a call followed by
  // its completion.
  output_queue->put_nowait(schema::RealtimeEvent::activity(schema::RealtimeActivityType::TOOL_CALL, call_metadata));

  qorv_core::Json result = qorv_core::Json::object();
  qorv_core::Json sent = qorv_core::Json::object();
  // The iterator is used across the await below, so `tool_dict` must not change while a tool is
  // running.
  const auto tool = tool_dict.find(tool_call.name);
  if (tool == tool_dict.end()) {
    // Only the name the model itself gave goes back.
    result[gemini_live::Key::ERROR] = qorv_core::py_repr(tool_call.name);
    sent = result;
  } else {
    std::exception_ptr failure;
    try {
      qorv_core::Json output = co_await tool->second.invoke(tool_call.args);
      result[gemini_live::Key::OUTPUT] = std::move(output);
      sent = result;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // A cancellation is not a tool failure: it goes on to the tool loop, and this call gets
      // neither a completion event nor an answer to the model.
      if (qorv_core::is_cancellation(failure)) std::rethrow_exception(failure);
      // The model gets a fixed text; the local activity keeps the error's own.
      result[gemini_live::Key::ERROR] = qorv_core::error_message(failure);
      sent[gemini_live::Key::ERROR] = std::string(gemini_live::TOOL_FAILED_PREFIX) +
                                      tool_call.name + gemini_live::TOOL_FAILED_SUFFIX;
    }
  }
  qorv_core::Json complete = qorv_core::Json::object();
  complete[gemini_live::Key::RESULT] = result;
  // Queued when this call finishes, not when the batch does, so completions of parallel calls may
  // appear in another order than the calls.
  output_queue->put_nowait(
      schema::RealtimeEvent::activity(schema::RealtimeActivityType::TOOL_CALL_COMPLETE, std::move(complete)));
  qorv_core::Json response = qorv_core::Json::object();
  // The id is what lets the model match this answer to its call.
  response["id"] = tool_call.id;
  response["name"] = tool_call.name;
  response["response"] = std::move(sent);
  // Asks the model to take up the result at once, even in the middle of its speech.
  response["scheduling"] = "INTERRUPT";
  co_return response;
}

}  // namespace qorv_inference::realtime_session
