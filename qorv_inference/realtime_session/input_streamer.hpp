// The realtime input streamers: EventInputStreamer, FileInputStreamer, KeyboardInputStreamer,
// LinuxCameraInputStreamer, LinuxMicInputStreamer, WindowsMicInputStreamer. BaseInputStreamer
// is in "qorv_inference/realtime_session/input_streamer/input_streamer.hpp".
#pragma once

#include "qorv_inference/realtime_session/input_streamer/event_input_streamer.hpp"
#include "qorv_inference/realtime_session/input_streamer/file_input_streamer.hpp"
#include "qorv_inference/realtime_session/input_streamer/keyboard_input_streamer.hpp"
#include "qorv_inference/realtime_session/input_streamer/linux_camera_input_streamer.hpp"
#include "qorv_inference/realtime_session/input_streamer/linux_mic_input_streamer.hpp"
#include "qorv_inference/realtime_session/input_streamer/windows_mic_input_streamer.hpp"
