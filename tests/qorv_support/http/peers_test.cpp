// The client against a server we did not write (aiohttp), and our scripted server against
// a client we did not write (curl).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>

#include "qorv_support/http/client.hpp"
#include "qorv_support/http/multipart.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/paths.hpp"
#include "tests/testing/scripted_process.hpp"
#include "tests/testing/scripted_run.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace qorv_support::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using qorv_testing::ScriptedProcess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class AiohttpPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& cert = qorv_testing::TlsCertificate::self_signed();
    std::string script = qorv_testing::source_dir() + "/tests/tools/http_peer.py";
    if (!std::filesystem::exists("/usr/bin/python3")) return;
    peer_ = new ScriptedProcess({"/usr/bin/python3", script, "--cert", cert.cert_path, "--key",
                                 cert.key_path, "--lifetime", "90"});
    auto line = peer_->read_line(20s);
    if (line && std::sscanf(line->c_str(), "PORTS %hu %hu", &plain_port_, &tls_port_) != 2) {
      plain_port_ = tls_port_ = 0;
    }
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    if (plain_port_ == 0) GTEST_SKIP() << "aiohttp peer did not start";
    ClientOptions o;
    o.tls.ca_pem = qorv_testing::TlsCertificate::self_signed().cert_pem;
    client = std::make_shared<Client>(o);
  }

  static std::string url(bool tls, const std::string& path) {
    return std::string(tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(tls ? tls_port_ : plain_port_) + path;
  }
  Response send(Request r) { return qorv_testing::run_on(io, client->send(std::move(r))); }
  Json send_json(Request r) {
    Response resp = send(std::move(r));
    EXPECT_EQ(resp.status, 200) << resp.body;
    return Json::parse(resp.body);
  }

  static inline ScriptedProcess* peer_ = nullptr;
  static inline std::uint16_t plain_port_ = 0;
  static inline std::uint16_t tls_port_ = 0;
  asio::io_context io;
  std::shared_ptr<Client> client;
};

TEST_F(AiohttpPeerTest, EchoesRequestsOverPlainAndTls) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    Json echo = send_json({.method = "POST",
                           .url = url(tls, "/echo?a=1&b=%20"),
                           .headers = {{"content-TYPE", "application/json"}, {"X-Key", "k"}},
                           .body = R"({"q":"é"})"});
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["raw_path"], "/echo?a=1&b=%20");
    EXPECT_EQ(echo["body"], R"({"q":"é"})");
    EXPECT_EQ(echo["scheme"], tls ? "https" : "http");
    EXPECT_EQ(echo["headers"][0][0], "Host");
    EXPECT_EQ(echo["headers"][1], Json::array({"content-TYPE", "application/json"}));
    EXPECT_EQ(echo["headers"][2], Json::array({"X-Key", "k"}));
    EXPECT_EQ(echo["headers"][3], Json::array({"Content-Length", "10"}));
  }
  // Both requests of each scheme went over one connection.
  EXPECT_EQ(client->idle_connections(), 2u);
}

TEST_F(AiohttpPeerTest, ChunkedBothWays) {
  auto parts = std::make_shared<std::vector<std::string>>(
      std::vector<std::string>{std::string(70000, 'a'), "b", std::string(3, 'c')});
  auto at = std::make_shared<std::size_t>(0);
  Json echo =
      send_json({.method = "PUT",
                 .url = url(true, "/echo"),
                 .body_reader = [parts, at]() -> asio::awaitable<std::optional<std::string>> {
                   if (*at == parts->size()) co_return std::nullopt;
                   co_return (*parts)[(*at)++];
                 }});
  EXPECT_TRUE(echo["chunked"].get<bool>());
  EXPECT_EQ(echo["body"].get<std::string>().size(), 70004u);

  Response r = send({.url = url(false, "/chunked")});
  EXPECT_EQ(r.headers.get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.body, "piece-0;piece-1;piece-2;piece-3;piece-4;");
}

TEST_F(AiohttpPeerTest, StreamsServerSentEvents) {
  auto task = [&]() -> asio::awaitable<std::vector<std::string>> {
    Request req{.url = url(true, "/sse?n=4")};
    ResponseStream s = co_await client->stream(std::move(req));
    EXPECT_EQ(s.headers().get("Content-Type"), "text/event-stream");
    std::vector<std::string> pieces;
    while (auto p = co_await s.next()) pieces.push_back(*p);
    co_return pieces;
  };
  auto pieces = qorv_testing::run_on(io, task());
  std::string all;
  for (const auto& p : pieces) all += p;
  std::string expected;
  for (int i = 0; i < 4; ++i)
    expected += "event: delta\ndata: {\"i\": " + std::to_string(i) + "}\n\n";
  expected += "data: [DONE]\n\n";
  EXPECT_EQ(all, expected);
  // Sent 50 ms apart: delivered as they came, not at the end.
  EXPECT_GE(pieces.size(), 4u);
}

TEST_F(AiohttpPeerTest, MultipartFormIsParsedByThePeer) {
  MultipartForm form;
  form.add_field("purpose", "fine-tune");
  std::string data(5000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  form.add_file("file", "in \"put\".jsonl", "application/jsonl", data);
  Json got = send_json({.method = "POST",
                        .url = url(false, "/multipart"),
                        .headers = {{"Content-Type", form.content_type()}},
                        .body = form.encode()});
  EXPECT_EQ(got["purpose"], "fine-tune");
  EXPECT_EQ(got["file"]["filename"], "in %22put%22.jsonl");
  EXPECT_EQ(got["file"]["content_type"], "application/jsonl");
  EXPECT_EQ(got["file"]["size"], 5000);
}

TEST_F(AiohttpPeerTest, PeerSeesTheCloseAfterAClientTimeOut) {
  int before = send_json({.url = url(false, "/closed")})["closed"].get<int>();
  auto task = [&]() -> asio::awaitable<std::string> {
    Request req{.url = url(false, "/stall"), .timeout = 300ms};
    ResponseStream s = co_await client->stream(std::move(req));
    std::string got;
    try {
      while (auto p = co_await s.next()) got += *p;
    } catch (const Error& e) {
      got += kind_name(e.kind());
    }
    co_return got;
  };
  EXPECT_EQ(qorv_testing::run_on(io, task()), "data: first\n\nReadTimeout");
  int after = before;
  for (int i = 0; i < 50 && after == before; ++i) {
    std::this_thread::sleep_for(100ms);
    after = send_json({.url = url(false, "/closed")})["closed"].get<int>();
  }
  EXPECT_EQ(after, before + 1);
}

// The peers above and curl below read the shared certificate from its files: a certificate
// made later in the process (another name, another key) must leave those files alone.
TEST(TestCertificateFiles, EachCertificateKeepsFilesOfItsOwn) {
  const auto& shared = qorv_testing::TlsCertificate::self_signed();
  const auto other = qorv_testing::TlsCertificate::generate({"other.test"});
  const auto subject_only = qorv_testing::TlsCertificate::subject_only("localhost");
  auto file_text = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  for (const auto* cert : {&shared, &other, &subject_only}) {
    EXPECT_EQ(file_text(cert->cert_path), cert->cert_pem);
    EXPECT_EQ(file_text(cert->key_path), cert->key_pem);
  }
}

// curl talks to our scripted server.
TEST(ScriptedServerWithCurl, AnswersCurlAndRecordsWhatItSent) {
  if (!std::filesystem::exists("/usr/bin/curl")) GTEST_SKIP() << "no curl";
  using qorv_testing::ScriptedResponse;
  const auto& cert = qorv_testing::TlsCertificate::self_signed();
  qorv_testing::ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/messages",
        .check =
            [](const qorv_testing::ReceivedRequest& r) {
              EXPECT_EQ(r.body, R"({"a":1})");
              EXPECT_EQ(r.headers.get("x-api-key"), "secret");
            },
        .response =
            ScriptedResponse::json(429, R"({"error":"slow down"})", {{"Retry-After", "7"}})}},
      {.tls = true});
  auto [out, code] = ScriptedProcess::run(
      {"/usr/bin/curl", "-sS", "-i", "--max-time", "10", "--cacert", cert.cert_path, "-H",
       "x-api-key: secret", "-H", "Content-Type: application/json", "--data-binary", R"({"a":1})",
       server.url("/v1/messages")},
      15s);
  EXPECT_EQ(code, 0);
  EXPECT_THAT(out, HasSubstr("HTTP/1.1 429 Too Many Requests\r\n"));
  EXPECT_THAT(out, HasSubstr("Retry-After: 7\r\n"));
  EXPECT_THAT(out, HasSubstr("\r\n\r\n{\"error\":\"slow down\"}"));
  server.verify();

  std::string transcript = ScriptedResponse::sse_transcript({"{\"x\":1}", "[DONE]"});
  qorv_testing::ScriptedHttpServer sse_server(
      {{.response = ScriptedResponse::sse(transcript, {5, 9, 20}, 20ms)},
       {.response = ScriptedResponse::raw(
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab")}});
  auto [body, rc] = ScriptedProcess::run(
      {"/usr/bin/curl", "-sS", "-N", "--max-time", "10", sse_server.url("/events")}, 15s);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(body, transcript);
  // A truncated chunked body is an error for curl as well.
  auto [partial, bad_rc] = ScriptedProcess::run(
      {"/usr/bin/curl", "-s", "--max-time", "10", sse_server.url("/cut")}, 15s);
  EXPECT_NE(bad_rc, 0);
  sse_server.verify();
}

}  // namespace
}  // namespace qorv_support::http
