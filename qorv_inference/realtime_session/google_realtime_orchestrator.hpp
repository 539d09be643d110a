// GoogleRealtimeOrchestrator: the loops of one Gemini Live connection (input to realtime input,
// server messages to output events, tool calls to one tool response per batch).
//
//   // inside GoogleRealtimeSession's TaskGroup body, per connection:
//   auto orchestrator = std::make_shared<qorv_inference::realtime_session::GoogleRealtimeOrchestrator>(
//       live, tg, input_queue, output_queue, inputs, outputs, state, tool_dict, logger);
//   co_await orchestrator->start();  // ends by the termination's cancellation or an error
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv_core/async_queue.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_inference/realtime_session/conversation.hpp"
#include "qorv_inference/schema/enums.hpp"
#include "qorv_inference/schema/tool_call.hpp"

namespace qorv_clients::google_genai {
class LiveSession;
}

namespace qorv_inference::realtime_session {

// Raised when the connection is closing soon and session resumption should be attempted.
class ReconnectNeededError : public qorv_core::Exception {
 public:
  ReconnectNeededError() : qorv_core::Exception("") {}
  std::string class_name() const override { return "ReconnectNeededError"; }
};

namespace gemini_live {

// Defines valid keys in Google Realtime Session.
struct Key {
  static constexpr const char* ERROR = "error";
  static constexpr const char* MIME_TYPE = "mime_type";
  static constexpr const char* OUTPUT = "output";
  static constexpr const char* RESULT = "result";
  static constexpr const char* ROLE = "role";
};

inline constexpr const char* DEFAULT_AUDIO_MIME_TYPE = "audio/pcm";
inline constexpr const char* DEFAULT_IMAGE_MIME_TYPE = "image/jpeg";
// What the model is told when a tool fails: the error's own text may carry internal detail.
inline constexpr const char* TOOL_FAILED_PREFIX = "Tool '";
inline constexpr const char* TOOL_FAILED_SUFFIX = "' execution failed";

}  // namespace gemini_live

using ToolDict = std::map<std::string, qorv_core::Tool>;

class GoogleRealtimeOrchestrator : public BaseRealtimeOrchestrator {
 public:
  GoogleRealtimeOrchestrator(std::shared_ptr<qorv_clients::google_genai::LiveSession> session,
                             qorv_core::TaskGroup& task_group,
                             std::shared_ptr<schema::RealtimeEventQueue> input_queue,
                             std::shared_ptr<schema::RealtimeEventQueue> output_queue,
                             InputStreamers input_streamers, OutputStreamers output_streamers,
                             std::shared_ptr<schema::RealtimeState> state, ToolDict tool_dict,
                             qorv_core::Logger logger);

  std::shared_ptr<qorv_clients::google_genai::LiveSession> session;
  ToolDict tool_dict;
  qorv_core::AsyncQueue<std::vector<qorv_inference::schema::ToolCall>> tool_call_queue;
  // Set once the connection has carried server content or a tool call; the session backs
  // off only after go-aways that came before any.
  std::shared_ptr<bool> received_content = std::make_shared<bool>(false);

  qorv_core::Task<void> _receive_model_output() override;
  qorv_core::Task<void> _execute_tool_calling() override;

  // The steps of one server message (lowerCamelCase wire JSON); each reads only its part.
  void _process_audio_output(const qorv_core::Json& data);
  void _process_text_output(const qorv_core::Json& data);
  qorv_core::Task<void> _process_activity_output(const qorv_core::Json& data);
  void _emit_turn_complete(std::optional<qorv_inference::schema::MessageRole> role = std::nullopt);
  void _process_tool_call(const qorv_core::Json& tool_call);
  // Stores an offered handle; raises ReconnectNeededError at a go-away.
  qorv_core::Task<void> _process_session_resumption(const qorv_core::Json& response);
  // One call: its activities, then its function response (id, name, response, scheduling).
  qorv_core::Task<qorv_core::Json> _invoke_tool(qorv_inference::schema::ToolCall tool_call);

 protected:
  qorv_core::Task<void> _send_event(const schema::RealtimeEvent& event) override;
  bool _has_tool_task() const override { return true; }
  // After a go-away the conversation goes on on the next connection: the output streamers
  // stay open, so a file output keeps this connection's answer.
  bool _keeps_outputs_open() const override { return reconnecting_; }

 private:
  qorv_core::Task<void> handle_message(const qorv_core::Json& message);
  bool reconnecting_ = false;
};

}  // namespace qorv_inference::realtime_session
