#include "qorv_clients/provider_error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tests/testing/http_server.hpp"
#include "tests/testing/scripted_run.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace qorv_clients {
namespace {

using namespace std::chrono_literals;
using qorv_core::Json;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
using qorv_support::http::ErrorKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

TEST(TransportTypeName, NamesEveryKindLikeThePythonTransportClasses) {
  const std::pair<ErrorKind, const char*> table[] = {
      {ErrorKind::REMOTE_PROTOCOL_ERROR, "httpx.RemoteProtocolError"},
      {ErrorKind::CONNECT_ERROR, "httpx.ConnectError"},
      {ErrorKind::READ_ERROR, "httpx.ReadError"},
      {ErrorKind::WRITE_ERROR, "httpx.WriteError"},
      {ErrorKind::CLOSE_ERROR, "httpx.CloseError"},
      {ErrorKind::PROXY_ERROR, "httpx.ProxyError"},
      {ErrorKind::CONNECT_TIMEOUT, "httpx.ConnectTimeout"},
      {ErrorKind::READ_TIMEOUT, "httpx.ReadTimeout"},
      {ErrorKind::WRITE_TIMEOUT, "httpx.WriteTimeout"},
      {ErrorKind::POOL_TIMEOUT, "httpx.PoolTimeout"},
      {ErrorKind::LOCAL_PROTOCOL_ERROR, "httpx.LocalProtocolError"},
      {ErrorKind::UNSUPPORTED_PROTOCOL, "httpx.UnsupportedProtocol"},
      {ErrorKind::INVALID_URL, "httpx.InvalidURL"},
      {ErrorKind::TOO_MANY_REDIRECTS, "httpx.TooManyRedirects"},
      {ErrorKind::STREAM_CONSUMED, "httpx.StreamConsumed"},
      {ErrorKind::RESPONSE_TOO_LARGE, "qorv_support.http.ResponseTooLarge"},
      {ErrorKind::CLIENT_CLOSED, "builtins.RuntimeError"},
      {ErrorKind::DECODING_ERROR, "httpx.DecodingError"},
  };
  for (const auto& [kind, name] : table) {
    EXPECT_EQ(transport_type_name(kind), name);
    ProviderError e = transport_error(qorv_support::http::Error(kind, "first line\nmore"));
    EXPECT_EQ(e.type_name(), name);
    EXPECT_EQ(e.message(), "first line\nmore");
    EXPECT_EQ(e.attributes(), Json::object());
  }
  EXPECT_EQ(transport_error(qorv_support::http::Error(ErrorKind::READ_TIMEOUT, "x")).class_name(),
            "ReadTimeout");
  EXPECT_THROW(throw_transport_error(qorv_support::http::Error(ErrorKind::READ_ERROR, "reset")),
               ProviderError);
}

// Real failures of the HTTP layer against loopback peers, each ending as the named error.
TEST(TransportError, RealFailuresResolveToTheirNames) {
  boost::asio::io_context io;
  auto client = std::make_shared<qorv_support::http::Client>();
  auto failure_name = [&](qorv_support::http::Request req) -> std::string {
    try {
      qorv_testing::run_on(io, client->send(std::move(req)));
    } catch (const qorv_support::http::Error& e) {
      return transport_error(e).type_name();
    }
    return "no error";
  };

  std::uint16_t closed_port;
  {
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  EXPECT_EQ(failure_name({.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"}),
            "httpx.ConnectError");

  ScriptedHttpServer server({
      {.response = ScriptedResponse::stall()},
      {.response = ScriptedResponse::json(200, std::string(50, 'x')).truncate(70)},
      {.response =
           ScriptedResponse::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nq\r\n")},
  });
  EXPECT_EQ(failure_name({.url = server.url("/"), .timeout = 150ms}), "httpx.ReadTimeout");
  EXPECT_EQ(failure_name({.url = server.url("/")}), "httpx.ReadError");
  EXPECT_EQ(failure_name({.url = server.url("/")}), "httpx.RemoteProtocolError");
  EXPECT_EQ(failure_name({.url = "gopher://127.0.0.1/"}), "httpx.UnsupportedProtocol");

  ScriptedHttpServer tls_server({}, {.tls = true});
  EXPECT_EQ(failure_name({.url = tls_server.url("/")}), "httpx.ConnectError");  // untrusted
  server.verify();
}

TEST(StatusError, CarriesStatusHeadersAndBodyAsTheTablesReadThem) {
  qorv_support::http::Response r;
  r.status = 429;
  r.reason = "Too Many Requests";
  r.headers = {{"retry-after", "7"}, {"X-Request-Id", "abc"}, {"Retry-After-Ms", "7000"}};
  r.body =
      R"({"error":{"message":"Rate limit reached\nfor gpt","type":"requests","code":"rate_limit_exceeded"}})";
  r.url = "https://api.example.com/v1/chat?key=secret";
  ProviderError e = status_error("openai.RateLimitError", r);
  EXPECT_EQ(e.type_name(), "openai.RateLimitError");
  EXPECT_EQ(e.class_name(), "RateLimitError");
  EXPECT_EQ(e.message(), "Rate limit reached\nfor gpt");
  EXPECT_EQ(e.status_code, 429);
  ASSERT_TRUE(e.response);
  EXPECT_EQ(e.response->status_code, 429);
  EXPECT_THAT(e.response->headers.entries(),
              ElementsAre(Pair("retry-after", "7"), Pair("X-Request-Id", "abc"),
                          Pair("Retry-After-Ms", "7000")));
  EXPECT_EQ((*e.body)["error"]["code"], "rate_limit_exceeded");
  Json attrs = e.attributes();
  EXPECT_EQ(attrs["status_code"], 429);
  EXPECT_EQ(attrs["response"]["headers"][0], Json::array({"retry-after", "7"}));
  EXPECT_FALSE(attrs.contains("code"));

  struct Case {
    std::string body;
    std::optional<std::string> message;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"message":"top-level"})", std::nullopt, "top-level"},
      {R"({"detail":"Not authenticated"})", std::nullopt, "Not authenticated"},
      {R"({"error":"plain"})", std::nullopt, "plain"},
      {"<html>bad gateway</html>", std::nullopt, "<html>bad gateway</html>"},
      {"", std::nullopt, "HTTP 429"},
      {R"({"error":{"message":"m"}})", "Error code: 429", "Error code: 429"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    r.body = c.body;
    ProviderError ce = status_error("x.APIStatusError", r, c.message);
    EXPECT_EQ(ce.message(), c.expected);
    EXPECT_EQ(ce.body.has_value(), !c.body.empty());
  }
  r.body = "not json";
  EXPECT_EQ(*status_error("x.E", r).body, Json("not json"));

  r.status = 404;
  r.reason = "Not Found";
  ProviderError h = http_status_error(r);
  EXPECT_EQ(h.type_name(), "httpx.HTTPStatusError");
  EXPECT_EQ(h.message(), "Client error '404 Not Found' for url 'https://api.example.com/v1/chat'");
  EXPECT_EQ(h.status_code, 404);
}

}  // namespace
}  // namespace qorv_clients
