// The WebSocket connection to a Pipecat agent: every binary message either way is one
// serialized `pipecat.Frame`; the frames themselves are the session's.
//
//   qorv_clients::pipecat::ConnectOptions options{.url = "ws://127.0.0.1:8765/ws"};
//   std::shared_ptr<qorv_support::websocket::Connection> websocket =
//       co_await qorv_clients::pipecat::connect(options);
//
// Then `websocket->send_binary(frame.SerializeAsString())` and `websocket->next()`
// (`qorv_support/websocket/client.hpp`): each message's data is one Frame.
// The URL is taken as given (a malformed one fails here, as the WebSocket client's error);
// no header, subprotocol or compression is asked for. An incoming message over the bound
// ends the connection with the client's MESSAGE_TOO_LARGE error.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "qorv_core/task.hpp"

namespace qorv_support::websocket {
class Connection;
}

namespace qorv_clients::pipecat {

// The largest incoming message a connection accepts by default, in bytes (16 MiB).
inline constexpr std::size_t DEFAULT_MAX_MESSAGE_BYTES = 16777216;

struct ConnectOptions {
  std::string url{};
  std::size_t max_message_bytes = DEFAULT_MAX_MESSAGE_BYTES;
};

// Opens the connection (the opening handshake completed). Build the options in a named
// variable (g++ 12 and aggregate temporaries in co_await).
qorv_core::Task<std::shared_ptr<qorv_support::websocket::Connection>> connect(
    ConnectOptions options);

}  // namespace qorv_clients::pipecat
