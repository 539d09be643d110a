/*
 * Checks which clients share a TLS context and when a later connection may resume an earlier
 * session. A scripted local server counts connections and resumed handshakes, and those two
 * counters are the evidence in most tests. Each call can use a client and io_context of its own,
 * so anything carried from one call to the next must live in state shared by the process.
 * Resumption is expected under equal trust settings, and refused under other settings or after a
 * failed connection.
 */
#include "qorv_support/net/tls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <thread>

#include "qorv_support/http/client.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scripted_run.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace tls_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qorv_support::http::Client;
using qorv_support::http::ClientOptions;
using qorv_support::http::Request;
using qorv_support::net::TlsOptions;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

// A self-signed certificate is its own root, so naming it as the CA is what lets the test server
// pass verification.
ClientOptions trusting() {
  ClientOptions o;
  o.tls.ca_pem = qorv_testing::TlsCertificate::self_signed().cert_pem;
  return o;
}

// One call as the ephemeral lifecycle makes it: a client of its own, closed afterwards.
int call_with_new_client(const ClientOptions& options, const std::string& url) {
  asio::io_context io;
  auto client = std::make_shared<Client>(options);
  Request req{.url = url, .timeout = 5s};
  // The outer limit is longer than the request's 5 s, so the client's own timeout gets the chance
  // to report first.
  int status = qorv_testing::run_on(io, client->send(std::move(req)), 10s).status;
  qorv_testing::run_on(io, client->close(), 10s);
  return status;
}

TEST(SharedTlsContext, OnePerSetOfSettingsForTheWholeProcess) {
  const TlsOptions trusted{.ca_pem = qorv_testing::TlsCertificate::self_signed().cert_pem};
  // Holding this pointer keeps the context alive, so its address cannot be reused by another one
  // while the comparisons below run.
  auto a = qorv_support::net::shared_client_tls_context(trusted);
  EXPECT_EQ(a.get(), qorv_support::net::shared_client_tls_context(trusted).get());
  EXPECT_NE(a.get(), qorv_support::net::shared_client_tls_context({}).get());
  // The make function builds a new context even for settings that already have a shared one.
  EXPECT_NE(a.get(), qorv_support::net::make_client_tls_context(trusted).get());

  // Threads asking at once for settings not seen before all get the one context.
  const TlsOptions fresh{.ca_pem = qorv_testing::TlsCertificate::self_signed().cert_pem + "\n"};
  std::vector<asio::ssl::context*> seen(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own element, so no lock is needed; the joins come before
    // anything is read.
    threads.emplace_back(
        [&, i] { seen[i] = qorv_support::net::shared_client_tls_context(fresh).get(); });
  }
  for (auto& t : threads) t.join();
  for (auto* ctx : seen) EXPECT_EQ(ctx, seen.front());
}

TEST(SharedTlsContext, ClientsMadePerCallResumeTheSessionWhereThePeerAllowsIt) {
  for (bool resumption : {true, false}) {
    SCOPED_TRACE(resumption ? "peer issues tickets" : "peer allows no resumption");
    qorv_testing::ServerOptions options;
    options.tls = true;
    options.tls_resumption = resumption;
    options.fallback = [](const qorv_testing::ReceivedRequest&) {
      return ScriptedResponse::json(200, "{}");
    };
    ScriptedHttpServer server({}, options);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(call_with_new_client(trusting(), server.url("/")), 200);
    // Four connections for four calls rule out keep-alive, so the next count can only come from
    // resumed sessions.
    EXPECT_EQ(server.connections(), 4u);
    // The first call has nothing to resume and does a full handshake, which leaves three of the
    // four.
    EXPECT_EQ(server.resumed_handshakes(), resumption ? 3u : 0u);
  }
}

TEST(SharedTlsContext, ASessionIsNeverResumedUnderOtherTrustSettings) {
  qorv_testing::ServerOptions options;
  options.tls = true;
  options.fallback = [](const qorv_testing::ReceivedRequest&) {
    return ScriptedResponse::json(200, "{}");
  };
  ScriptedHttpServer server({}, options);
  // Fatal on failure, because without this first successful call there would be no session to
  // refuse.
  ASSERT_EQ(call_with_new_client(trusting(), server.url("/")), 200);
  // A client that does not trust the test root must verify, and fail, rather than resume the
  // session the trusting one made with the same host and port.
  try {
    call_with_new_client(ClientOptions{}, server.url("/"));
    ADD_FAILURE() << "an untrusted certificate was accepted through a resumed session";
  } catch (const qorv_support::http::Error& e) {
    // Kind and message are both checked, so that a refused connection or a timeout cannot pass for
    // a rejected certificate.
    EXPECT_EQ(e.kind(), qorv_support::http::ErrorKind::CONNECT_ERROR) << e.what();
    EXPECT_NE(std::string(e.what()).find("certificate verification"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(server.resumed_handshakes(), 0u);
}

TEST(SharedTlsContext, AConnectionThatFailedLeavesNoSessionToResume) {
  qorv_testing::ServerOptions options;
  options.tls = true;
  // The replies are used in order. The second promises 100 bytes but stops after 50, so its
  // exchange breaks in the middle of the body.
  ScriptedHttpServer server(
      {{.response = ScriptedResponse::json(200, "{}")},
       {.response = ScriptedResponse::json(200, std::string(100, 'x')).truncate(50)},
       {.response = ScriptedResponse::json(200, "{}")}},
      options);
  {
    // The second exchange fails on the connection the first one ended cleanly.
    asio::io_context io;
    // One client makes both calls, so the second goes out on the connection kept from the first.
    auto client = std::make_shared<Client>(trusting());
    Request first{.url = server.url("/"), .timeout = 5s};
    EXPECT_EQ(qorv_testing::run_on(io, client->send(std::move(first)), 10s).status, 200);
    Request second{.url = server.url("/"), .timeout = 5s};
    EXPECT_THROW(qorv_testing::run_on(io, client->send(std::move(second)), 10s),
                 qorv_support::http::Error);
  }
  EXPECT_EQ(call_with_new_client(trusting(), server.url("/")), 200);
  // The first two requests shared one connection and the last call opened the other.
  EXPECT_EQ(server.connections(), 2u);
  // The earlier success on the broken connection does not count: its session must be gone, and the
  // last call does a full handshake.
  EXPECT_EQ(server.resumed_handshakes(), 0u);
  server.verify();
}

}  // namespace tls_test
