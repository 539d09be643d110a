// The realtime output streamers: ConsoleOutputStreamer, EventOutputStreamer, FileOutputStreamer,
// LinuxSpeakerOutputStreamer, WindowsSpeakerOutputStreamer.
#pragma once

#include "qorv_inference/realtime_session/output_streamer/console_output_streamer.hpp"
#include "qorv_inference/realtime_session/output_streamer/event_output_streamer.hpp"
#include "qorv_inference/realtime_session/output_streamer/file_output_streamer.hpp"
