// A client's connections belong to the event loop they were made on: a client used on another
// loop connects again there, one destroyed after a loop touches nothing of it, and a loop's end
// closes its idle connections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qorv_support/http/client.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scripted_run.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace qorv_support::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
using ::testing::ElementsAre;

std::shared_ptr<Client> trusting_client() {
  ClientOptions o;
  o.tls.ca_pem = qorv_testing::TlsCertificate::self_signed().cert_pem;
  o.timeout = 10s;
  return std::make_shared<Client>(std::move(o));
}

ScriptedHttpServer answering_server(bool tls) {
  return ScriptedHttpServer({}, {.tls = tls, .fallback = [](const ReceivedRequest& r) {
                                   return ScriptedResponse::json(200, "\"" + r.target + "\"");
                                 }});
}

std::string get(asio::io_context& io, Client& client, const std::string& url) {
  Request request{.url = url};
  return qorv_testing::run_on(io, client.send(std::move(request))).body;
}

std::vector<std::size_t> connections_of(const ScriptedHttpServer& server) {
  std::vector<std::size_t> out;
  for (const auto& r : server.received()) out.push_back(r.connection);
  return out;
}

TEST(HttpClientContexts, ALoopThatEndsClosesItsConnectionsAndTheNextLoopConnectsAgain) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    auto server = answering_server(tls);
    auto client = trusting_client();
    {
      asio::io_context first;
      EXPECT_EQ(get(first, *client, server.url("/1")), "\"/1\"");
      EXPECT_EQ(get(first, *client, server.url("/2")), "\"/2\"");
      EXPECT_EQ(client->idle_connections(), 1u);
    }
    // The first loop's end closed its kept connection, and the client no longer counts it.
    EXPECT_TRUE(server.wait_for_peer_closes(1, 10s));
    EXPECT_EQ(client->idle_connections(), 0u);
    {
      asio::io_context second;
      EXPECT_EQ(get(second, *client, server.url("/3")), "\"/3\"");
      EXPECT_EQ(get(second, *client, server.url("/4")), "\"/4\"");
    }
    EXPECT_THAT(connections_of(server), ElementsAre(1, 1, 2, 2));
    EXPECT_TRUE(server.wait_for_peer_closes(2, 10s));
  }
}

// The order a program that keeps an invoker in an outer scope has: the loop goes first.
TEST(HttpClientContexts, AClientThatOutlivesItsLoopTouchesNothingOfIt) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    auto server = answering_server(tls);
    auto client = trusting_client();
    auto io = std::make_unique<asio::io_context>();
    EXPECT_EQ(get(*io, *client, server.url("/kept")), "\"/kept\"");
    // A request with a time-out of its own arms the client's ticker on that loop too.
    Request bounded{.url = server.url("/bounded"), .timeout = 5s};
    EXPECT_EQ(qorv_testing::run_on(*io, client->send(std::move(bounded))).status, 200);
    io.reset();
    EXPECT_EQ(client->idle_connections(), 0u);
    client->close_now();
    client.reset();
    EXPECT_TRUE(server.wait_for_peer_closes(1, 10s));
  }
}

// The ticker that bounds a request's waits stops as the request ends: the loop's run()
// returns with the answer, not a tick later. Counted, as the loop's remaining work.
TEST(HttpClientContexts, NoTimerOutlivesABoundedRequest) {
  auto server = answering_server(false);
  auto client = trusting_client();
  asio::io_context io;
  int status = 0;
  Request bounded{.url = server.url("/bounded"), .timeout = 2s};
  asio::co_spawn(io, client->send(std::move(bounded)),
                 [&](std::exception_ptr e, Response r) { status = e ? -1 : r.status; });
  while (status == 0 && io.run_one() > 0) {
  }
  EXPECT_EQ(status, 200);
  io.poll();
  io.poll();
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(client->idle_connections(), 1u);
}

TEST(HttpClientContexts, AClientClosedOnOneLoopIsClosedForEveryLoop) {
  auto server = answering_server(false);
  auto client = trusting_client();
  asio::io_context a;
  asio::io_context b;
  get(a, *client, server.url("/a"));
  get(b, *client, server.url("/b"));
  EXPECT_EQ(client->idle_connections(), 2u);
  client->close_now();
  EXPECT_EQ(client->idle_connections(), 0u);
  EXPECT_TRUE(server.wait_for_peer_closes(2, 10s));
  Request after{.url = server.url("/after")};
  try {
    qorv_testing::run_on(b, client->send(std::move(after)));
    ADD_FAILURE() << "a closed client sent a request";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::CLIENT_CLOSED);
  }
}

// Two loops on their own threads share one client: each has its own connections, and neither
// sees the other's.
TEST(HttpClientContexts, TwoLoopsOnTheirOwnThreadsShareOneClient) {
  auto server = answering_server(false);
  auto client = trusting_client();
  constexpr int CALLS = 40;
  std::vector<std::vector<std::string>> bodies(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context io;
      for (int i = 0; i < CALLS; ++i) {
        Request request{.url = server.url("/" + std::to_string(t) + "/" + std::to_string(i)),
                        .timeout = 10s};
        bodies[t].push_back(qorv_testing::run_on(io, client->send(std::move(request))).body);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 2; ++t) {
    ASSERT_EQ(bodies[t].size(), static_cast<std::size_t>(CALLS));
    for (int i = 0; i < CALLS; ++i) {
      EXPECT_EQ(bodies[t][i], "\"/" + std::to_string(t) + "/" + std::to_string(i) + "\"");
    }
  }
  // Each loop kept one connection for its calls, and each closed it at its end.
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_TRUE(server.wait_for_peer_closes(2, 10s));
}

}  // namespace
}  // namespace qorv_support::http
