// The realtime sessions as the core holds them: the base session's members and each provider
// session's constructor, destructor and `_start` are core code (core/sessions.cpp), so a
// program without the realtime component still builds with them. What they run is the
// component's: its unit (qorv_inference/component_units/realtime.cpp) installs this table while
// the program starts. Without it, constructing a session raises the missing-package error
// naming the extra "realtime".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_core/retry.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/realtime_session/google_realtime_session.hpp"
#include "qorv_inference/realtime_session/livekit_realtime_session.hpp"
#include "qorv_inference/realtime_session/openai_realtime_session.hpp"
#include "qorv_inference/realtime_session/pipecat_realtime_session.hpp"
#include "qorv_inference/realtime_session/realtime_session.hpp"
#include "qorv_inference/realtime_session/xai_realtime_session.hpp"

namespace qorv_inference::realtime_session {

// Each `*_initialize` is the constructor's body after the base's (the retry configuration is
// taken there); each `*_start` the session's `_start`.
struct SessionImplementation {
  using State = std::shared_ptr<schema::RealtimeState>;

  // BaseRealtimeSession::start after its checks: the default streamers, one state, the
  // provider's `_start` under the retry.
  qorv_core::Task<void> (*start)(BaseRealtimeSession& session,
                                 std::optional<InputStreamers> input_streamers,
                                 std::optional<OutputStreamers> output_streamers);

  void (*google_initialize)(GoogleRealtimeSession& session, GoogleRealtimeSessionOptions options);
  qorv_core::Task<void> (*google_start)(GoogleRealtimeSession& session, InputStreamers inputs,
                                        OutputStreamers outputs, State state);

  void (*livekit_initialize)(LiveKitRealtimeSession& session, std::string url,
                             std::optional<std::string> api_key,
                             std::optional<qorv_core::Secret> api_secret,
                             std::optional<std::string> room_name,
                             std::optional<std::string> identity,
                             livekit::RoomFactory room_factory);
  qorv_core::Task<void> (*livekit_start)(LiveKitRealtimeSession& session, InputStreamers inputs,
                                         OutputStreamers outputs, State state);

  void (*openai_initialize)(OpenAIRealtimeSession& session, OpenAIRealtimeSessionOptions options);
  qorv_core::Task<void> (*openai_start)(OpenAIRealtimeSession& session, InputStreamers inputs,
                                        OutputStreamers outputs, State state);

  void (*pipecat_initialize)(PipecatRealtimeSession& session, std::string websocket_url);
  qorv_core::Task<void> (*pipecat_start)(PipecatRealtimeSession& session, InputStreamers inputs,
                                         OutputStreamers outputs, State state);

  void (*xai_initialize)(XAIRealtimeSession& session, XAIRealtimeSessionOptions options);
  qorv_core::Task<void> (*xai_start)(XAIRealtimeSession& session, InputStreamers inputs,
                                     OutputStreamers outputs, State state);
};

// Called by the realtime component while the program starts.
void install_session_implementation(const SessionImplementation* implementation);
bool session_implementation_available();
// The installed table; ImportError naming `class_name` and the extra "realtime" when the
// program links no realtime component.
const SessionImplementation& session_implementation(std::string_view class_name);

}  // namespace qorv_inference::realtime_session
