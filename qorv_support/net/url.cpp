#include "qorv_support/net/url.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/url.hpp>
#include <cctype>
#include <charconv>

namespace qorv_support::net {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::uint16_t default_port(std::string_view scheme) {
  return (scheme == "https" || scheme == "wss") ? 443 : 80;
}

}  // namespace

namespace {

// Appends rather than `"[" + s`: g++ 12 at -O2 warns falsely (-Wrestrict) on the latter.
std::string bracketed(const std::string& host) {
  if (host.find(':') == std::string::npos) return host;
  std::string h;
  h.reserve(host.size() + 2);
  h.append(1, '[').append(host).append(1, ']');
  return h;
}

}  // namespace

std::string Endpoint::host_header() const {
  std::string h = bracketed(host);
  if (port != default_port(scheme)) h.append(1, ':').append(std::to_string(port));
  return h;
}

std::string Endpoint::origin() const {
  std::string out = scheme;
  out.append("://").append(bracketed(host)).append(1, ':').append(std::to_string(port));
  return out;
}

std::string Endpoint::url() const {
  return scheme + "://" + host_header() + target;
}

bool is_ip_literal(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

Endpoint parse_endpoint(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    // The reason alone: the text may carry credentials.
    throw UrlError("Invalid URL: " + parsed.error().message());
  }
  const boost::urls::url_view& u = *parsed;
  Endpoint ep;
  ep.scheme = lower(u.scheme());
  if (ep.scheme != "http" && ep.scheme != "https" && ep.scheme != "ws" && ep.scheme != "wss") {
    throw UnsupportedSchemeError("Unsupported URL scheme '" + ep.scheme +
                                 "': expected http, https, ws or wss");
  }
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      ep.host = u.host_address();
      break;
    case boost::urls::host_type::name:
      ep.host = lower(u.encoded_host().decode());
      break;
    default:
      throw UrlError("Invalid URL: unsupported host form");
  }
  if (ep.host.empty()) throw UrlError("Invalid URL: no host");
  if (ep.host.find_first_of(" \t\r\n/\\@") != std::string::npos) {
    throw UrlError("Invalid URL: bad character in host");
  }
  if (u.has_port()) {
    std::string_view digits = u.port();
    unsigned value = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || err != std::errc() || end != digits.data() + digits.size() ||
        value == 0 || value > 65535) {
      throw UrlError("Invalid URL: bad port");
    }
    ep.port = static_cast<std::uint16_t>(value);
  } else {
    ep.port = default_port(ep.scheme);
  }
  std::string_view path = u.encoded_path();
  ep.target.assign(path.empty() ? std::string_view("/") : path);
  if (ep.target.front() != '/') throw UrlError("Invalid URL: path must start with '/'");
  if (u.has_query()) ep.target.append(1, '?').append(u.encoded_query());
  if (ep.target.find_first_of(" \r\n") != std::string::npos) {
    throw UrlError("Invalid URL: bad character in path or query");
  }
  return ep;
}

std::string resolve_url(std::string_view base, std::string_view reference) {
  auto b = boost::urls::parse_uri(base);
  if (!b) throw UrlError("Invalid base URL: " + b.error().message());
  auto r = boost::urls::parse_uri_reference(reference);
  if (!r) throw UrlError("Invalid redirect location: " + r.error().message());
  boost::urls::url out;
  auto rv = boost::urls::resolve(*b, *r, out);
  if (!rv) throw UrlError("Invalid redirect location: " + rv.error().message());
  out.remove_fragment();
  return std::string(out.buffer());
}

}  // namespace qorv_support::net
