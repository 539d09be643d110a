#include "qorv_clients/pipecat/connection.hpp"

#include <utility>

#include "qorv_support/websocket/client.hpp"

namespace qorv_clients::pipecat {

qorv_core::Task<std::shared_ptr<qorv_support::websocket::Connection>> connect(
    ConnectOptions options) {
  qorv_support::websocket::ConnectOptions ws_options;
  ws_options.max_message_bytes = options.max_message_bytes;
  std::shared_ptr<qorv_support::websocket::Connection> websocket =
      co_await qorv_support::websocket::Connection::connect(options.url, std::move(ws_options));
  co_return websocket;
}

}  // namespace qorv_clients::pipecat
