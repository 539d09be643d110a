// Realtime sessions: the session base, the conversation contract, the event schema and the
// streamers. The media constants live in "qorv_inference/realtime_session/constants.hpp".
#pragma once

#include "qorv_inference/realtime_session/conversation.hpp"
#include "qorv_inference/realtime_session/input_streamer.hpp"
#include "qorv_inference/realtime_session/output_streamer.hpp"
#include "qorv_inference/realtime_session/realtime_session.hpp"
#include "qorv_inference/realtime_session/schema.hpp"
