/*
 * Drives receive_until_closed over a real WebSocket connection to a scripted local server and
 * checks what it leaves behind however the stream ends. Each case gives the server's script, the
 * messages the handler must have seen and the kind of error expected. The coroutine connects,
 * receives until the pass ends, drains the event queue into an Outcome and closes the connection
 * before passing on any error. The checks then run outside the coroutine on that Outcome.
 */
#include "qorv_inference/realtime_session/stream_end.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/realtime_session/schema/realtime_event.hpp"
#include "tests/testing/scripted_run.hpp"
#include "tests/testing/websocket_server.hpp"

namespace stream_end_test {

using namespace qorv_inference::realtime_session;
using qorv_core::Task;
using qorv_support::websocket::Connection;
using qorv_support::websocket::ErrorKind;
using qorv_support::websocket::Message;
using qorv_testing::WebSocketScript;
using qorv_testing::WebSocketServer;

// Collects what one pass did. It lives outside the coroutine, so the handled messages and queued
// events can still be checked when the pass ended in an exception.
struct Outcome {
  std::vector<std::string> handled;
  std::vector<schema::RealtimeEvent> queued;
  std::exception_ptr error;
};

// Whatever ends the pass, the termination is queued once, after every handled message; only
// the close handshake is no error.
TEST(ReceiveUntilClosed, EveryWayOutQueuesTheTerminationOnce) {
  struct Case {
    const char* name;
    WebSocketScript script;
    std::vector<std::string> handled;
    std::optional<ErrorKind> error;  // none: a normal end, or the handler's own error
    bool handler_fails = false;
  };
  const std::vector<Case> cases = {
      {"close_frame", WebSocketScript().send_text("a").send_text("b").close(1000), {"a", "b"},
       std::nullopt},
      {"drop", WebSocketScript().send_text("a").drop(), {"a"}, ErrorKind::IO},
      {"handler_error", WebSocketScript().send_text("a").send_text("boom").expect_disconnect(),
       {"a", "boom"}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebSocketServer server({c.script});
    Outcome out;
    out.error = qorv_testing::run_for([&]() -> Task<void> {
      auto ws = co_await Connection::connect(server.url());
      schema::RealtimeEventQueue queue;
      // An event already in the queue shows that the termination is added behind what is waiting
      // and neither replaces nor overtakes it.
      queue.put_nowait(schema::RealtimeEvent::input_text("queued before"));
      WebSocketMessageHandler handle = [&](Message m) -> Task<void> {
        // The message is recorded before the handler may throw, which is why "boom" counts among
        // the handled ones in the failing case.
        out.handled.push_back(m.data);
        if (c.handler_fails && m.data == "boom") throw qorv_core::RuntimeError("handler failed");
        co_return;
      };
      std::exception_ptr ended;
      try {
        co_await receive_until_closed(*ws, queue, handle);
      } catch (...) {
        // C++ does not allow co_await inside a catch block. The error is kept here so that the
        // queue can be drained and the connection closed first, then it is thrown again.
        ended = std::current_exception();
      }
      while (auto e = queue.get_nowait()) out.queued.push_back(*e);
      co_await ws->close();
      if (ended) std::rethrow_exception(ended);
    });
    EXPECT_EQ(out.handled, c.handled);
    // Two events means the one queued beforehand plus a single termination. A pass that queued it
    // on both the error path and the normal path would give three.
    ASSERT_EQ(out.queued.size(), 2u);
    EXPECT_EQ(out.queued[0].text(), "queued before");
    EXPECT_TRUE(out.queued[1].is_activity(schema::RealtimeActivityType::TERMINATION));
    // The handler's failure is tested first because its row, like the clean close, has no
    // ErrorKind. Without this branch it would fall through to the check for no error.
    if (c.handler_fails) {
      EXPECT_THROW(std::rethrow_exception(out.error), qorv_core::RuntimeError);
    } else if (c.error) {
      try {
        std::rethrow_exception(out.error);
      } catch (const qorv_support::websocket::Error& e) {
        EXPECT_EQ(e.kind(), *c.error) << e.what();
      }
    } else {
      EXPECT_FALSE(out.error) << qorv_core::error_message(out.error);
    }
    ASSERT_TRUE(server.wait());
  }
}

}  // namespace stream_end_test
