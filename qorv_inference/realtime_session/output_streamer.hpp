// The realtime output streamers: ConsoleOutputStreamer, EventOutputStreamer, FileOutputStreamer,
// LinuxSpeakerOutputStreamer, WindowsSpeakerOutputStreamer. BaseOutputStreamer is in
// "qorv_inference/realtime_session/output_streamer/output_streamer.hpp".
#pragma once

#include "qorv_inference/realtime_session/output_streamer/console_output_streamer.hpp"
#include "qorv_inference/realtime_session/output_streamer/event_output_streamer.hpp"
#include "qorv_inference/realtime_session/output_streamer/file_output_streamer.hpp"
#include "qorv_inference/realtime_session/output_streamer/linux_speaker_output_streamer.hpp"
#include "qorv_inference/realtime_session/output_streamer/windows_speaker_output_streamer.hpp"
