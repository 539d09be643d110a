/*
 * Builds the client side of TLS from the system roots, then the caller's PEM when it is not empty,
 * with TLS 1.2 as the lowest protocol left enabled.
 */
#include "support/websocket/tls.hpp"

#include <boost/asio/buffer.hpp>

#include "support/websocket/client.hpp"

namespace support::websocket::detail {

boost::asio::ssl::context make_client_tls_context(const std::string& extra_ca_pem) {
  namespace ssl = boost::asio::ssl;
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  ctx.set_default_verify_paths(ec);  // no system roots is not fatal when a CA is given
  if (!extra_ca_pem.empty()) {
    // Overwrites the `ec` left by the system roots, so the check below sees the result of the PEM
    // alone.
    ctx.add_certificate_authority(boost::asio::buffer(extra_ca_pem), ec);
    if (ec)
      throw Error(ErrorKind::CONNECT, "cannot load the extra CA certificates: " + ec.message());
  }
  ctx.set_verify_mode(ssl::verify_peer);
  return ctx;
}

}  // namespace support::websocket::detail
