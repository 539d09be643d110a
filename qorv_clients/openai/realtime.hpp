// The OpenAI Realtime API's WebSocket connection: client events out, server events in.
//
//   qorv_clients::openai::RealtimeConnectOptions options{.api_key = qorv_core::Secret("sk-..."),
//                                                        .model = "gpt-realtime"};
//   auto connection = co_await qorv_clients::openai::RealtimeConnection::connect(options);
//   qorv_core::Json session = {{"type", "realtime"}};
//   co_await connection->session_update(std::move(session));
//   while (auto event = co_await connection->recv()) { /* (*event)["type"] */ }
//
// The generally available protocol: `/realtime?model=` under the base URL, the key as a bearer
// token, one JSON object per text message. Services that speak the same events elsewhere (xAI
// Voice) give their endpoint as the base URL, an empty path and the JSON text they expect.
// Several coroutines may send at once (the socket's writers queue up); one receives. recv()
// gives none once the server ended the stream with a close handshake; any other end of the
// connection throws the WebSocket client's error, and a message that is not a JSON object
// throws ValueError (recv_or_discarded() gives it as a discarded value instead).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_support/net/tls.hpp"

namespace qorv_support::websocket {
class Connection;
}

namespace qorv_clients::openai {

inline constexpr const char* REALTIME_DEFAULT_URL = "wss://api.openai.com/v1";
inline constexpr const char* REALTIME_PATH = "/realtime";

// How client events are written.
enum class RealtimeEventText {
  // No whitespace, UTF-8 as it is.
  COMPACT,
  // ", " and ": " between items, non-ASCII as \u escapes (the JSON text of Python's json.dumps).
  SPACED,
};

struct RealtimeConnectOptions {
  qorv_core::Secret api_key{};
  std::string model{};
  // ws:// or wss://, the API's root; `path` is added.
  std::string base_url = REALTIME_DEFAULT_URL;
  // Joined onto the base URL; empty when the base URL is the endpoint itself.
  std::string path = REALTIME_PATH;
  RealtimeEventText event_text = RealtimeEventText::COMPACT;
  // Roots trusted besides the system's.
  qorv_support::net::TlsOptions tls{};
};

class RealtimeConnection {
 public:
  // Build the options in a named variable (g++ 12 and aggregate temporaries in co_await).
  static qorv_core::Task<std::unique_ptr<RealtimeConnection>> connect(
      RealtimeConnectOptions options);
  ~RealtimeConnection();
  RealtimeConnection(const RealtimeConnection&) = delete;
  RealtimeConnection& operator=(const RealtimeConnection&) = delete;

  // {"type": "session.update", "session": session}
  qorv_core::Task<void> session_update(qorv_core::Json session);
  // {"type": "conversation.item.create", "item": item}
  qorv_core::Task<void> conversation_item_create(qorv_core::Json item);
  // {"type": "response.create"}
  qorv_core::Task<void> response_create();
  // {"type": "input_audio_buffer.append", "audio": base64 text}
  qorv_core::Task<void> input_audio_buffer_append(std::string audio);
  // Any client event, as given.
  qorv_core::Task<void> send(qorv_core::Json event);

  // The next server event; none at the stream's normal end.
  qorv_core::Task<std::optional<qorv_core::Json>> recv();
  // As recv(), but a message that is not a JSON object comes as a discarded value
  // (is_discarded()), for a reader that skips such messages.
  qorv_core::Task<std::optional<qorv_core::Json>> recv_or_discarded();

  // Close handshake; harmless when closed already.
  qorv_core::Task<void> close();

  // The URL connected to, for a model (the query percent-encoded).
  static std::string url_for(const std::string& base_url, const std::string& model);
  static std::string url_for(const std::string& base_url, const std::string& path,
                             const std::string& model);

 private:
  RealtimeConnection(std::unique_ptr<qorv_support::websocket::Connection> ws,
                     RealtimeEventText event_text);
  std::unique_ptr<qorv_support::websocket::Connection> ws_;
  RealtimeEventText event_text_;
};

}  // namespace qorv_clients::openai
