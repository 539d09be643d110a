// [BETA] Defines a realtime session module to interact with xAI Voice models.
//
//   qorv_inference::realtime_session::XAIRealtimeSession session(
//       {.model_name = "grok-voice", .api_key = qorv_core::Secret("xai-...")});
//   co_await session.start();  // keyboard in, console out
//
// One conversation is one WebSocket connection to `XAI_REALTIME_BASE_URL?model=` (the model
// name percent-encoded) with the key as a bearer token: the session update with `config`
// first, then the orchestrator's loops and, with tools, its tool task. `start` returns once
// the conversation ends by itself (an input streamer's termination, or the end of the
// server's stream); a cancellation from outside leaves it as CancelledError.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_inference/realtime_session/realtime_session.hpp"
#include "qorv_inference/realtime_session/xai_realtime_orchestrator.hpp"
#include "qorv_support/net/tls.hpp"

namespace qorv_inference::realtime_session {

namespace xai_realtime {
// The secure WebSocket scheme, the xAI API's public host and the realtime path.
inline constexpr const char* XAI_REALTIME_BASE_URL = "wss://api.x.ai/v1/realtime";
// voice, instructions, server-side turn detection, 16 kHz PCM in and 24 kHz PCM out.
const qorv_core::Json& DEFAULT_XAI_SESSION_CONFIG();
}  // namespace xai_realtime

struct XAIRealtimeSessionOptions {
  std::string model_name{};
  // None or empty: XAI_API_KEY, read by the constructor.
  std::optional<qorv_core::Secret> api_key{};
  std::optional<std::vector<qorv_core::Tool>> tools{};
  // Merged over the default: "audio" one level deep, every other key replaced.
  std::optional<qorv_core::Json> config{};
  std::optional<qorv_core::RetryConfig> retry_config{};
  // The endpoint (ws:// or wss://) and extra trusted roots (a private endpoint, tests).
  std::string base_url = xai_realtime::XAI_REALTIME_BASE_URL;
  qorv_support::net::TlsOptions tls{};
};

// [BETA] A realtime session module to interact with xAI Voice models.
class XAIRealtimeSession : public BaseRealtimeSession {
 public:
  // ImportError naming the extra "xai" when the WebSocket client is missing; ValueError when
  // no key is given or found; TypeError when `config`'s "tools" cannot take the tools.
  explicit XAIRealtimeSession(XAIRealtimeSessionOptions options);

  std::string model_name;
  qorv_core::Json config;
  XAIToolDict tool_dict;

  qorv_core::Task<void> _start(InputStreamers input_streamers, OutputStreamers output_streamers,
                               std::shared_ptr<schema::RealtimeState> state) override;

  static qorv_core::Json _build_config(const std::optional<std::vector<qorv_core::Tool>>& tools,
                                       const std::optional<qorv_core::Json>& config);
  static qorv_core::Json _format_tools(const std::vector<qorv_core::Tool>& tools);

 private:
  // The realtime component's (the constructor's body after the base's, and `_start`'s).
  friend struct RealtimeComponent;
  void initialize(XAIRealtimeSessionOptions options);
  qorv_core::Task<void> start_conversation(InputStreamers input_streamers,
                                           OutputStreamers output_streamers,
                                           std::shared_ptr<schema::RealtimeState> state);
  qorv_core::Secret _api_key;
  std::string base_url_;
  qorv_support::net::TlsOptions tls_;
};

}  // namespace qorv_inference::realtime_session
