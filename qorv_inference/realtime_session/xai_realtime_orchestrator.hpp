// [BETA] Defines the XAIRealtimeOrchestrator: the loops and the tool path of one xAI Voice
// connection.
//
//   // inside the session's TaskGroup body, once the session update has gone out:
//   auto orchestrator = std::make_shared<qorv_inference::realtime_session::XAIRealtimeOrchestrator>(
//       connection, tg, input_queue, output_queue, inputs, outputs, state, tool_dict, logger);
//   co_await orchestrator->start();  // ends by cancellation at the termination activity
//
// The connection is the OpenAI realtime client's, whose events xAI Voice speaks (written as
// Python's JSON text). Input events become JSON client messages; server messages become
// output events; the server's speech detection sets and clears the interruption flag (a
// response cancel is sent at each speech start); function calls are collected per response and run one after another
// on the tool task, each result sent back as a function-call output (JSON text inside JSON)
// and followed by one response request per batch. The send loop, the receive loop (response
// cancel) and the tool task share the connection: its writers queue up, so every message goes
// out whole.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qorv_clients/openai/realtime.hpp"
#include "qorv_core/async_queue.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_inference/realtime_session/conversation.hpp"
#include "qorv_inference/schema/tool_call.hpp"

namespace qorv_inference::realtime_session {

namespace xai_realtime {

// Valid keys in XAI Realtime Session.
struct Key {
  static constexpr const char* ARGUMENTS = "arguments";
  static constexpr const char* AUDIO = "audio";
  static constexpr const char* AUTHORIZATION = "Authorization";
  static constexpr const char* BEARER = "Bearer ";
  static constexpr const char* CALL_ID = "call_id";
  static constexpr const char* CONTENT = "content";
  static constexpr const char* CONVERSATION_ITEM = "conversation.item";
  static constexpr const char* DELTA = "delta";
  static constexpr const char* DESCRIPTION = "description";
  static constexpr const char* EVENT_ID = "event_id";
  static constexpr const char* FORMAT = "format";
  static constexpr const char* FUNCTION = "function";
  static constexpr const char* FUNCTION_CALL_OUTPUT = "function_call_output";
  static constexpr const char* ID = "id";
  static constexpr const char* INPUT = "input";
  static constexpr const char* INPUT_AUDIO_BUFFER = "input_audio_buffer";
  static constexpr const char* INSTRUCTIONS = "instructions";
  static constexpr const char* ITEM = "item";
  static constexpr const char* MODEL = "model";
  static constexpr const char* NAME = "name";
  static constexpr const char* OUTPUT = "output";
  static constexpr const char* PARAMETERS = "parameters";
  static constexpr const char* RATE = "rate";
  static constexpr const char* RESPONSE = "response";
  static constexpr const char* RESPONSE_CANCEL = "response.cancel";
  static constexpr const char* RESPONSE_CREATE = "response.create";
  static constexpr const char* ROLE = "role";
  static constexpr const char* SESSION = "session";
  static constexpr const char* SERVER_VAD = "server_vad";
  static constexpr const char* TEXT = "text";
  static constexpr const char* TOOLS = "tools";
  static constexpr const char* TURN_DETECTION = "turn_detection";
  static constexpr const char* TYPE = "type";
  static constexpr const char* USER = "user";
  static constexpr const char* VOICE = "voice";
  static constexpr const char* XAI_API_KEY = "XAI_API_KEY";
};

// Valid input types for item content in XAI Realtime Session.
struct InputType {
  static constexpr const char* CONVERSATION_ITEM_CREATE = "conversation.item.create";
  static constexpr const char* INPUT_AUDIO = "input_audio";
  static constexpr const char* INPUT_TEXT = "input_text";
  static constexpr const char* MESSAGE = "message";
};

// Valid output types for item content in XAI Realtime Session.
struct OutputType {
  static constexpr const char* FUNCTION_CALL_OUTPUT = "function_call_output";
  static constexpr const char* MESSAGE = "message";
  static constexpr const char* TRANSCRIPT = "transcript";
};

// XAI WebSocket event type constants.
struct EventType {
  static constexpr const char* CONVERSATION_CREATED = "conversation.created";
  static constexpr const char* CONVERSATION_ITEM_ADDED = "conversation.item.added";
  static constexpr const char* CONVERSATION_ITEM_DELETED = "conversation.item.deleted";
  static constexpr const char* CONVERSATION_ITEM_TRANSCRIPTION_COMPLETED =
      "conversation.item.input_audio_transcription.completed";
  static constexpr const char* ERROR = "error";
  static constexpr const char* INPUT_AUDIO_BUFFER_CLEARED = "input_audio_buffer.cleared";
  static constexpr const char* INPUT_AUDIO_BUFFER_COMMITTED = "input_audio_buffer.committed";
  static constexpr const char* INPUT_AUDIO_BUFFER_SPEECH_STARTED = "input_audio_buffer.speech_started";
  static constexpr const char* INPUT_AUDIO_BUFFER_SPEECH_STOPPED = "input_audio_buffer.speech_stopped";
  static constexpr const char* RESPONSE_CONTENT_PART_ADDED = "response.content_part.added";
  static constexpr const char* RESPONSE_CONTENT_PART_DONE = "response.content_part.done";
  static constexpr const char* RESPONSE_CREATED = "response.created";
  static constexpr const char* RESPONSE_DONE = "response.done";
  static constexpr const char* RESPONSE_FUNCTION_CALL_ARGUMENTS_DELTA =
      "response.function_call_arguments.delta";
  static constexpr const char* RESPONSE_FUNCTION_CALL_ARGUMENTS_DONE =
      "response.function_call_arguments.done";
  static constexpr const char* RESPONSE_OUTPUT_AUDIO_DELTA = "response.output_audio.delta";
  static constexpr const char* RESPONSE_OUTPUT_AUDIO_DONE = "response.output_audio.done";
  static constexpr const char* RESPONSE_OUTPUT_AUDIO_TRANSCRIPT_DELTA =
      "response.output_audio_transcript.delta";
  static constexpr const char* RESPONSE_OUTPUT_AUDIO_TRANSCRIPT_DONE =
      "response.output_audio_transcript.done";
  static constexpr const char* RESPONSE_OUTPUT_ITEM_ADDED = "response.output_item.added";
  static constexpr const char* RESPONSE_OUTPUT_ITEM_DONE = "response.output_item.done";
  static constexpr const char* RESPONSE_TEXT_DELTA = "response.text.delta";
  static constexpr const char* SESSION_CREATED = "session.created";
  static constexpr const char* SESSION_UPDATE = "session.update";
  static constexpr const char* SESSION_UPDATED = "session.updated";
};

}  // namespace xai_realtime

// Tool name -> the caller's tool.
using XAIToolDict = std::map<std::string, qorv_core::Tool>;

class XAIRealtimeOrchestrator : public BaseRealtimeOrchestrator {
 public:
  XAIRealtimeOrchestrator(std::shared_ptr<qorv_clients::openai::RealtimeConnection> ws,
                          qorv_core::TaskGroup& task_group,
                          std::shared_ptr<schema::RealtimeEventQueue> input_queue,
                          std::shared_ptr<schema::RealtimeEventQueue> output_queue,
                          InputStreamers input_streamers, OutputStreamers output_streamers,
                          std::shared_ptr<schema::RealtimeState> state, XAIToolDict tool_dict,
                          qorv_core::Logger logger);

  qorv_core::Task<void> _receive_model_output() override;
  qorv_core::Task<void> _execute_tool_calling() override;

  qorv_core::Task<void> _process_model_output(const std::string& event_type,
                                              const qorv_core::Json& message);
  void _process_audio_delta(const qorv_core::Json& message);
  void _process_transcript_delta(const qorv_core::Json& message);
  void _process_input_transcription_completed(const qorv_core::Json& message);
  qorv_core::Task<void> _process_speech_started(const qorv_core::Json& message);
  qorv_core::Task<void> _process_speech_stopped(const qorv_core::Json& message);
  schema::RealtimeBytes _decode_audio(const qorv_core::Json& encoded_audio);
  void _process_function_call_done(const qorv_core::Json& message);
  void _process_response_done(const qorv_core::Json& message);
  qorv_core::Task<void> _process_function_call(std::string call_id, std::string name,
                                               qorv_core::Json arguments);

  std::shared_ptr<qorv_clients::openai::RealtimeConnection> ws;
  XAIToolDict tool_dict;
  qorv_core::AsyncQueue<std::vector<qorv_inference::schema::ToolCall>> tool_call_queue;
  std::vector<qorv_inference::schema::ToolCall> _pending_tool_calls;

 protected:
  qorv_core::Task<void> _send_event(const schema::RealtimeEvent& event) override;
  bool _has_tool_task() const override { return !tool_dict.empty(); }

 private:
  qorv_core::Task<void> send_json(const qorv_core::Json& message);
  // As send_json; `ended` when the stream had ended by a close handshake (no error then).
  qorv_core::Task<void> send_quietly_at_end(const qorv_core::Json& message, bool& ended);
  qorv_core::Task<void> send_now(const schema::RealtimeEvent& event);
  qorv_core::Task<void> _process_function_call(std::string call_id, std::string name,
                                               qorv_core::Json arguments, bool& ended);
  qorv_core::Task<void> receive_pass();
};

}  // namespace qorv_inference::realtime_session
