// TLS client setup shared by the HTTP and WebSocket clients: peer verification against the
// system roots (plus any CA the caller adds), SNI and host-name checks. There is no switch
// that turns verification off.
//
//   auto ctx = qorv_support::net::make_client_tls_context({.ca_pem = cert_pem});
//   boost::asio::ssl::stream<tcp::socket> s(executor, *ctx);
//   qorv_support::net::prepare_client_session(s.native_handle(), endpoint.host);
//   co_await s.async_handshake(boost::asio::ssl::stream_base::client, use_awaitable);
#pragma once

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
std::shared_ptr<boost::asio::ssl::context> make_client_tls_context(const TlsOptions& options = {});

// Per connection: SNI for host names (not for IP literals) and verification that the
// peer's certificate names `host`. Call before the handshake.
void prepare_client_session(ssl_st* ssl, std::string_view host);

// Why certificate verification failed on `ssl` ("" when it did not): for error messages.
std::string verify_failure_reason(ssl_st* ssl);

}  // namespace qorv_support::net
