/*
 * Judges a URL from its text alone, without any name lookup. The text is parsed, then scheme,
 * authority and port are checked, and the kind of host picks the last step. Address literals go
 * straight to the two range checks, which share IPv4 values as 32-bit numbers with the first octet
 * in the top byte. Names are lower-cased and also tried as old-style numeric IPv4, so that both
 * spellings of an address meet the same range list.
 */
#include "qorv_core/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <cstdint>
#include <string>

namespace qorv_core {
namespace {

bool is_blocked_v4(std::uint32_t a) {
  const auto in = [a](std::uint32_t net, int bits) {
    // Shifting a 32-bit value by 32 is undefined, so a zero-length prefix gets its mask
    // separately.
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
  };
  return in(0x00000000, 8)       // unspecified ("this network")
         || in(0x0a000000, 8)    // private
         || in(0x7f000000, 8)    // loopback
         || in(0xa9fe0000, 16)   // link-local
         || in(0xac100000, 12)   // private
         || in(0xc0a80000, 16);  // private
}

bool is_blocked_v6(const std::array<unsigned char, 16>& b) {
  const bool first_ten_zero = std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; });
  if (first_ten_zero && b[10] == 0xff && b[11] == 0xff) {  // IPv4-mapped
    return is_blocked_v4(std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 |
                         std::uint32_t{b[14]} << 8 | b[15]);
  }
  const bool zero_but_last = std::all_of(b.begin(), b.begin() + 15, [](auto x) { return x == 0; });
  if (zero_but_last && (b[15] == 0 || b[15] == 1)) return true;  // unspecified, loopback
  // The mask ignores the lowest bit, so both 0xfc and 0xfd match.
  if ((b[0] & 0xfe) == 0xfc) return true;                        // unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;        // link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;        // site-local
  return false;
}

}  // namespace

bool is_valid_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return false;
  const boost::urls::url_view url = *parsed;
  std::string scheme(url.scheme());
  // The cast to unsigned char matters because std::tolower is undefined for negative values.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") return false;
  if (!url.has_authority()) return false;
  if (url.has_port()) {
    const std::string_view port(url.port().data(), url.port().size());
    unsigned value = 0;
    // The parser admits only digits here. Checking the limit after each digit keeps value from
    // overflowing on a long port; an empty port stays 0 and passes.
    for (char c : port) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return false;
    }
  }

  switch (url.host_type()) {
    case boost::urls::host_type::ipv4: {
      const auto bytes = url.host_ipv4_address().to_bytes();
      return !is_blocked_v4(std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                            std::uint32_t{bytes[2]} << 8 | bytes[3]);
    }
    case boost::urls::host_type::ipv6:
      return !is_blocked_v6(url.host_ipv6_address().to_bytes());
    case boost::urls::host_type::name:
      break;
    default:  // IPvFuture and anything else no client would connect to
      return false;
  }

  std::string host = url.host();  // percent-decoded
  if (host.empty()) return false;
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // "localhost." names the same host as "localhost". A lone "." becomes empty here, hence the
  // second emptiness check.
  if (host.back() == '.') host.pop_back();
  // A decoded %00 would end c_str() early, and inet_aton would then see only part of the host.
  if (host.empty() || host.find('\0') != std::string::npos) return false;
  // ".localhost" is 10 characters long, so a longer host has something before the dot.
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return false;
  // Resolvers read "2130706433", "0x7f.1" or "127.1" as IPv4 addresses.
  in_addr legacy{};
  // inet_aton returns 0 for ordinary names, which are then accepted; its result is in network
  // order, hence ntohl.
  if (inet_aton(host.c_str(), &legacy) != 0 && is_blocked_v4(ntohl(legacy.s_addr))) return false;
  return true;
}

}  // namespace qorv_core
