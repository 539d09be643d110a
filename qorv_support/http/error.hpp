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

// A value of the caller's that cannot be sent (a header or URL with CR, LF or NUL, a bad
// method or header name): raised before any connection is made, never an Error, as it is no
// failure of the network. The message names the field, never its value (it may be a key).
class InvalidRequestValue : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Raise InvalidRequestValue naming `field` ("`api_key`", "header 'X-A'") when `value` holds
// a CR, LF or NUL character, which would end or split the header it is sent in.
void check_field_value(std::string_view field, std::string_view value);
// The same for a header: `name` must be a token and `value` a field value.
void check_header(std::string_view name, std::string_view value);
// The same for a URL, which is sent in the request line.
void check_url_text(std::string_view field, std::string_view url);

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
