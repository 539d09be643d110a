// Test helpers for the provider sessions against scripted WebSocket peers: a recording
// output streamer that opens a gate once it has seen enough, input pushed once the
// conversation has initialised its streamer, and the server lines of a fixture.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/task_group.hpp"
#include "qorv_inference/realtime_session/input_streamer/event_input_streamer.hpp"
#include "qorv_inference/realtime_session/output_streamer/output_streamer.hpp"
#include "qorv_inference/realtime_session/realtime_session.hpp"
#include "qorv_inference/realtime_session/yield.hpp"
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

}  // namespace realtime_wire
