/*
 * Table checks for splitting a URL into its endpoint parts, for resolving a redirect target
 * against a base URL, and for telling IP addresses from host names. Accepted URLs are compared
 * part by part, while rejected ones must throw UrlError with a message that leaks nothing from the
 * query.
 */
#include "qorv_support/net/url.hpp"

#include <gtest/gtest.h>

namespace qorv_support::net {
namespace {

struct EndpointCase {
  const char* url;
  const char* scheme;
  const char* host;
  std::uint16_t port;
  const char* target;
  const char* host_header;
};

TEST(ParseEndpoint, SplitsUrls) {
  // The host is lowercased, the path is not. Credentials and fragment are dropped, and an empty
  // path becomes "/", even before a query. The Host header omits a scheme's default port, written
  // out or not, and puts back the brackets that host leaves off IPv6 addresses.
  const EndpointCase cases[] = {
      {"https://API.Example.com/v1/x?y=1#frag", "https", "api.example.com", 443, "/v1/x?y=1",
       "api.example.com"},
      {"http://127.0.0.1:8080", "http", "127.0.0.1", 8080, "/", "127.0.0.1:8080"},
      {"HTTP://host:80/a%20b", "http", "host", 80, "/a%20b", "host"},
      {"wss://[::1]:9443/ws", "wss", "::1", 9443, "/ws", "[::1]:9443"},
      {"ws://h/?q", "ws", "h", 80, "/?q", "h"},
      {"https://user:secret@h:443/p", "https", "h", 443, "/p", "h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Endpoint ep = parse_endpoint(c.url);
    EXPECT_EQ(ep.scheme, c.scheme);
    EXPECT_EQ(ep.host, c.host);
    EXPECT_EQ(ep.port, c.port);
    EXPECT_EQ(ep.target, c.target);
    EXPECT_EQ(ep.host_header(), c.host_header);
  }
  // Unlike the Host header, the origin names the port even when it is the default.
  EXPECT_EQ(parse_endpoint("https://h/p?q").origin(), "https://h:443");
  EXPECT_EQ(parse_endpoint("https://u:pw@h:8443/p?q#f").url(), "https://h:8443/p?q");
}

TEST(ParseEndpoint, RejectsUnusableUrlsWithoutEchoingThem) {
  const char* bad[] = {"",
                       "not a url",
                       "/relative/path",
                       "ftp://h/x",
                       "http://:80/x",
                       "http://h:0/",
                       "http://h:99999/",
                       "file:///etc/passwd",
                       "https://h/a b?key=sk-secret"};
  for (const char* url : bad) {
    SCOPED_TRACE(url);
    try {
      parse_endpoint(url);
      ADD_FAILURE() << "accepted";
    } catch (const UrlError& e) {
      // A query can carry a key, as in the last row, so the error text must not quote it.
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    }
  }
  // The same URL is caught as UrlError in the loop above, so the scheme error has to derive from
  // that type.
  EXPECT_THROW(parse_endpoint("ftp://h/x"), UnsupportedSchemeError);
}

TEST(ResolveUrl, FollowsLocationForms) {
  // A leading slash replaces path and query. A bare name replaces just the last segment, so "d"
  // against /b/c gives /b/d, and "//" keeps only the base's scheme.
  EXPECT_EQ(resolve_url("http://a/b/c?q", "/d"), "http://a/d");
  EXPECT_EQ(resolve_url("http://a/b/c?q", "d?x#f"), "http://a/b/d?x");
  EXPECT_EQ(resolve_url("http://a/b/c", "https://other:8443/z"), "https://other:8443/z");
  EXPECT_EQ(resolve_url("https://a/b", "//c/d"), "https://c/d");
  EXPECT_THROW(resolve_url("http://a/", "http://[bad"), UrlError);
}

TEST(IsIpLiteral, TellsAddressesFromNames) {
  EXPECT_TRUE(is_ip_literal("127.0.0.1"));
  EXPECT_TRUE(is_ip_literal("::1"));
  EXPECT_FALSE(is_ip_literal("localhost"));
  // Three parts are not enough, although some address parsers accept such short forms.
  EXPECT_FALSE(is_ip_literal("1.2.3"));
}

}  // namespace
}  // namespace qorv_support::net
