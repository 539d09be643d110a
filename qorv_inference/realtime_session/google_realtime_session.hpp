// [BETA] Defines a realtime session module to interact with Gemini Live models.
// GoogleRealtimeSession holds a live voice conversation over the Gemini API (an API key) or
// Vertex AI (service-account credentials), with session resumption across the connections
// the service replaces.
//
//   namespace rs = qorv_inference::realtime_session;
//   rs::GoogleRealtimeSessionOptions options{
//       .model_name = "gemini-2.5-flash-native-audio-preview-12-2025",
//       .api_key = qorv_core::Secret("AIza...")};
//   rs::GoogleRealtimeSession session(std::move(options));
//   co_await session.start();  // keyboard in, console out; "/quit" ends it
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task_group.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_inference/realtime_session/google_realtime_orchestrator.hpp"
#include "qorv_inference/realtime_session/realtime_session.hpp"
#include "qorv_support/net/tls.hpp"

namespace qorv_support::http {
class Client;
}

namespace qorv_inference::realtime_session {

namespace gemini_live {

// The base of every live-connect configuration: audio answers, both transcriptions.
const qorv_core::Json& DEFAULT_LIVE_CONNECT_CONFIG();

// Go-aways that come before any server content are answered with a growing pause, and the
// conversation gives up after this many in a row.
inline constexpr int MAX_EMPTY_GO_AWAYS = 5;
inline constexpr std::chrono::milliseconds FIRST_RECONNECT_DELAY{1000};
inline constexpr std::chrono::milliseconds MAX_RECONNECT_DELAY{30000};

}  // namespace gemini_live

struct GoogleRealtimeSessionOptions {
  std::string model_name{};
  std::optional<qorv_core::Secret> api_key{};
  std::optional<std::string> credentials_path{};
  std::optional<qorv_core::Json> credentials_info{};
  // None: the project named in the credentials.
  std::optional<std::string> project_id{};
  std::string location = "us-central1";
  std::optional<std::vector<qorv_core::Tool>> tools{};
  // Further live-connect entries (snake_case), over DEFAULT_LIVE_CONNECT_CONFIG.
  std::optional<qorv_core::Json> config{};
  std::optional<qorv_core::RetryConfig> retry_config{};

  // Where the sockets go instead of the service's host, and the roots trusted beside the
  // system's (tests point them at a loopback peer).
  std::optional<std::string> base_url{};
  qorv_support::net::TlsOptions tls{};
  // HTTP client of the access-token exchange (Vertex AI); none: the shared one.
  std::shared_ptr<qorv_support::http::Client> http_client{};
  // The pause before a reconnect after a go-away without content; none: a timer.
  std::function<qorv_core::Task<void>(std::chrono::milliseconds)> reconnect_sleep{};
};

// [BETA] The realtime session of Gemini Live.
class GoogleRealtimeSession : public BaseRealtimeSession {
 public:
  // Logs the beta notice; ImportError without the Google extra; ValueError for more than one
  // kind of credentials or a tool schema that cannot be inlined.
  explicit GoogleRealtimeSession(GoogleRealtimeSessionOptions options);
  ~GoogleRealtimeSession() override;

  std::string model_name;
  // api_key, or vertexai, credentials, project and location (build_google_auth_params).
  qorv_core::Kwargs client_params;
  // The live-connect configuration, without its session-resumption entry.
  qorv_core::Json config;
  ToolDict tool_dict;

  // Connection after connection until the conversation ends; returns at its termination. The
  // output streamers and the output queue live for the whole conversation (a go-away keeps
  // them); the input streamers are closed and started again on every connection.
  qorv_core::Task<void> _start(InputStreamers input_streamers, OutputStreamers output_streamers,
                               std::shared_ptr<schema::RealtimeState> state) override;
  // What the connections of one conversation share on the output side: the queue and
  // whether the output streamers are open (null: the connection opens and closes them).
  struct ConversationOutput {
    std::shared_ptr<schema::RealtimeEventQueue> queue;
    std::shared_ptr<bool> streamers_open;
  };

  // One connection; `received_content` is set once the connection carried server content.
  qorv_core::Task<void> _start_session(InputStreamers input_streamers,
                                       OutputStreamers output_streamers,
                                       std::shared_ptr<schema::RealtimeState> state,
                                       std::shared_ptr<TerminationMark> mark,
                                       std::shared_ptr<bool> received_content);
  qorv_core::Task<void> _start_session(InputStreamers input_streamers,
                                       OutputStreamers output_streamers,
                                       std::shared_ptr<schema::RealtimeState> state,
                                       std::shared_ptr<TerminationMark> mark,
                                       std::shared_ptr<bool> received_content,
                                       ConversationOutput output);
  // True when every error the group holds directly is a ReconnectNeededError.
  static bool _can_reconnect(const qorv_core::ExceptionGroup& exception_group);
  static qorv_core::Json _build_config(const std::optional<std::vector<qorv_core::Tool>>& tools,
                                       const std::optional<qorv_core::Json>& config);
  // {"name", "description", "parameters" (references inlined, no top-level "$defs"),
  // "behavior": "NON_BLOCKING"}.
  static qorv_core::Json _format_tool(const qorv_core::Tool& tool);

 private:
  // The realtime component's (the constructor's body after the base's, and `_start`'s).
  friend struct RealtimeComponent;
  void initialize(GoogleRealtimeSessionOptions options);
  qorv_core::Task<void> start_conversation(InputStreamers input_streamers,
                                           OutputStreamers output_streamers,
                                           std::shared_ptr<schema::RealtimeState> state);
  struct Connection;
  // Connection after connection, reconnecting after each go-away.
  qorv_core::Task<void> run_connections(InputStreamers input_streamers,
                                        OutputStreamers output_streamers,
                                        std::shared_ptr<schema::RealtimeState> state,
                                        ConversationOutput output);
  std::optional<std::string> base_url_;
  qorv_support::net::TlsOptions tls_;
  std::shared_ptr<qorv_support::http::Client> http_client_;
  std::function<qorv_core::Task<void>(std::chrono::milliseconds)> reconnect_sleep_;
  std::shared_ptr<Connection> connection_;  // the token cache every connection shares
};

}  // namespace qorv_inference::realtime_session
