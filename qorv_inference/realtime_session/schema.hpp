// The realtime schema package: event vocabulary and the shared conversation state.
#pragma once

#include "qorv_inference/realtime_session/schema/realtime_event.hpp"
#include "qorv_inference/realtime_session/schema/realtime_state.hpp"
