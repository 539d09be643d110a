// The realtime input streamers: EventInputStreamer, FileInputStreamer, KeyboardInputStreamer,
// LinuxCameraInputStreamer, LinuxMicInputStreamer, WindowsMicInputStreamer.
#pragma once

#include "qorv_inference/realtime_session/input_streamer/event_input_streamer.hpp"
#include "qorv_inference/realtime_session/input_streamer/keyboard_input_streamer.hpp"
