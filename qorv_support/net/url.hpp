// URL -> network endpoint for the HTTP and WebSocket clients (Boost.URL underneath).
//
//   auto ep = qorv_support::net::parse_endpoint("https://api.example.com/v1/x?y=1");
//   // ep.host == "api.example.com", ep.port == 443, ep.target == "/v1/x?y=1", ep.secure()
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qorv_support::net {

// A URL the clients cannot use. The message names the problem and, where it is safe,
// the scheme or host; never the whole URL (queries and user info may hold secrets).
class UrlError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A URL whose scheme is not one of http, https, ws, wss.
class UnsupportedSchemeError : public UrlError {
 public:
  using UrlError::UrlError;
};

struct Endpoint {
  std::string scheme;  // lower case: "http", "https", "ws" or "wss"
  std::string host;    // lower case; IPv6 literals without brackets
  std::uint16_t port = 0;
  std::string target;  // path and query, "/" when the URL has no path; no fragment

  bool secure() const { return scheme == "https" || scheme == "wss"; }
  // The Host header: host, with ":port" only when it is not the scheme's default.
  std::string host_header() const;
  // "scheme://host:port": the key under which connections are shared.
  std::string origin() const;
  // The URL again, without user info and fragment.
  std::string url() const;
};

Endpoint parse_endpoint(std::string_view url);

// `reference` (a Location header) resolved against `base`, as a browser would.
std::string resolve_url(std::string_view base, std::string_view reference);

// True for an IPv4 or IPv6 literal (no brackets): such hosts get no SNI and are
// verified against the certificate's IP addresses.
bool is_ip_literal(std::string_view host);

}  // namespace qorv_support::net
