// Gemini Live over its bidirectional WebSocket, for the Gemini API (an API key in the
// x-goog-api-key header) and Vertex AI (a bearer token from a TokenSource, regional hosts).
// connect opens the socket, sends the setup message built from a snake_case live-connect
// configuration and waits for setupComplete; then realtime input and tool responses go out
// as JSON text messages and the server's messages come back as parsed JSON (lowerCamelCase).
//
//   qorv_clients::google_genai::LiveConnectOptions options{.api_key = qorv_core::Secret(key)};
//   qorv_core::Json config = {{"response_modalities", {"AUDIO"}}};
//   auto live = co_await qorv_clients::google_genai::LiveSession::connect(
//       std::move(options), "gemini-live-2.5-flash", std::move(config));
//   co_await live->send_realtime_input_text("Hello");
//   auto turn = live->receive();
//   while (auto message = co_await turn.next()) handle(*message);
//   co_await live->close();
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_clients/auth.hpp"
#include "qorv_clients/provider_error.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_support/net/tls.hpp"

namespace qorv_support::websocket {
class Connection;
class Error;
}  // namespace qorv_support::websocket

namespace qorv_clients::google_genai {

inline constexpr std::string_view LIVE_GEMINI_PATH =
    "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";
inline constexpr std::string_view LIVE_VERTEX_PATH =
    "/ws/google.cloud.aiplatform.v1beta1.LlmBidiService/BidiGenerateContent";

struct LiveConnectOptions {
  // Gemini API: absent reads GOOGLE_API_KEY; neither is a ValueError.
  std::optional<qorv_core::Secret> api_key{};
  bool vertexai = false;
  // Vertex AI: where access tokens come from; required there, with a project.
  std::shared_ptr<TokenSource> credentials{};
  std::optional<std::string> project{};
  std::string location = "us-central1";
  // Scheme and host the socket path goes under (https:// and http:// become wss:// and
  // ws://); none: the service's own. Tests point it at a loopback peer.
  std::optional<std::string> base_url{};
  // Roots trusted beside the system's.
  qorv_support::net::TlsOptions tls{};
  // Bounds the upgrade and, again, the wait for setupComplete.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
};

// "models/{model}", or on Vertex AI
// "projects/{project}/locations/{location}/publishers/google/models/{model}"; a name that
// already begins with "models/" or "projects/" is kept.
std::string live_model_name(const LiveConnectOptions& options, std::string_view model);

// {"setup": {...}}: the live-connect configuration (snake_case or lowerCamelCase keys) in the
// wire's places: response_modalities, speech_config (a voice name, or the record),
// temperature, max_output_tokens and the other sampling settings inside generationConfig
// (merged over a generation_config entry); system_instruction (a text becomes a user
// content), tools, realtime_input_config, session_resumption, context_window_compression,
// input/output_audio_transcription and proactivity at the top; http_options stays local.
// Record keys go to lowerCamelCase; schemas and function arguments are sent as written, but
// for the "type" names of a declaration's parameters, which go in capitals.
// ValueError "LiveConnectConfig: extra inputs are not permitted: `name`." for any other
// entry; null entries are left out.
qorv_core::Json live_setup_message(const std::string& model_name, const qorv_core::Json& config);

// A failure of the socket as a ProviderError named like the provider library's:
// "websockets.exceptions.ConnectionClosedOK" for a close frame with 1000 or 1001,
// "websockets.exceptions.ConnectionClosedError" for any other close or a broken
// connection, "websockets.exceptions.InvalidStatus" for a refused upgrade (status_code
// set), "TimeoutError", "OSError" for a failed connect. The message has the close code and
// reason, never the URL.
ProviderError live_error(const qorv_support::websocket::Error& error);

class LiveSession;

// The server's messages of one turn: next() gives each one, and nothing after a message whose
// serverContent has turnComplete true. A closed socket raises (a ProviderError of
// live_error), so a caller that asks again never spins on an empty stream.
class LiveReceiveStream {
 public:
  explicit LiveReceiveStream(LiveSession& session) : session_(&session) {}
  qorv_core::Task<std::optional<qorv_core::Json>> next();

 private:
  LiveSession* session_;
  bool ended_ = false;
};

class LiveSession {
 public:
  // Opens the socket, sends the setup and waits for setupComplete. ValueError for missing
  // credentials or an unusable configuration (before anything is sent); ProviderError when
  // the socket fails or the first answer is not setupComplete.
  static qorv_core::Task<std::unique_ptr<LiveSession>> connect(LiveConnectOptions options,
                                                               std::string model,
                                                               qorv_core::Json config);
  ~LiveSession();
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  // {"realtimeInput": {"text": ...}}, {"realtimeInput": {"audio": {"data", "mimeType"}}},
  // {"realtimeInput": {"video": {...}}}: the bytes base64.
  qorv_core::Task<void> send_realtime_input_text(std::string text);
  qorv_core::Task<void> send_realtime_input_audio(std::string bytes, std::string mime_type);
  qorv_core::Task<void> send_realtime_input_video(std::string bytes, std::string mime_type);
  // {"toolResponse": {"functionResponses": [...]}}, each response as given.
  qorv_core::Task<void> send_tool_response(qorv_core::Json function_responses);

  LiveReceiveStream receive() { return LiveReceiveStream(*this); }
  // The next server message, parsed; ProviderError when the socket is closed or fails,
  // qorv_core::JSONDecodeError for a message that is not JSON, ValueError for one that is
  // not an object.
  qorv_core::Task<qorv_core::Json> receive_message(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // A close handshake (1000); harmless when closed already; never throws. A receive waiting
  // meanwhile ends with qorv_core::CancelledError.
  qorv_core::Task<void> close();

 private:
  explicit LiveSession(std::unique_ptr<qorv_support::websocket::Connection> ws);
  qorv_core::Task<void> send_json(const qorv_core::Json& message);

  std::unique_ptr<qorv_support::websocket::Connection> ws_;
  bool closing_ = false;
};

}  // namespace qorv_clients::google_genai
