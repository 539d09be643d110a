#include "qorv_inference/realtime_session/output_streamer/event_output_streamer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <functional>
#include <iostream>

#include "qorv_inference/realtime_session/output_streamer/console_output_streamer.hpp"
#include "tests/testing/scripted_run.hpp"

namespace event_output_streamer_test {

using namespace qorv_inference::realtime_session;
using namespace qorv_inference::realtime_session::schema;
using output_streamer::ConsoleOutputStreamer;
using output_streamer::EventOutputStreamer;
using qorv_core::Json;
using qorv_core::Task;

// An emitter that keeps "type|value" of every event, bytes as "<n bytes value_type>".
std::shared_ptr<qorv_core::EventEmitter> recording(std::vector<std::string>& seen) {
  auto emitter = std::make_shared<qorv_core::EventEmitter>();
  emitter->add_handler([&seen](const qorv_core::Event& e) -> Task<void> {
    std::string value;
    if (e.value.is_binary()) {
      value = "<" + std::to_string(e.value.get_binary().size()) + " bytes " + e.value_type.value_or("-") + ">";
    } else if (e.value.is_string()) {
      value = e.value.get<std::string>();
    } else {
      value = e.value.dump();
    }
    seen.push_back(e.type + "|" + value);
    co_return;
  });
  return emitter;
}

void handle_all(output_streamer::BaseOutputStreamer& streamer, const std::vector<RealtimeEvent>& events) {
  boost::asio::io_context io;
  for (const auto& e : events) qorv_testing::run_on(io, streamer.handle(e));
}

TEST(EventOutputStreamer, WorkedSequenceOfMarkersTextAudioAndActivities) {
  std::vector<std::string> seen;
  EventOutputStreamer streamer(recording(seen));
  auto state = std::make_shared<RealtimeState>();
  boost::asio::io_context io;
  qorv_testing::run_on(io, streamer.initialize(state));
  handle_all(streamer, {RealtimeEvent::output_text("Hel"), RealtimeEvent::output_text("lo"),
                        RealtimeEvent::output_audio(RealtimeBytes(6, 0)),
                        RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE),
                        RealtimeEvent::activity("tool_call", {{"name", "lookup"}, {"args", {{"q", 1}}}}),
                        RealtimeEvent::input_text(""), RealtimeEvent::input_audio(RealtimeBytes(4, 0)),
                        RealtimeEvent::input_image(RealtimeBytes{1}), RealtimeEvent::output_text("Yes")});
  const std::vector<std::string> expected{
      "assistant_transcription_start|", "response|Hel", "response|lo", "response|<6 bytes audio>",
      "activity|{\"type\":\"text_complete\"}",
      "activity|{\"type\":\"tool_call\",\"name\":\"lookup\",\"args\":{\"q\":1}}",
      "user_transcription_start|", "response|", "response|<4 bytes audio>",
      "assistant_transcription_start|", "response|Yes"};
  EXPECT_EQ(seen, expected);
  const auto mode = qorv_testing::run_on(io, state->get_console_mode());
  EXPECT_EQ(mode, RealtimeEventType::OUTPUT);
  qorv_testing::run_on(io, streamer.close());
  EXPECT_THROW(handle_all(streamer, {RealtimeEvent::input_image(RealtimeBytes{})}), NotInitializedError);
}

// Two streamers on one state share the console mode: only the first announces a new speaker.
TEST(EventOutputStreamer, SharedConsoleModeAndConsolePrinting) {
  std::vector<std::string> seen;
  ConsoleOutputStreamer console;
  EventOutputStreamer events(recording(seen));
  auto state = std::make_shared<RealtimeState>();
  boost::asio::io_context io;
  qorv_testing::run_on(io, console.initialize(state));
  qorv_testing::run_on(io, events.initialize(state));
  testing::internal::CaptureStdout();
  for (const auto& e : {RealtimeEvent::output_text("Hi"), RealtimeEvent::output_audio(RealtimeBytes(8, 0))}) {
    qorv_testing::run_on(io, console.handle(e));
    qorv_testing::run_on(io, events.handle(e));
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("assistant_transcription_start"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Hi"), std::string::npos) << printed;
  const std::vector<std::string> expected{"response|Hi", "response|<8 bytes audio>"};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(console._additional_message(), "Transcriptions will be printed to the console.");
}

// Standard output goes into a pipe while `run` prints; returns what came through.
std::string printed_through_pipe(const std::function<void()>& run) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::cout.flush();
  std::fflush(stdout);
  const int saved = ::dup(1);
  ::dup2(fds[1], 1);
  ::close(fds[1]);
  run();
  std::cout.flush();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return out;
}

// An activity is printed on a line of its own, never glued to the text streamed before it.
TEST(ConsoleOutputStreamer, ActivitiesPrintOnALineOfTheirOwn) {
  ConsoleOutputStreamer console;
  auto state = std::make_shared<RealtimeState>();
  boost::asio::io_context io;
  qorv_testing::run_on(io, console.initialize(state));
  const std::string printed = printed_through_pipe([&] {
    handle_all(console, {RealtimeEvent::output_text("echo: "), RealtimeEvent::output_text("hello"),
                         RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE),
                         RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION),
                         RealtimeEvent::input_text("next")});
  });
  EXPECT_EQ(printed,
            "\n[assistant_transcription_start]\necho: hello\n{\"type\":\"text_complete\"}\n"
            "{\"type\":\"interruption\"}\n\n[user_transcription_start]\nnext");
}

}  // namespace event_output_streamer_test
