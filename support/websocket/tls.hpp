// TLS client context for wss:// connections: system roots plus optional extra PEM authorities,
// peer verification on. Internal to support/websocket.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <string>

namespace support::websocket::detail {

// Throws support::websocket::Error (CONNECT) when the extra PEM cannot be loaded.
boost::asio::ssl::context make_client_tls_context(const std::string& extra_ca_pem);

}  // namespace support::websocket::detail
