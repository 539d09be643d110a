// Faults a careful client must not turn into worse ones: a request resent after the server
// may have acted on it, framing that never ends, credentials carried to another origin, bodies
// that decompress without bound, caller values that would split the request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "qorv_support/http/client.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/no_free_descriptors.hpp"
#include "tests/testing/paths.hpp"
#include "tests/testing/scripted_run.hpp"

namespace fault_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qorv_support::http::Client;
using qorv_support::http::ClientOptions;
using qorv_support::http::Error;
using qorv_support::http::ErrorKind;
using qorv_support::http::InvalidRequestValue;
using qorv_support::http::Request;
using qorv_support::http::Response;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
using End = ScriptedResponse::End;
using ::testing::HasSubstr;
using ::testing::Not;

struct Outcome {
  std::optional<Response> response;
  std::optional<ErrorKind> kind;
  std::string message;
};

Outcome send(asio::io_context& io, Client& client, Request req) {
  Outcome out;
  try {
    out.response = qorv_testing::run_on(io, client.send(std::move(req)), 10s);
  } catch (const Error& e) {
    out.kind = e.kind();
    out.message = e.what();
  }
  return out;
}

Request post(const std::string& url) {
  return Request{.method = "POST",
                 .url = url,
                 .headers = {{"Content-Type", "application/json"}},
                 .body = R"({"input":"paid"})",
                 .timeout = 5s};
}

// The second request goes out on the connection the first one left in the pool.
TEST(KeptAliveConnection, ARequestThatMayHaveReachedTheServerIsNeverResent) {
  struct Case {
    const char* name;
    ScriptedResponse first;
    ScriptedResponse second;
    bool second_fails;
    std::size_t connections;
  };
  const Case cases[] = {
      // Dropped while idle: the request is written on a fresh connection, once.
      {"reset before any byte of the request", ScriptedResponse::json(200, "1").then(End::RESET),
       ScriptedResponse::json(200, "2"), false, 2},
      {"reset after the request was read", ScriptedResponse::json(200, "1"),
       ScriptedResponse::raw("", End::RESET), true, 1},
      {"closed after the request was read", ScriptedResponse::json(200, "1"),
       ScriptedResponse::raw("", End::CLOSE), true, 1},
      {"reset mid-response", ScriptedResponse::json(200, "1"),
       ScriptedResponse::json(200, std::string(200, 'x')).truncate(60, End::RESET), true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Client client;
    ScriptedHttpServer server({{.response = c.first}, {.response = c.second}});
    Outcome first = send(io, client, post(server.url("/v1/responses")));
    ASSERT_TRUE(first.response) << first.message;
    // Lets a reset of the idle connection arrive before the next request is written.
    std::this_thread::sleep_for(50ms);
    Outcome second = send(io, client, post(server.url("/v1/responses")));
    if (c.second_fails) {
      ASSERT_TRUE(second.kind) << "the cut exchange was answered";
      EXPECT_TRUE(*second.kind == ErrorKind::READ_ERROR ||
                  *second.kind == ErrorKind::REMOTE_PROTOCOL_ERROR)
          << second.message;
    } else {
      ASSERT_TRUE(second.response) << second.message;
      EXPECT_EQ(second.response->body, "2");
    }
    EXPECT_EQ(server.received().size(), 2u) << "requests at the server";
    EXPECT_EQ(server.connections(), c.connections);
    server.verify();
  }
}

std::string chunked(const std::string& chunks) {
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
}

TEST(ChunkFraming, ChunkLinesAndTrailersAreBoundedLikeTheHeader) {
  struct Case {
    const char* name;
    std::string bytes;
    bool accepted;
  };
  const Case cases[] = {
      {"short extension and trailer", chunked("5;name=\"v\"\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"), true},
      {"70 KB extension", chunked("5;e=" + std::string(70'000, 'a') + "\r\nhello\r\n0\r\n\r\n"),
       false},
      {"100 KB extension", chunked("5;e=" + std::string(100'000, 'a') + "\r\nhello\r\n0\r\n\r\n"),
       false},
      {"chunk line that never ends", chunked("5;e=" + std::string(1'000'000, 'a')), false},
      {"100 KB trailer",
       chunked("5\r\nhello\r\n0\r\nX-T: " + std::string(100'000, 'b') + "\r\n\r\n"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Client client;
    ScriptedHttpServer server({{.response = ScriptedResponse::raw(c.bytes, End::CLOSE)}});
    Outcome out = send(io, client, Request{.url = server.url("/"), .timeout = 5s});
    if (c.accepted) {
      ASSERT_TRUE(out.response) << out.message;
      EXPECT_EQ(out.response->body, "hello");
    } else {
      ASSERT_TRUE(out.kind) << "accepted";
      EXPECT_EQ(*out.kind, ErrorKind::REMOTE_PROTOCOL_ERROR) << out.message;
      EXPECT_THAT(out.message, HasSubstr("exceeds 65536 bytes"));
    }
  }
}

TEST(Redirects, CredentialHeadersStayWithTheirOrigin) {
  const qorv_support::http::Headers sent = {
      {"Authorization", "Bearer sk-1"}, {"proxy-authorization", "Basic cDpx"},
      {"Cookie", "s=1"},                {"api-key", "azure-key"},
      {"X-API-KEY", "other-key"},       {"X-Goog-Api-Key", "marked-key"},
      {"X-Keep", "plain"}};
  auto names = [](const ReceivedRequest& r) {
    std::vector<std::string> out;
    for (const auto& [name, value] : r.headers) {
      if (name != "Host" && name != "Content-Length") out.push_back(name);
    }
    return out;
  };
  ScriptedHttpServer other({{.check =
                                 [&](const ReceivedRequest& r) {
                                   EXPECT_THAT(names(r), ::testing::ElementsAre("X-Keep"));
                                 },
                             .response = ScriptedResponse::json(200, "elsewhere")}});
  ScriptedHttpServer server({
      {.response = ScriptedResponse::json(307, "", {{"Location", "/same"}})},
      {.target = "/same",
       .check =
           [&](const ReceivedRequest& r) {
             EXPECT_EQ(names(r).size(), sent.size()) << "a same-origin hop keeps every header";
           },
       .response = ScriptedResponse::json(307, "", {{"Location", other.url("/there")}})},
  });
  asio::io_context io;
  Client client;
  Request req{.method = "POST",
              .url = server.url("/start"),
              .headers = sent,
              .body = "{}",
              .timeout = 5s,
              .follow_redirects = true,
              .credential_headers = {"x-goog-api-key"}};
  Outcome out = send(io, client, std::move(req));
  ASSERT_TRUE(out.response) << out.message;
  EXPECT_EQ(out.response->body, "elsewhere");
  server.verify();
  other.verify();
}

std::string unbase64(const std::string& in) {
  std::string out(boost::beast::detail::base64::decoded_size(in.size()), '\0');
  auto [written, _] = boost::beast::detail::base64::decode(out.data(), in.data(), in.size());
  out.resize(written);
  return out;
}

TEST(CompressedBodies, ARatioLimitStopsABombUnderTheSizeLimit) {
  std::ifstream in(qorv_testing::fixtures_dir() + "/http/encodings.json");
  const auto bomb = nlohmann::json::parse(in)["bomb"];  // 4 KB of gzip, 4 MiB decoded
  const std::string body = unbase64(bomb["body"]);
  auto gzip = [&] {
    return ScriptedResponse::raw(
        ScriptedResponse::head(200, {{"Content-Encoding", "gzip"}}, body.size()) + body,
        End::KEEP_ALIVE);
  };
  ScriptedHttpServer server({{.response = gzip()}, {.response = gzip()}, {.response = gzip()}});
  asio::io_context io;
  ClientOptions options;
  options.max_body_size = 64 << 20;
  options.max_decompression_ratio = 100;
  Client client(options);

  Outcome limited = send(io, client, Request{.url = server.url("/"), .timeout = 5s});
  ASSERT_TRUE(limited.kind) << "the bomb was decoded";
  EXPECT_EQ(*limited.kind, ErrorKind::RESPONSE_TOO_LARGE) << limited.message;
  EXPECT_THAT(limited.message, HasSubstr("more than 100 times its compressed size"));

  // The request's own figure wins over the client's.
  Outcome widened = send(io, client,
                         Request{.url = server.url("/"), .timeout = 5s,
                                 .max_decompression_ratio = 2000.0});
  ASSERT_TRUE(widened.response) << widened.message;
  EXPECT_EQ(widened.response->body.size(), bomb["decoded_size"].get<std::size_t>());

  Client unlimited;
  Outcome plain = send(io, unlimited, Request{.url = server.url("/"), .timeout = 5s});
  ASSERT_TRUE(plain.response) << plain.message;
  server.verify();

  EXPECT_THROW(send(io, unlimited, Request{.url = server.url("/"), .max_decompression_ratio = 0.5}),
               InvalidRequestValue);
}

TEST(CallerValues, ValuesThatWouldSplitTheRequestAreRefusedBeforeAnyConnection) {
  struct Case {
    const char* name;
    Request request;
    std::string named;  // what the message names
  };
  ScriptedHttpServer server({});
  const std::string url = server.url("/v1");
  std::vector<Case> cases;
  cases.push_back({"CR LF in a key", {.url = url, .headers = {{"Authorization", "Bearer sk-S3CRET\r\nX: 1"}}},
                   "header 'Authorization'"});
  cases.push_back({"NUL in a header", {.url = url, .headers = {{"OpenAI-Organization", std::string("org-S3CRET\0", 11)}}},
                   "header 'OpenAI-Organization'"});
  cases.push_back({"LF in a header", {.url = url, .headers = {{"X-A", "S3CRET\n"}}}, "header 'X-A'"});
  cases.push_back({"bad header name", {.url = url, .headers = {{"X A", "v"}}}, "header name 'X A'"});
  cases.push_back({"CR LF in a header name", {.url = url, .headers = {{"X\r\nS3CRET", "v"}}},
                   "header name"});
  cases.push_back({"method", {.method = "GET / HTTP/1.1\r\n", .url = url}, "HTTP method"});
  cases.push_back({"CR LF in the URL", {.url = url + "/S3CRET\r\nHost: evil"}, "the request URL"});
  cases.push_back({"NUL in the URL", {.url = url + std::string("\0S3CRET", 7)}, "the request URL"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Client client;
    try {
      qorv_testing::run_on(io, client.send(std::move(c.request)), 5s);
      ADD_FAILURE() << "sent";
    } catch (const InvalidRequestValue& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.named));
      EXPECT_THAT(e.what(), Not(HasSubstr("S3CRET")));
    }
  }
  EXPECT_EQ(server.connections(), 0u);
}

// A connect that cannot get a socket (no descriptor left) is the connect error it is, not a
// cancellation: Asio's range connect reports that failure as operation_aborted.
TEST(HttpFaults, AConnectWithoutAFreeDescriptorIsAConnectError) {
  ScriptedHttpServer server({{.response = ScriptedResponse::json(200, "{}")}});
  asio::io_context io;
  Client client;
  // The same failure path once while descriptors are free (a refused connect): the
  // sanitizers' first check of each type it meets needs a descriptor of its own.
  Outcome refused = send(io, client, Request{.url = "http://127.0.0.1:1/", .timeout = 5s});
  ASSERT_EQ(refused.kind, ErrorKind::CONNECT_ERROR);
  Outcome out;
  {
    qorv_testing::NoFreeDescriptors none;
    ASSERT_TRUE(none.exhausted());
    out = send(io, client, Request{.url = server.url("/"), .timeout = 5s});
  }
  ASSERT_TRUE(out.kind) << "no error";
  EXPECT_EQ(*out.kind, ErrorKind::CONNECT_ERROR);
  EXPECT_THAT(out.message, HasSubstr("Too many open files"));
  // With descriptors back, the same client connects.
  Outcome again = send(io, client, Request{.url = server.url("/"), .timeout = 5s});
  ASSERT_TRUE(again.response) << again.message;
  EXPECT_EQ(again.response->status, 200);
}

}  // namespace fault_test
