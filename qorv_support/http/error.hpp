// Failures of the HTTP client, by kind. Each kind is named like the transport error class
// the error tables match (ConnectError, ReadTimeout, ...); see `kind_name`.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace qorv_support::http {

enum class ErrorKind {
  CONNECT_ERROR,  // DNS, TCP connect, TLS handshake or certificate verification
  CONNECT_TIMEOUT,
  READ_ERROR,  // the connection failed while reading (reset, TLS failure)
  READ_TIMEOUT,
  WRITE_ERROR,
  WRITE_TIMEOUT,
  POOL_TIMEOUT,
  REMOTE_PROTOCOL_ERROR,  // malformed or truncated response, peer closed early
  LOCAL_PROTOCOL_ERROR,   // the request itself cannot be sent (bad method, header, length)
  CLOSE_ERROR,
  PROXY_ERROR,
  UNSUPPORTED_PROTOCOL,  // URL scheme other than http or https
  INVALID_URL,
  TOO_MANY_REDIRECTS,
  STREAM_CONSUMED,     // a redirect would resend a streamed body
  RESPONSE_TOO_LARGE,  // body above the configured limit
  CLIENT_CLOSED,       // request on a closed client
  DECODING_ERROR,      // a Content-Encoding that cannot be (or fails to be) decoded
};

// "ConnectError", "ReadTimeout", ...; "ResponseTooLarge" and "ClientClosed" for the kinds of
// our own.
//
// A cancelled request is no Error: it ends with the cancellation error of
// `qorv_support::net::raise_cancelled` (qorv_core::CancelledError in the SDK), also when the client
// is closed while the request is in flight.
std::string_view kind_name(ErrorKind kind) noexcept;

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, std::string message)
      : std::runtime_error(std::move(message)), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }
  bool is_timeout() const noexcept {
    return kind_ == ErrorKind::CONNECT_TIMEOUT || kind_ == ErrorKind::READ_TIMEOUT ||
           kind_ == ErrorKind::WRITE_TIMEOUT || kind_ == ErrorKind::POOL_TIMEOUT;
  }

 private:
  ErrorKind kind_;
};

}  // namespace qorv_support::http
