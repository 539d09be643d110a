// [BETA] Defines a realtime session module to interact with LiveKit services.
//
//   qorv_inference::realtime_session::LiveKitRealtimeSessionOptions options{
//       .url = "wss://my-project.livekit.cloud",
//       .room_name = "support-room",
//       .room_factory = my_room_factory()};  // keys from LIVEKIT_API_KEY / LIVEKIT_API_SECRET
//   qorv_inference::realtime_session::LiveKitRealtimeSession session(std::move(options));
//   co_await session.start();
//
// The session joins a room with an access token of its own (HS256, one video grant to join
// that room), publishes the caller's audio as the microphone track "input_audio" and turns
// the agent's audio tracks and the "lk.transcription" text streams into output events. The
// room itself is a WebRTC transport this library does not ship: give a factory of
// `livekit::Room` objects (livekit/room.hpp); without one construction fails with the
// missing-package error of the "livekit" extra.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qorv_clients/key_variables.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/realtime_session/livekit/room.hpp"
#include "qorv_inference/realtime_session/livekit_realtime_orchestrator.hpp"
#include "qorv_inference/realtime_session/realtime_session.hpp"

namespace qorv_inference::realtime_session {

namespace livekit {

struct VideoGrants {
  bool room_join = false;
  std::string room;
};

// The access-token builder: an HS256 JSON Web Token with `iss` the key, `sub` the identity,
// `nbf` now, `exp` after `ttl` (6 hours) and the grants under "video" in camelCase.
class AccessToken {
 public:
  AccessToken(std::string api_key, qorv_core::Secret api_secret);
  AccessToken& with_identity(std::string identity);
  AccessToken& with_grants(VideoGrants grants);
  AccessToken& with_ttl(std::int64_t seconds);
  std::string to_jwt() const;

 private:
  std::string api_key_;
  qorv_core::Secret api_secret_;
  std::string identity_;
  VideoGrants grants_;
  std::int64_t ttl_ = 6 * 60 * 60;
};

}  // namespace livekit

struct LiveKitRealtimeSessionOptions {
  // The room server's WebSocket address.
  std::string url{};
  // None or empty: LIVEKIT_API_KEY and LIVEKIT_API_SECRET, read by the constructor.
  std::optional<std::string> api_key{};
  std::optional<qorv_core::Secret> api_secret{};
  // None or empty: a random UUID each.
  std::optional<std::string> room_name{};
  std::optional<std::string> identity{};
  std::optional<qorv_core::RetryConfig> retry_config{};
  // The room transport; none: the missing-package error of the "livekit" extra.
  livekit::RoomFactory room_factory{};
};

// [BETA] A realtime session module to interact with LiveKit services.
class LiveKitRealtimeSession : public BaseRealtimeSession {
 public:
  // Logs the beta notice; ImportError (extra "livekit") without `room_factory`; then
  // ValueError for a key or secret given neither here nor in the environment.
  explicit LiveKitRealtimeSession(LiveKitRealtimeSessionOptions options);
  // The same settings in order.
  explicit LiveKitRealtimeSession(std::string url, std::optional<std::string> api_key = std::nullopt,
                                  std::optional<qorv_core::Secret> api_secret = std::nullopt,
                                  std::optional<std::string> room_name = std::nullopt,
                                  std::optional<std::string> identity = std::nullopt,
                                  std::optional<qorv_core::RetryConfig> retry_config = std::nullopt,
                                  livekit::RoomFactory room_factory = {});

  std::string url;
  std::string api_key;
  qorv_core::Secret api_secret;
  std::string room_name;
  std::string identity;

  // The argument when non-empty, else the environment variable when non-empty, else
  // ValueError "If `<param>` is not provided, the `<var>` environment variable must be set.".
  static std::string _validate_credential(const std::optional<std::string>& credential,
                                          const std::string& param_name,
                                          qorv_clients::KeyVariable var_name);
  std::string _generate_token() const;

  qorv_core::Task<void> _start(InputStreamers input_streamers, OutputStreamers output_streamers,
                               std::shared_ptr<schema::RealtimeState> state) override;

 private:
  // The realtime component's (the constructor's body after the base's, and `_start`'s).
  friend struct RealtimeComponent;
  void initialize(std::string url, std::optional<std::string> api_key,
                  std::optional<qorv_core::Secret> api_secret, std::optional<std::string> room_name,
                  std::optional<std::string> identity, livekit::RoomFactory room_factory);
  qorv_core::Task<void> start_conversation(InputStreamers input_streamers,
                                           OutputStreamers output_streamers,
                                           std::shared_ptr<schema::RealtimeState> state);
  livekit::RoomFactory room_factory_;
};

}  // namespace qorv_inference::realtime_session
