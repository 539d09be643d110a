// ConsoleOutputStreamer: prints a conversation's transcriptions and activities to the console.
//
//   namespace output_streamer = qorv_inference::realtime_session::output_streamer;
//   std::vector<std::shared_ptr<output_streamer::BaseOutputStreamer>> outputs{
//       std::make_shared<output_streamer::ConsoleOutputStreamer>()};
//   co_await session.start(std::nullopt, outputs);   // also the default output
#pragma once

#include "qorv_inference/realtime_session/output_streamer/event_output_streamer.hpp"

namespace qorv_inference::realtime_session::output_streamer {

class ConsoleOutputStreamer : public EventOutputStreamer {
 public:
  ConsoleOutputStreamer();

  // Text events only: audio and images are never printed.
  qorv_core::Task<void> handle(const schema::RealtimeEvent& event) override;
  std::string_view _class_name() const override { return "ConsoleOutputStreamer"; }
  std::string _additional_message() const override {
    return "Transcriptions will be printed to the console.";
  }
};

}  // namespace qorv_inference::realtime_session::output_streamer
