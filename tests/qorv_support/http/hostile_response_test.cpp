// Responses that a careless client mishandles: lying lengths, endless interim responses,
// compressed bodies, certificates that name the host only in their subject, loose framing.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "qorv_support/http/client.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/paths.hpp"
#include "tests/testing/scripted_run.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace hostile_response_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
using qorv_support::http::Client;
using qorv_support::http::ClientOptions;
using qorv_support::http::Error;
using qorv_support::http::ErrorKind;
using qorv_support::http::Request;
using qorv_support::http::Response;
using End = ScriptedResponse::End;

std::string unbase64(const std::string& in) {
  std::string out(boost::beast::detail::base64::decoded_size(in.size()), '\0');
  auto [written, _] = boost::beast::detail::base64::decode(out.data(), in.data(), in.size());
  out.resize(written);
  return out;
}

const nlohmann::json& encodings() {
  static const nlohmann::json data = [] {
    std::ifstream in(qorv_testing::fixtures_dir() + "/http/encodings.json");
    return nlohmann::json::parse(in);
  }();
  return data;
}

// The outcome of one request: the response, or the error's kind and message.
struct Outcome {
  std::optional<Response> response;
  std::optional<ErrorKind> kind;
  std::string message;
};

Outcome send(const std::string& url, std::optional<std::uint64_t> limit = std::nullopt,
             ClientOptions options = {}) {
  asio::io_context io;
  auto client = std::make_shared<Client>(std::move(options));
  Request req{.url = url, .timeout = std::chrono::seconds(5), .max_body_size = limit};
  Outcome out;
  try {
    out.response = qorv_testing::run_on(io, client->send(std::move(req)), 10s);
  } catch (const Error& e) {
    out.kind = e.kind();
    out.message = e.what();
  }
  return out;
}

// The body read through ResponseStream::next, piece by piece.
Outcome stream(const std::string& url) {
  asio::io_context io;
  auto client = std::make_shared<Client>();
  Outcome out;
  auto read = [&]() -> asio::awaitable<Response> {
    Request req{.url = url, .timeout = std::chrono::seconds(5)};
    auto s = co_await client->stream(std::move(req));
    Response r;
    r.status = s.status();
    while (auto piece = co_await s.next()) r.body += *piece;
    co_return r;
  };
  try {
    out.response = qorv_testing::run_on(io, read(), 10s);
  } catch (const Error& e) {
    out.kind = e.kind();
    out.message = e.what();
  }
  return out;
}

ScriptedResponse encoded(int status, const std::string& encoding, const std::string& body) {
  return ScriptedResponse::raw(
      ScriptedResponse::head(status, {{"Content-Encoding", encoding}}, body.size()) + body,
      End::KEEP_ALIVE);
}

TEST(HostileResponses, EachEndsCleanlyWithTheRightOutcome) {
  ScriptedResponse trickle;  // "100 Continue" every 20 ms, forever
  for (int i = 0; i < 200; ++i) trickle.writes.push_back({"HTTP/1.1 100 Continue\r\n\r\n", 20ms});
  trickle.end = End::STALL;
  ScriptedResponse few_interim;
  few_interim.writes = {{"HTTP/1.1 100 Continue\r\n\r\n", 0ms},
                        {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", 5ms},
                        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 5ms}};
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::optional<ErrorKind> kind;  // none: succeeds
    std::string body_or_message;    // the body, or a part of the error's message
    std::optional<std::uint64_t> limit = std::nullopt;
  };
  const Case cases[] = {
      // The declared length is never reserved up front (it once threw std::bad_alloc).
      {"absurd Content-Length, connection then closed",
       ScriptedResponse::raw("HTTP/1.1 200 OK\r\nContent-Length: 100000000000000\r\n\r\nabc"),
       ErrorKind::REMOTE_PROTOCOL_ERROR, "closed before the response body was complete"},
      {"absurd Content-Length over the limit",
       ScriptedResponse::raw("HTTP/1.1 200 OK\r\nContent-Length: 100000000000000\r\n\r\nabc"),
       ErrorKind::RESPONSE_TOO_LARGE, "exceeds the limit", 1000},
      {"endless 100 Continue", trickle, ErrorKind::REMOTE_PROTOCOL_ERROR,
       "informational responses"},
      {"a few interim responses, then the answer", few_interim, std::nullopt, "ok"},
      {"unknown Content-Encoding", encoded(200, "br", "\x1b\x00"), ErrorKind::DECODING_ERROR,
       "Unsupported Content-Encoding 'br'"},
      {"stacked Content-Encoding", encoded(200, "gzip, br", "x"), ErrorKind::DECODING_ERROR,
       "Unsupported Content-Encoding 'gzip, br'"},
      {"identity encoding", encoded(200, "identity", "plain"), std::nullopt, "plain"},
      {"status line without a reason phrase",
       ScriptedResponse::raw("HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok"), std::nullopt, "ok"},
      {"bare LF line ends",
       ScriptedResponse::raw("HTTP/1.1 200 OK\nContent-Length: 2\nX-A: b\n\nok"), std::nullopt,
       "ok"},
      {"mixed line ends, no reason",
       ScriptedResponse::raw("HTTP/1.1 201\nContent-Length: 3\r\n\nabc"), std::nullopt, "abc"},
      {"garbage instead of a status line", ScriptedResponse::raw("HTTP/1.1 abc\r\n\r\n"),
       ErrorKind::REMOTE_PROTOCOL_ERROR, "Malformed response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server({{.response = c.response}});
    Outcome out = send(server.url("/"), c.limit);
    if (c.kind) {
      ASSERT_TRUE(out.kind.has_value()) << "succeeded";
      EXPECT_EQ(*out.kind, *c.kind) << out.message;
      EXPECT_NE(out.message.find(c.body_or_message), std::string::npos) << out.message;
    } else {
      ASSERT_TRUE(out.response.has_value()) << out.message;
      EXPECT_EQ(out.response->body, c.body_or_message);
    }
  }
}

TEST(HostileResponses, LooseFramingKeepsStatusReasonAndHeaders) {
  ScriptedHttpServer server({
      {.response = ScriptedResponse::raw("HTTP/1.1 404\nX-One: 1\nx-two: 2\n\n", End::CLOSE)},
  });
  Outcome out = send(server.url("/"));
  ASSERT_TRUE(out.response.has_value()) << out.message;
  EXPECT_EQ(out.response->status, 404);
  EXPECT_EQ(out.response->reason, "");
  EXPECT_EQ(out.response->headers.get("x-one"), "1");
  EXPECT_EQ(out.response->headers.get("X-Two"), "2");
}

// Python's gzip and zlib produced these bodies; the decoded bytes must match theirs, whether the
// body comes in one piece or trickles in pieces that cut through headers and checksums.
TEST(CompressedBodies, DecodeLikeTheReferenceOrFailClearly) {
  for (const auto& c : encodings()["cases"]) {
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    const std::string body = unbase64(c["body"]);
    const std::string encoding = c["encoding"];
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < body.size(); at += 7) pieces.push_back(body.substr(at, 7));
    ScriptedHttpServer server({
        {.response = encoded(200, encoding, body)},
        {.response = ScriptedResponse::streamed(200, {{"Content-Encoding", encoding}}, pieces)},
    });
    const Outcome whole = send(server.url("/"));
    const Outcome trickled = stream(server.url("/"));
    for (const Outcome* out : {&whole, &trickled}) {
      if (c["decoded"].is_null()) {
        ASSERT_TRUE(out->kind.has_value()) << "compressed garbage was accepted";
        EXPECT_EQ(*out->kind, ErrorKind::DECODING_ERROR) << out->message;
      } else {
        ASSERT_TRUE(out->response.has_value()) << out->message;
        EXPECT_EQ(out->response->body, unbase64(c["decoded"]));
      }
    }
  }
}

TEST(CompressedBodies, TheBodyLimitCountsDecodedBytes) {
  const auto& bomb = encodings()["bomb"];
  const std::string body = unbase64(bomb["body"]);
  ScriptedHttpServer server({
      {.response = encoded(200, "gzip", body)},
      {.response = encoded(200, "gzip", body)},
  });
  Outcome limited = send(server.url("/"), 1 << 20);
  ASSERT_TRUE(limited.kind.has_value());
  EXPECT_EQ(*limited.kind, ErrorKind::RESPONSE_TOO_LARGE) << limited.message;
  Outcome unlimited = send(server.url("/"));
  ASSERT_TRUE(unlimited.response.has_value()) << unlimited.message;
  EXPECT_EQ(unlimited.response->body.size(), bomb["decoded_size"].get<std::size_t>());
}

TEST(TlsPeers, ANameOnlyInTheSubjectIsRefused) {
  static const auto subject_only = qorv_testing::TlsCertificate::subject_only("localhost");
  qorv_testing::ServerOptions options;
  options.tls = true;
  options.certificate = &subject_only;
  ScriptedHttpServer server({}, options);
  ClientOptions client_options;
  client_options.tls.ca_pem = subject_only.cert_pem;
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
  Outcome out = send(url, std::nullopt, client_options);
  ASSERT_TRUE(out.kind.has_value())
      << "a certificate without subject alternative names was accepted";
  EXPECT_EQ(*out.kind, ErrorKind::CONNECT_ERROR);
  EXPECT_NE(out.message.find("certificate verification"), std::string::npos) << out.message;
}

}  // namespace hostile_response_test
