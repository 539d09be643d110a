// TLS client setup shared by the HTTP and WebSocket clients: peer verification against the
// system roots (plus any CA the caller adds), SNI and host-name checks. There is no switch
// that turns verification off.
//
//   #include <boost/asio/ip/tcp.hpp>
//   #include <boost/asio/ssl/stream.hpp>
//   #include <boost/asio/use_awaitable.hpp>
//   using boost::asio::ip::tcp;
//   auto ctx = qorv_support::net::shared_client_tls_context({.ca_pem = cert_pem});
//   boost::asio::ssl::stream<tcp::socket> s(executor, *ctx);
//   qorv_support::net::prepare_client_session(s.native_handle(), endpoint.host, endpoint.port);
//   co_await s.async_handshake(boost::asio::ssl::stream_base::client,
//                              boost::asio::use_awaitable);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct ssl_st;
namespace boost::asio::ssl {
class context;
}

namespace qorv_support::net {

class TlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TlsOptions {
  // Extra trusted roots, PEM (one or more certificates), added to the system roots.
  std::optional<std::string> ca_pem{};
  // Extra trusted roots from a PEM file.
  std::optional<std::string> ca_file{};
};

// A client context: TLS 1.2 or newer, peer verification required, system roots loaded.
// A new one each call, without a session cache.
std::shared_ptr<boost::asio::ssl::context> make_client_tls_context(const TlsOptions& options = {});

// The process's one client context for these settings, built (and the system's certificate
// store read) on first use; safe to share between threads. It keeps the last resumable
// session per host and port, so that a later connection there, from any client, may resume
// instead of a full handshake. Sessions are never shared between contexts: one made under
// other trusted roots is never resumed with these.
std::shared_ptr<boost::asio::ssl::context> shared_client_tls_context(
    const TlsOptions& options = {});

// Per connection: SNI for host names (not for IP literals) and verification that the
// peer's certificate names `host`. Call before the handshake. With a `port` and a shared
// context, the session last made with host:port is offered for resumption and the new one
// kept.
void prepare_client_session(ssl_st* ssl, std::string_view host, std::uint16_t port = 0);

// Whether the handshake on `ssl` resumed an earlier session.
bool session_resumed(ssl_st* ssl);

// Why certificate verification failed on `ssl` ("" when it did not): for error messages.
std::string verify_failure_reason(ssl_st* ssl);

}  // namespace qorv_support::net
