#include "qorv_inference/realtime_session/input_streamer/keyboard_input_streamer.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "qorv_core/task_group.hpp"
#include "qorv_core/timeout.hpp"
#include "qorv_inference/realtime_session/input_streamer/event_input_streamer.hpp"
#include "qorv_inference/realtime_session/yield.hpp"
#include "tests/testing/scripted_run.hpp"

namespace keyboard_input_streamer_test {

using namespace qorv_inference::realtime_session;
using namespace qorv_inference::realtime_session::schema;
using input_streamer::EventInputStreamer;
using input_streamer::KeyboardInputStreamer;
using qorv_core::Task;
using qorv_core::TaskGroup;

// A pseudo-terminal: the streamer reads the terminal side, the test types on the other.
struct Terminal {
  int master = -1, slave = -1;
  Terminal() { EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~Terminal() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  void type(const std::string& text) const { ASSERT_EQ(::write(master, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  void hang_up() {
    ::close(master);
    master = -1;
  }
};

struct Outcome {
  std::vector<RealtimeEvent> queued;
  std::exception_ptr error;
  bool terminated = false;
};

// Types `typed` and runs stream_input until it ends.
Outcome run_keyboard(Terminal& tty, const std::string& quit_cmd, const std::string& typed) {
  Outcome out;
  auto keyboard = std::make_shared<KeyboardInputStreamer>(quit_cmd, tty.slave);
  auto state = std::make_shared<RealtimeState>();
  auto queue = std::make_shared<RealtimeEventQueue>();
  tty.type(typed);
  auto error = qorv_testing::run_for([&]() -> Task<void> {
    co_await keyboard->initialize(state, queue);
    try {
      co_await keyboard->stream_input();
    } catch (...) {
      out.error = std::current_exception();
    }
  }, std::chrono::seconds(10));
  EXPECT_FALSE(error);
  while (auto e = queue->get_nowait()) out.queued.push_back(std::move(*e));
  out.terminated = state->get_terminated();
  return out;
}

TEST(KeyboardInputStreamer, LinesBecomeInputTextAndTheQuitCommandEndsIt) {
  struct Case {
    std::string quit_cmd;
    std::string typed;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases{
      {"/quit", "hello\n  \n\t\n  spaced  \n /quit\n/QUIT\nnever\n", {"hello", "  spaced  ", " /quit"}},
      {"/quit", "/Quit\n", {}},
      {"exit", "EXIT\n", {}},
  };
  for (const auto& c : cases) {
    Terminal tty;
    const Outcome out = run_keyboard(tty, c.quit_cmd, c.typed);
    ASSERT_FALSE(out.queued.empty()) << c.typed;
    std::vector<std::string> sent;
    for (std::size_t i = 0; i + 1 < out.queued.size(); ++i) sent.push_back(out.queued[i].text());
    EXPECT_EQ(sent, c.sent) << c.typed;
    EXPECT_TRUE(out.queued.back().is_activity(RealtimeActivityType::TERMINATION));
    EXPECT_TRUE(qorv_core::is_cancellation(out.error));
    EXPECT_TRUE(out.terminated);
  }
}

// Piped input has no canonical line limit: a line far longer than a terminal's 4,095 bytes,
// and longer than one read, arrives whole.
TEST(KeyboardInputStreamer, LongPipedLineArrivesWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string line;
  for (int i = 0; line.size() < 10000; ++i) line += "word" + std::to_string(i) + " ";
  const std::string typed = line + "\nshort\n/quit\n";
  ASSERT_EQ(::write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  ::close(fds[1]);
  auto keyboard = std::make_shared<KeyboardInputStreamer>("/quit", fds[0]);
  auto state = std::make_shared<RealtimeState>();
  auto queue = std::make_shared<RealtimeEventQueue>();
  std::exception_ptr streamed;
  auto error = qorv_testing::run_for([&]() -> Task<void> {
    co_await keyboard->initialize(state, queue);
    try {
      co_await keyboard->stream_input();
    } catch (...) {
      streamed = std::current_exception();
    }
  }, std::chrono::seconds(10));
  ::close(fds[0]);
  EXPECT_FALSE(error);
  EXPECT_TRUE(qorv_core::is_cancellation(streamed));
  ASSERT_EQ(queue->size(), 3u);
  EXPECT_EQ(queue->get_nowait()->text(), line);
  EXPECT_EQ(queue->get_nowait()->text(), "short");
  EXPECT_TRUE(queue->get_nowait()->is_activity(RealtimeActivityType::TERMINATION));
}

TEST(KeyboardInputStreamer, AFailedReadTerminatesWithARuntimeError) {
  Terminal tty;
  // A quit command with an upper-case letter never matches; the hang-up ends the reading.
  auto keyboard = std::make_shared<KeyboardInputStreamer>("Exit", tty.slave);
  auto state = std::make_shared<RealtimeState>();
  auto queue = std::make_shared<RealtimeEventQueue>();
  std::exception_ptr streamed;
  tty.type("Exit\n");
  auto error = qorv_testing::run_for([&]() -> Task<void> {
    co_await keyboard->initialize(state, queue);
    auto body = [&](TaskGroup& tg) -> Task<void> {
      auto run = [](std::shared_ptr<KeyboardInputStreamer> k, std::exception_ptr& out) -> Task<void> {
        try {
          co_await k->stream_input();
        } catch (...) {
          out = std::current_exception();
        }
      };
      tg.spawn(run(keyboard, streamed));
      while (queue->empty()) co_await yield_once();
      tty.hang_up();
    };
    co_await TaskGroup::run(body);
  }, std::chrono::seconds(10));
  EXPECT_FALSE(error);
  ASSERT_EQ(queue->size(), 1u);
  EXPECT_EQ(queue->get_nowait()->text(), "Exit");
  ASSERT_TRUE(streamed);
  try {
    std::rethrow_exception(streamed);
  } catch (const qorv_core::RuntimeError& e) {
    EXPECT_EQ(e.message(), "Failed to read keyboard input: ");
  }
  EXPECT_TRUE(state->get_terminated());
}

// Termination from elsewhere wins over a pending read: the read is cancelled, nothing queued.
TEST(KeyboardInputStreamer, TerminationEndsAPendingRead) {
  Terminal tty;
  auto keyboard = std::make_shared<KeyboardInputStreamer>("/quit", tty.slave);
  auto state = std::make_shared<RealtimeState>();
  auto queue = std::make_shared<RealtimeEventQueue>();
  qorv_core::LogCapture logs;
  std::exception_ptr streamed;
  auto error = qorv_testing::run_for([&]() -> Task<void> {
    co_await keyboard->initialize(state, queue);
    auto body = [&](TaskGroup& tg) -> Task<void> {
      auto run = [](std::shared_ptr<KeyboardInputStreamer> k, std::exception_ptr& out) -> Task<void> {
        try {
          co_await k->stream_input();
        } catch (...) {
          out = std::current_exception();
        }
      };
      tg.spawn(run(keyboard, streamed));
      for (int i = 0; i < 5; ++i) co_await yield_once();
      state->set_terminated();
    };
    co_await TaskGroup::run(body);
    co_await keyboard->close();
  }, std::chrono::seconds(10));
  EXPECT_FALSE(error);
  EXPECT_TRUE(qorv_core::is_cancellation(streamed));
  EXPECT_TRUE(queue->empty());
  EXPECT_TRUE(logs.contains("Type '/quit' to end the conversation."));
  EXPECT_TRUE(logs.contains("Starting 'KeyboardInputStreamer'. Type and press Enter to send a message."));
  // close drops only the reader: state and queue stay set.
  EXPECT_NO_THROW(keyboard->_validate_initialization());
  boost::asio::io_context io;
  EXPECT_THROW(qorv_testing::run_on(io, keyboard->stream_input()), qorv_core::RuntimeError);
  KeyboardInputStreamer fresh;
  EXPECT_THROW(qorv_testing::run_on(io, fresh.stream_input()), NotInitializedError);
  qorv_testing::run_on(io, fresh.close());
}

TEST(EventInputStreamer, PushBeforeAfterAndInOrder) {
  boost::asio::io_context io;
  EventInputStreamer pushed;
  EXPECT_THROW(pushed.push(RealtimeEvent::input_text("early")), NotInitializedError);
  qorv_testing::run_on(io, pushed.stream_input());  // completes at once, even uninitialised
  auto state = std::make_shared<RealtimeState>();
  auto queue = std::make_shared<RealtimeEventQueue>();
  qorv_testing::run_on(io, pushed.initialize(state, queue));
  pushed.push(RealtimeEvent::input_text("a"));
  pushed.push(RealtimeEvent::input_image(RealtimeBytes{1}));
  pushed.push(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
  ASSERT_EQ(queue->size(), 3u);
  EXPECT_EQ(queue->get_nowait()->text(), "a");
  EXPECT_EQ(queue->get_nowait()->data_type, RealtimeDataType::IMAGE);
  EXPECT_FALSE(state->get_terminated());
  qorv_testing::run_on(io, pushed.close());
  EXPECT_THROW(pushed.push(RealtimeEvent::input_text("late")), NotInitializedError);
}

}  // namespace keyboard_input_streamer_test
