// [BETA] Defines a realtime session module to interact with OpenAI Realtime API.
//
//   qorv_inference::realtime_session::OpenAIRealtimeSession session(
//       {.model_name = "gpt-realtime", .api_key = qorv_core::Secret("sk-...")});
//   co_await session.start();  // keyboard in, console out
//
// One conversation is one WebSocket connection: a session update with `config` first, then
// the orchestrator's loops. No tools, no images, no reconnect. `start` returns once the
// conversation ends by itself (an input streamer's termination, or the end of the server's
// event stream); a cancellation from outside leaves it as CancelledError.
#pragma once

#include <optional>
#include <string>

#include "qorv_clients/openai/realtime.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_inference/realtime_session/realtime_session.hpp"
#include "qorv_support/net/tls.hpp"

namespace qorv_inference::realtime_session {

namespace openai_realtime {
// The base of every session configuration: {"type": "realtime"}.
const qorv_core::Json& DEFAULT_REALTIME_SESSION_CONFIG();
}  // namespace openai_realtime

struct OpenAIRealtimeSessionOptions {
  std::string model_name{};
  // None or empty: OPENAI_API_KEY, read by the constructor.
  std::optional<qorv_core::Secret> api_key{};
  // Further session configuration, merged over the default on the top level.
  std::optional<qorv_core::Json> config{};
  std::optional<qorv_core::RetryConfig> retry_config{};
  // The API's WebSocket root and extra trusted roots (a private endpoint, tests).
  std::string base_url = qorv_clients::openai::REALTIME_DEFAULT_URL;
  qorv_support::net::TlsOptions tls{};
};

// [BETA] A realtime session module to interact with OpenAI Realtime API.
class OpenAIRealtimeSession : public BaseRealtimeSession {
 public:
  // ImportError naming the extra "openai" when the realtime client is missing; ValueError
  // when no key is given or found.
  explicit OpenAIRealtimeSession(OpenAIRealtimeSessionOptions options);

  std::string model_name;
  qorv_core::Secret api_key;
  qorv_core::Json config;

  qorv_core::Task<void> _start(InputStreamers input_streamers, OutputStreamers output_streamers,
                               std::shared_ptr<schema::RealtimeState> state) override;

 private:
  // The realtime component's (the constructor's body after the base's, and `_start`'s).
  friend struct RealtimeComponent;
  void initialize(OpenAIRealtimeSessionOptions options);
  qorv_core::Task<void> start_conversation(InputStreamers input_streamers,
                                           OutputStreamers output_streamers,
                                           std::shared_ptr<schema::RealtimeState> state);
  std::string base_url_;
  qorv_support::net::TlsOptions tls_;
};

}  // namespace qorv_inference::realtime_session
