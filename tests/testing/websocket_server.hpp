// Scripted loopback WebSocket server (ws:// or wss://) on 127.0.0.1 and an ephemeral port.
// Each accepted connection plays the next script: expected messages, replies, delays, close
// handshakes, abrupt drops and raw (malformed) frames. It runs on its own thread, bounds every
// step with a time-out and stops by itself once its lifetime passes.
//
//   qorv_testing::WebSocketServer server({qorv_testing::WebSocketScript()
//       .expect_text("hello").send_text("world").expect_close(1000)});
//   auto ws = co_await Connection::connect(server.url("/chat"));
//   ...
//   ASSERT_TRUE(server.wait());
//   EXPECT_THAT(server.failures(), IsEmpty());
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/testing/gate.hpp"

namespace qorv_testing {

// <termios.h>, which <boost/asio.hpp> pulls in, defines ECHO; a unity unit may have seen it.
#ifdef ECHO
#undef ECHO
#endif

class WebSocketScript {
 public:
  struct Step {
    enum class Kind {
      EXPECT_TEXT,
      EXPECT_BINARY,
      RECEIVE,
      ECHO,
      SEND_TEXT,
      SEND_BINARY,
      PING,
      DELAY,
      CLOSE,
      EXPECT_CLOSE,
      EXPECT_DISCONNECT,
      DROP,
      SEND_RAW,
      WAIT_FOR,
    };
    Kind kind = Kind::DELAY;
    std::optional<std::string> data;  // payload to send, or the one expected (absent: any)
    std::size_t count = 1;
    std::uint16_t code = 1000;
    std::optional<std::uint16_t> expected_code;
    std::chrono::milliseconds delay{0};
    std::shared_ptr<Gate> gate;
  };

  // Handshake: answer with this subprotocol, or refuse the upgrade with an HTTP status.
  WebSocketScript& accept_subprotocol(std::string protocol);
  WebSocketScript& reject(int status, std::string body = {});

  // The next message must be text (binary) and, when given, equal `expected`.
  WebSocketScript& expect_text(std::optional<std::string> expected = std::nullopt);
  WebSocketScript& expect_binary(std::optional<std::string> expected = std::nullopt);
  // Records the next `count` messages of either kind.
  WebSocketScript& receive(std::size_t count);
  // Sends each of the next `count` messages back with the same kind.
  WebSocketScript& echo(std::size_t count);
  WebSocketScript& send_text(std::string text);
  WebSocketScript& send_binary(std::string data);
  WebSocketScript& ping(std::string payload = {});
  WebSocketScript& delay(std::chrono::milliseconds duration);
  // Neither reads nor writes until `gate` opens (no step time-out: the test opens it).
  WebSocketScript& wait_for(std::shared_ptr<Gate> gate);
  // Server-initiated close handshake.
  WebSocketScript& close(std::uint16_t code = 1000, std::string reason = {});
  // Reads until the client's close frame (answered automatically); data before it is recorded.
  WebSocketScript& expect_close(std::optional<std::uint16_t> code = std::nullopt);
  // Reads until the client ends the connection in any way (close frame or TCP end).
  WebSocketScript& expect_disconnect();
  // Ends the TCP connection with no close frame.
  WebSocketScript& drop();
  // Writes bytes straight to the transport, e.g. a malformed frame from websocket_frame().
  WebSocketScript& send_raw(std::string bytes);

  std::vector<Step> steps;
  std::optional<std::string> subprotocol;
  std::optional<std::pair<int, std::string>> rejection;
};

// One WebSocket frame as a server would write it; every field can be set wrong on purpose.
std::string websocket_frame(std::uint8_t opcode, std::string_view payload, bool fin = true,
                            std::uint8_t rsv = 0, bool masked = false);

// Both bounds only stop a broken test from hanging; a loaded, sanitized run may take many
// seconds over one large message, so neither may end a step a healthy test is in.
struct WebSocketServerOptions {
  bool tls = false;
  std::chrono::milliseconds step_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds lifetime{std::chrono::seconds(240)};
};

struct WebSocketServerMessage {
  bool text = true;
  std::string data;
  bool operator==(const WebSocketServerMessage&) const = default;
};

// What one connection saw.
struct WebSocketServerConnection {
  std::string target;
  std::vector<std::pair<std::string, std::string>> request_headers;  // wire order
  std::vector<WebSocketServerMessage> received;
  std::vector<std::string> pongs;  // payloads of pongs received
  std::optional<std::uint16_t> close_code;
  std::string close_reason;
  bool disconnected = false;  // the client ended the connection (with or without a close frame)
  bool finished = false;      // the script ran to its end

  // The first header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

class WebSocketServer {
 public:
  explicit WebSocketServer(std::vector<WebSocketScript> connections,
                           WebSocketServerOptions options = {});
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;
  ~WebSocketServer();

  std::uint16_t port() const;
  std::string url(std::string_view path = "/") const;

  // Waits until every scripted connection has ended; false when `timeout` passed first.
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Unmet expectations, one line each, naming the connection and step.
  std::vector<std::string> failures() const;
  WebSocketServerConnection connection(std::size_t index) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qorv_testing
