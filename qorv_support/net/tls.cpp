#include "qorv_support/net/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>

#include "qorv_support/net/url.hpp"

namespace qorv_support::net {

std::shared_ptr<boost::asio::ssl::context> make_client_tls_context(const TlsOptions& options) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (ec) throw TlsError("TLS context options: " + ec.message());
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) throw TlsError("TLS verify mode: " + ec.message());
  // Missing system roots are not fatal here: the handshake then fails verification.
  ctx->set_default_verify_paths(ec);
  if (options.ca_pem) {
    ctx->add_certificate_authority(boost::asio::buffer(*options.ca_pem), ec);
    if (ec) throw TlsError("Invalid CA certificate (PEM): " + ec.message());
  }
  if (options.ca_file) {
    ctx->load_verify_file(*options.ca_file, ec);
    if (ec) throw TlsError("Cannot load CA file '" + *options.ca_file + "': " + ec.message());
  }
  return ctx;
}

void prepare_client_session(ssl_st* ssl, std::string_view host_view) {
  std::string host(host_view);
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      throw TlsError("Cannot verify the peer as '" + host + "'");
    }
    return;
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    throw TlsError("Cannot set the TLS server name '" + host + "'");
  }
  // A name only in the subject CN is refused, as browsers and current TLS clients do: the
  // CN fallback would accept certificates that were never issued for server names.
  SSL_set_hostflags(ssl,
                    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (SSL_set1_host(ssl, host.c_str()) != 1) {
    throw TlsError("Cannot verify the peer as '" + host + "'");
  }
}

std::string verify_failure_reason(ssl_st* ssl) {
  long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return "";
  return X509_verify_cert_error_string(result);
}

}  // namespace qorv_support::net
