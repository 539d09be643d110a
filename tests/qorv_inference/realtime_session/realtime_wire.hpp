// Test helpers for the provider sessions against scripted WebSocket peers: a recording
// output streamer that opens a gate once it has seen enough, input pushed once the
// conversation has initialised its streamer, the server lines of a fixture, and whole
// conversations (file to file, or ended by the server) run the same way for each provider.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/task_group.hpp"
#include "qorv_inference/realtime_session/input_streamer/event_input_streamer.hpp"
#include "qorv_inference/realtime_session/input_streamer/file_input_streamer.hpp"
#include "qorv_inference/realtime_session/output_streamer/file_output_streamer.hpp"
#include "qorv_inference/realtime_session/output_streamer/output_streamer.hpp"
#include "qorv_inference/realtime_session/realtime_session.hpp"
#include "qorv_inference/realtime_session/yield.hpp"
#include "tests/qorv_inference/realtime_session/device_sandbox.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/gate.hpp"
#include "tests/testing/scripted_run.hpp"
#include "tests/testing/websocket_server.hpp"

namespace realtime_wire {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::realtime_session::schema::RealtimeEvent;

// Records every event it handles; opens `gate` at the `open_at`-th one.
class RecordingOutput : public qorv_inference::realtime_session::output_streamer::BaseOutputStreamer {
 public:
  std::vector<RealtimeEvent> handled;
  std::shared_ptr<qorv_testing::Gate> gate;
  std::size_t open_at = 0;
  // Further gates, each opened at its own count.
  std::vector<std::pair<std::size_t, std::shared_ptr<qorv_testing::Gate>>> more;

  Task<void> handle(const RealtimeEvent& event) override {
    _validate_initialization();
    handled.push_back(event);
    if (gate && handled.size() == open_at) gate->open();
    for (auto& [n, g] : more)
      if (handled.size() == n) g->open();
    co_return;
  }
  std::string_view _class_name() const override { return "RecordingOutput"; }
};

// A recorder that opens `gate` at its `open_at`-th event.
inline std::shared_ptr<RecordingOutput> gated_output(std::shared_ptr<qorv_testing::Gate> gate,
                                                     std::size_t open_at) {
  auto out = std::make_shared<RecordingOutput>();
  out->gate = std::move(gate);
  out->open_at = open_at;
  return out;
}

inline Task<void> push_when_ready(
    std::shared_ptr<qorv_inference::realtime_session::input_streamer::EventInputStreamer> streamer,
    std::vector<RealtimeEvent> events) {
  while (!streamer->input_queue) co_await qorv_inference::realtime_session::yield_once();
  for (auto& e : events) streamer->push(e);
}

// Runs `start` beside the pusher; returns how start ended (null: returned normally).
inline std::exception_ptr run_session(
    qorv_inference::realtime_session::BaseRealtimeSession& session,
    qorv_inference::realtime_session::InputStreamers inputs,
    qorv_inference::realtime_session::OutputStreamers outputs,
    std::shared_ptr<qorv_inference::realtime_session::input_streamer::EventInputStreamer> pusher =
        nullptr,
    std::vector<RealtimeEvent> pushed = {}) {
  return qorv_testing::run_for(
      [&]() -> Task<void> {
        std::exception_ptr outcome;
        auto body = [&](qorv_core::TaskGroup& tg) -> Task<void> {
          if (pusher) tg.spawn(push_when_ready(pusher, pushed));
          try {
            co_await session.start(inputs, outputs);
          } catch (...) {
            outcome = std::current_exception();
          }
        };
        co_await qorv_core::TaskGroup::run(body);
        if (outcome) std::rethrow_exception(outcome);
      },
      std::chrono::seconds(60));
}

// One input and one output streamer, nothing pushed; how start ended.
inline std::exception_ptr converse(
    qorv_inference::realtime_session::BaseRealtimeSession& session,
    std::shared_ptr<qorv_inference::realtime_session::input_streamer::BaseInputStreamer> in,
    std::shared_ptr<qorv_inference::realtime_session::output_streamer::BaseOutputStreamer> out) {
  return run_session(session, {std::move(in)}, {std::move(out)});
}

// The lines of a fixture's NAME.chunks.txt, one server message each.
inline std::vector<std::string> fixture_lines(const std::string& relative) {
  std::istringstream in(qorv_testing::read_fixture(relative));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

inline qorv_testing::WebSocketScript& send_lines(qorv_testing::WebSocketScript& script,
                                                 const std::vector<std::string>& lines) {
  for (const auto& l : lines) script.send_text(l);
  return script;
}

// The server's side of a conversation: takes each count of client messages in turn, sends
// the fixture's lines, and closes once `gate` opens.
inline qorv_testing::WebSocketScript fixture_reply(std::initializer_list<std::size_t> receives,
                                                   const std::string& fixture,
                                                   std::shared_ptr<qorv_testing::Gate> gate) {
  qorv_testing::WebSocketScript script;
  for (std::size_t n : receives) script.receive(n);
  send_lines(script, fixture_lines(fixture));
  script.wait_for(std::move(gate)).close(1000);
  return script;
}

// The messages a connection received, parsed.
inline std::vector<Json> received_json(const qorv_testing::WebSocketServerConnection& c) {
  std::vector<Json> out;
  for (const auto& m : c.received) out.push_back(Json::parse(m.data));
  return out;
}

// How many captured records have exactly this text.
inline std::size_t count_logs(const qorv_core::LogCapture& logs, std::string_view text) {
  std::size_t n = 0;
  for (const auto& r : logs.records())
    if (r.text == text) ++n;
  return n;
}

// Whether `text` went out at `level` on the sessions' one logger (an error's trace, when
// attached, follows the text on its own line).
inline bool logged(const qorv_core::LogCapture& logs, qorv_core::LogLevel level,
                   std::string_view text) {
  for (const auto& r : logs.records("qorv_inference.realtime_session.realtime_session")) {
    if (r.level != level) continue;
    if (r.text == text) return true;
    if (r.text.size() > text.size() && r.text.compare(0, text.size(), text) == 0 &&
        r.text[text.size()] == '\n')
      return true;
  }
  return false;
}

// The notice a beta session logs when it is constructed.
inline std::string beta_notice(const std::string& class_name) {
  return "The '" + class_name +
         "' class is currently in beta and may be subject to changes in the future.\nIt is "
         "intended only for quick prototyping in local environments.\nPlease avoid using it in "
         "production environments.";
}

// The one error of a task group's error group (or the error itself).
inline std::exception_ptr sole_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const qorv_core::ExceptionGroup& group) {
    EXPECT_EQ(group.exceptions().size(), 1u);
    if (!group.exceptions().empty()) return group.exceptions()[0];
  } catch (...) {
  }
  return error;
}

// The message of the first error of a task group's error group (or of the error itself).
inline std::string first_error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const qorv_core::ExceptionGroup& group) {
    return qorv_core::error_message(group.exceptions().at(0));
  } catch (...) {
    return qorv_core::error_message(error);
  }
}

// What a whole conversation from a WAV file (0.3 s of a 300 Hz tone at 16 kHz) to a file
// output streamer left behind.
struct FileConversation {
  std::vector<Json> sent;
  std::string text;   // the transcript file
  std::string audio;  // the WAV file of the answer
};

// Runs that conversation against a server that answers with the lines of `fixture` and
// closes once the conversation has seen `events` events; `make_session(server)` gives the
// session. Fatal failures stop the caller under ASSERT_NO_FATAL_FAILURE.
template <typename MakeSession>
void file_conversation(const std::string& fixture, std::size_t events, MakeSession make_session,
                       FileConversation& result) {
  device_sandbox::DeviceSandbox box;
  const auto wav = box.dir / "question.wav";
  ASSERT_TRUE(device_sandbox::DeviceSandbox::make({"/usr/bin/sox", "-n", "-r", "16000", "-c", "1",
                                                   "-b", "16", wav.string(), "synth", "0.3", "sine",
                                                   "300"}));
  auto gate = std::make_shared<qorv_testing::Gate>();
  qorv_testing::WebSocketServer server({fixture_reply({1, 1}, fixture, gate)});
  auto session = make_session(server);
  namespace rs = qorv_inference::realtime_session;
  auto file_in = std::make_shared<rs::input_streamer::FileInputStreamer>(wav.string(), 0.2);
  auto file_out =
      std::make_shared<rs::output_streamer::FileOutputStreamer>(std::nullopt, box.dir / "out");
  auto error = run_session(*session, {file_in}, {file_out, gated_output(gate, events)});
  EXPECT_FALSE(error) << qorv_core::error_message(error);
  ASSERT_TRUE(server.wait());
  EXPECT_THAT(server.failures(), ::testing::IsEmpty());
  result.sent = received_json(server.connection(0));
  ASSERT_GE(result.sent.size(), 2u);
  result.text = box.read(file_out->text_path);
  result.audio = box.read(file_out->audio_path);
}

// How a conversation ended that the server's script ended, nothing pushed.
struct Ending {
  bool served = false;  // the server ran its whole script
  std::exception_ptr error;
  bool streamers_closed = false;
  bool success_logged = false;
};

template <typename MakeSession>
Ending end_by_server(qorv_testing::WebSocketScript script, MakeSession make_session) {
  qorv_testing::WebSocketServer server({std::move(script)});
  auto session = make_session(server);
  auto pusher = std::make_shared<qorv_inference::realtime_session::input_streamer::EventInputStreamer>();
  qorv_core::LogCapture logs;
  Ending end;
  end.error = run_session(*session, {pusher}, {std::make_shared<RecordingOutput>()});
  end.served = server.wait();
  end.streamers_closed = pusher->input_queue == nullptr;
  end.success_logged = logs.contains("Conversation ended successfully.");
  return end;
}

}  // namespace realtime_wire
