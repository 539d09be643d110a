// [BETA] Modules concerning the realtime session modules to interact with realtime session models.
//
// Export list: GoogleRealtimeSession, LiveKitRealtimeSession, OpenAIRealtimeSession,
// PipecatRealtimeSession, XAIRealtimeSession. The base session, the events, the shared state,
// the streamers and the media constants are reached through their own headers
// ("qorv_inference/realtime_session/realtime_session.hpp", "schema.hpp", "input_streamer.hpp",
// "output_streamer.hpp", "constants.hpp" of that folder). The sessions run in the realtime
// component (qorv::qorv_inference_realtime); a program without it still builds with them,
// and constructing one raises the missing-package error naming the extra "realtime".
#pragma once

#include "qorv_inference/realtime_session/google_realtime_session.hpp"
#include "qorv_inference/realtime_session/livekit_realtime_session.hpp"
#include "qorv_inference/realtime_session/openai_realtime_session.hpp"
#include "qorv_inference/realtime_session/pipecat_realtime_session.hpp"
#include "qorv_inference/realtime_session/xai_realtime_session.hpp"
