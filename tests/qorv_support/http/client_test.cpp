/*
 * Drives the HTTP client against scripted or deliberately mute loopback peers and checks what
 * crosses the wire, what the caller gets back and what is left in the connection pool. A test
 * typically scripts the replies, runs a client coroutine to its end on the fixture's event loop,
 * then compares the result or error kind with the server's own record of requests and connections.
 * Gates tie a server write to progress on the reading side, so that the order of events doesn't
 * hang on timing. Tests that need other options or an empty pool replace the fixture's client
 * before they send.
 */
#include "qorv_support/http/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "qorv_core/async_sync.hpp"
#include "qorv_core/exceptions.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scripted_run.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace qorv_support::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qorv_testing::Exchange;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
using qorv_testing::ServerOptions;
using End = ScriptedResponse::End;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// GoogleTest builds a new fixture for each test, so one test's pooled connections can't reach the
// next. Loops inside a test don't get that, which is why several of them make a new client on each
// pass.
class HttpClientTest : public ::testing::Test {
 protected:
  // Adds the self-signed test certificate as a CA and keeps the other options as given. A ca_pem
  // already set in `o` is overwritten, so a test that needs another CA builds its own
  // ClientOptions.
  static ClientOptions trusting(ClientOptions o = {}) {
    o.tls.ca_pem = qorv_testing::TlsCertificate::self_signed().cert_pem;
    return o;
  }

  // Runs the task on the fixture's loop and hands back its value. An exception from the task comes
  // out of this call too, and send_error() depends on that.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return qorv_testing::run_on(io, std::move(task));
  }
  Response send(Request r) { return run(client->send(std::move(r))); }
  // Only the client's own Error is caught; any other exception passes through to the test. If
  // nothing is thrown, the failure is recorded without ending the test, and a placeholder is
  // returned so the caller can go on.
  Error send_error(Request r) {
    try {
      send(std::move(r));
    } catch (const Error& e) {
      return e;
    }
    ADD_FAILURE() << "request succeeded";
    return Error(ErrorKind::CLIENT_CLOSED, "none");
  }

  // Answers every request once `n` have arrived, so `n` sent together need `n` connections.
  static std::function<ScriptedResponse(const ReceivedRequest&)> held_until(int n) {
    // Gate and counter are shared because std::function may copy the lambda and each response
    // holds the gate as well. With n = 3, the first two requests wait, the third opens the gate,
    // and a fourth finds it open and is answered at once.
    auto all_arrived = std::make_shared<qorv_testing::Gate>();
    auto arrived = std::make_shared<std::atomic<int>>(0);
    return [all_arrived, arrived, n](const ReceivedRequest&) {
      if (++*arrived == n) all_arrived->open();
      ScriptedResponse response = ScriptedResponse::json(200, "1");
      // The gate sits on the first write, so no byte of the answer leaves before the last of the
      // `n` requests is in.
      response.writes.front().gate = all_arrived;
      return response;
    };
  }

  // One request to each of `urls` from `from` on, all in flight at once.
  asio::awaitable<void> send_together(std::vector<std::string> urls, std::size_t from) {
    using namespace asio::experimental::awaitable_operators;
    // Needs `from` to be a valid index, so the list must not be empty.
    Request first{.url = urls[from]};
    if (from + 1 == urls.size()) {
      co_await client->send(std::move(first));
      co_return;
    }
    // Recursion nests the pairs: three URLs become a && (b && c), which starts all the sends
    // before waiting for any. The list is passed by value, so each coroutine frame owns its copy.
    // If one send throws, && cancels the others.
    co_await (client->send(std::move(first)) && send_together(urls, from + 1));
  }

  // Members are destroyed in reverse order, so the client and the connections it pools go before
  // the loop. Keep this order.
  asio::io_context io;
  std::shared_ptr<Client> client = std::make_shared<Client>(trusting());
};

TEST_F(HttpClientTest, SendsHeadersInOrderAndKeepsResponseHeadersAsOnTheWire) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    ScriptedHttpServer server(
        {{.method = "POST",
          .target = "/v1/chat?x=1",
          .check =
              [](const ReceivedRequest& r) {
                // Compared in order and in the caller's spelling: Host comes first, the duplicate
                // X-Dup stays as two entries, and the length comes last although the caller listed
                // it too.
                std::vector<std::string> names;
                for (const auto& [k, v] : r.headers) names.push_back(k);
                EXPECT_THAT(names, ElementsAre("Host", "x-API-key", "Content-Type", "X-Dup",
                                               "X-Dup", "Content-Length"));
                // The caller's 999 must not reach the wire; 13 is the real size of {"model":"m"}.
                // The lower-case lookup also shows that names match without regard to case.
                EXPECT_EQ(r.headers.get("content-length"), "13");
                EXPECT_EQ(r.body, R"({"model":"m"})");
              },
          .response = ScriptedResponse::json(
              200, R"({"ok":true})",
              {{"Set-Cookie", "a=1"}, {"x-Request-ID", "r1"}, {"Set-Cookie", "b=2"}})}},
        {.tls = tls});
    Response r = send({.method = "POST",
                       .url = server.url("/v1/chat?x=1"),
                       .headers = {{"x-API-key", "k"},
                                   {"Content-Type", "application/json"},
                                   {"X-Dup", "1"},
                                   {"X-Dup", "2"},
                                   {"Content-Length", "999"}},
                       .body = R"({"model":"m"})"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.reason, "OK");
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(r.url, server.url("/v1/chat?x=1"));
    // Two Set-Cookie entries stay apart and keep their places around x-Request-ID; merging or
    // sorting them would fail here. The 11 is the size of {"ok":true}.
    EXPECT_THAT(r.headers.entries(),
                ElementsAre(Pair("Content-Type", "application/json"), Pair("Set-Cookie", "a=1"),
                            Pair("x-Request-ID", "r1"), Pair("Set-Cookie", "b=2"),
                            Pair("Content-Length", "11")));
    server.verify();
  }
}

TEST_F(HttpClientTest, ReusesConnectionsPerOriginUntilThePeerClosesThem) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    // A new client for each pass starts with an empty pool; otherwise the idle counts below would
    // include connections from the pass before.
    client = std::make_shared<Client>(trusting());
    ScriptedHttpServer server(
        {
            {.response = ScriptedResponse::json(200, "1")},
            {.method = "HEAD",
             .response = ScriptedResponse::raw("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n",
                                               End::KEEP_ALIVE)},
            {.response = ScriptedResponse::json(200, "3", {{"Connection", "close"}})},
            {.response = ScriptedResponse::json(200, "4").then(End::CLOSE)},
            {.response = ScriptedResponse::json(200, "5")},
        },
        {.tls = tls});
    EXPECT_EQ(send({.url = server.url("/1")}).body, "1");
    EXPECT_EQ(client->idle_connections(), 1u);
    Response head = send({.method = "HEAD", .url = server.url("/2")});
    // The HEAD answer announces 1234 bytes that never come. The header must be kept while no body
    // is awaited, or the call would hang and the connection couldn't serve the third request.
    EXPECT_EQ(head.headers.get("Content-Length"), "1234");
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(send({.url = server.url("/3")}).body, "3");
    // The third answer carried Connection: close, so its connection must not go back into the
    // pool.
    EXPECT_EQ(client->idle_connections(), 0u);
    // The server closes this one after answering, without saying so: the pooled
    // connection must be noticed as dead, not fail the next request.
    EXPECT_EQ(send({.url = server.url("/4")}).body, "4");
    // Gives the server's silent close time to reach the client's socket, so that the next request
    // meets a pooled connection that is already dead.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(send({.url = server.url("/5")}).body, "5");
    auto got = server.received();
    ASSERT_EQ(got.size(), 5u);
    std::vector<std::size_t> conns;
    for (const auto& r : got) conns.push_back(r.connection);
    // Requests 1 to 3 share the first connection. The announced close after the third makes the
    // fourth open connection 2, and the silent close after the fourth makes the fifth open
    // connection 3.
    EXPECT_THAT(conns, ElementsAre(1, 1, 1, 2, 3));
    server.verify();
  }
}

// The scripted server counts the connections it holds at once: three requests held until
// all three have arrived need three connections; later ones reuse them and add none.
TEST_F(HttpClientTest, TheScriptedServerCountsTheConnectionsItHoldsAtOnce) {
  // The script is empty, so all requests go to the fallback, whatever their order or target.
  ScriptedHttpServer server({}, {.fallback = held_until(3)});
  EXPECT_EQ(server.peak_connections(), 0u);
  run(send_together({server.url("/a"), server.url("/b"), server.url("/c")}, 0));
  EXPECT_EQ(send({.url = server.url("/d")}).body, "1");
  EXPECT_EQ(send({.url = server.url("/e")}).body, "1");
  EXPECT_EQ(server.connections(), 3u);
  EXPECT_EQ(server.peak_connections(), 3u);
  EXPECT_EQ(server.open_connections(), 3u);  // kept alive by the client's pool
}

// Requests that end together keep their connections while others are still in flight; once
// none is, the idle cap holds again.
TEST_F(HttpClientTest, ConnectionsBeyondTheIdleCapCloseOnceNoRequestIsInFlight) {
  ClientOptions options = trusting();
  // With a cap of 1, the four connections opened together shrink to one when the last request
  // ends. The request to /e then reuses that one, which is why the server's total stays at 4.
  options.max_idle_per_origin = 1;
  client = std::make_shared<Client>(options);
  ScriptedHttpServer server({}, {.fallback = held_until(4)});
  run(send_together({server.url("/a"), server.url("/b"), server.url("/c"), server.url("/d")}, 0));
  EXPECT_EQ(server.connections(), 4u);
  EXPECT_EQ(client->idle_connections(), 1u);
  EXPECT_EQ(send({.url = server.url("/e")}).body, "1");
  EXPECT_EQ(server.connections(), 4u);
  EXPECT_EQ(client->idle_connections(), 1u);
}

// The client keeps what it parsed of each URL: every request must still reach the server,
// path and query of its own URL, however the URLs alternate or fail.
TEST_F(HttpClientTest, EachRequestGoesWhereItsOwnUrlSays) {
  // The answer names the server by letter and echoes the target, so a request sent to the wrong
  // server or with another URL's path or query shows up in the body.
  ScriptedHttpServer a({}, {.fallback = [](const ReceivedRequest& r) {
                          return ScriptedResponse::json(200, "a" + r.target);
                        }});
  ScriptedHttpServer b({}, {.fallback = [](const ReceivedRequest& r) {
                          return ScriptedResponse::json(200, "b" + r.target);
                        }});
  struct Case {
    std::string url;
    std::string body;
  };
  // The two servers are asked for the same path, and one path is asked for with and without a
  // query, so a cache keyed on only part of the URL would give a wrong answer.
  std::vector<Case> cases = {
      {a.url("/v1/x"), "a/v1/x"},         {b.url("/v1/x"), "b/v1/x"},
      {a.url("/v1/x?k=1"), "a/v1/x?k=1"}, {a.url("/v1/x"), "a/v1/x"},
      {b.url("/v1/y"), "b/v1/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(send({.url = c.url}).body, c.body);
    // A URL that cannot be used fails the same way every time and leaves the next intact.
    EXPECT_EQ(send_error({.url = "ftp://127.0.0.1/x"}).kind(), ErrorKind::UNSUPPORTED_PROTOCOL);
  }
  for (const auto& r : a.received()) EXPECT_EQ(r.headers.get("Host"), a.url("").substr(7));
}

TEST_F(HttpClientTest, VerifiesTheServerCertificate) {
  ScriptedHttpServer server({}, {.tls = true});
  // No extra CA: the self-signed test certificate is not trusted.
  client = std::make_shared<Client>();
  Error e = send_error({.url = server.url("/")});
  EXPECT_EQ(e.kind(), ErrorKind::CONNECT_ERROR);
  EXPECT_THAT(e.what(), HasSubstr("certificate"));

  // Trusted, but issued for another name.
  static const auto other = qorv_testing::TlsCertificate::generate({"other.test"});
  // The server takes the certificate by pointer, so `other` must outlive it; being static also
  // means it is generated only once.
  ScriptedHttpServer wrong_name({}, {.tls = true, .certificate = &other});
  ClientOptions o;
  // With this certificate as its own CA the trust check passes, and only the name can fail: it was
  // issued for other.test while the URL names 127.0.0.1.
  o.tls.ca_pem = other.cert_pem;
  client = std::make_shared<Client>(o);
  e = send_error({.url = wrong_name.url("/")});
  EXPECT_EQ(e.kind(), ErrorKind::CONNECT_ERROR);
  EXPECT_THAT(e.what(), HasSubstr("certificate"));
  // Both refusals have to come during the handshake, before any part of a request is sent.
  EXPECT_TRUE(server.received().empty());
  EXPECT_TRUE(wrong_name.received().empty());
}

TEST_F(HttpClientTest, HostNameVerificationAcceptsTheCertificateName) {
  ScriptedHttpServer server({{.response = ScriptedResponse::json(200, "{}")}}, {.tls = true});
  // Connects by name instead of by address, so the certificate is matched against "localhost". The
  // port is part of the Host header because it isn't the default one.
  Response r = send({.url = "https://localhost:" + std::to_string(server.port()) + "/"});
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0].headers.get("Host"), "localhost:" + std::to_string(server.port()));
}

TEST_F(HttpClientTest, StreamsTheBodyAsItArrives) {
  std::string transcript = ScriptedResponse::sse_transcript({"{\"a\":1}", "{\"b\":2}", "[DONE]"});
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "close-delimited");
    // Each write after the first waits for a gate the reader opens once it holds what came
    // before: a client that held data back until more arrived would never finish.
    auto response = ScriptedResponse::sse(transcript, {3, 17, 18}, 0ms, chunked);
    std::vector<std::shared_ptr<qorv_testing::Gate>> gates;
    // Writes 0 and 1 are the head and the first piece and go out freely; gating starts at 2, since
    // nothing could open a gate before the reader holds a piece.
    for (std::size_t i = 2; i < response.writes.size(); ++i) {
      gates.push_back(std::make_shared<qorv_testing::Gate>());
      response.writes[i].gate = gates.back();
    }
    ScriptedHttpServer server({{.response = response}});
    auto task = [&]() -> asio::awaitable<std::vector<std::string>> {
      Request req{.url = server.url("/events")};
      ResponseStream s = co_await client->stream(std::move(req));
      EXPECT_EQ(s.status(), 200);
      EXPECT_EQ(s.headers().get("content-type"), "text/event-stream");
      std::vector<std::string> pieces;
      std::size_t opened = 0;
      while (auto p = co_await s.next()) {
        pieces.push_back(*p);
        // Each piece received releases one more write. The bound covers pieces that arrive once
        // all gates are open.
        if (opened < gates.size()) gates[opened++]->open();
      }
      co_return pieces;
    };
    auto pieces = run(task());
    std::string joined;
    for (const auto& p : pieces) joined += p;
    EXPECT_EQ(joined, transcript);
    // A lower bound, because TCP may split a write into more reads. The joined text above is what
    // has to match exactly.
    EXPECT_GE(pieces.size(), 3u);
    server.verify();
  }
}

TEST_F(HttpClientTest, AStreamWaitingForItsNextEventEndsWithTheFaultThatComesThen) {
  // The server ends the connection only once the reader holds the first event and asks for
  // the next, so the fault meets a stream that waits on its socket with nothing buffered.
  struct Case {
    const char* name;
    End end;
    ErrorKind kind;
    const char* message;
  };
  // The three ways to stop must stay distinct: an early orderly close is a protocol error, a reset
  // is a read error, and silence is a time-out.
  const Case cases[] = {
      {"closed", End::CLOSE, ErrorKind::REMOTE_PROTOCOL_ERROR,
       "closed before the response body was complete"},
      {"reset", End::RESET, ErrorKind::READ_ERROR, "Reading the response"},
      {"stalled", End::STALL, ErrorKind::READ_TIMEOUT, "Timed out waiting for response body data"},
  };
  for (bool tls : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? ", https" : ", http"));
      client = std::make_shared<Client>(trusting());
      const std::string first = "data: {\"a\":1}\n\n";
      ScriptedResponse response =
          ScriptedResponse::sse(first + "data: {\"b\":2}\n\n", {first.size()});
      // The head and the first event's chunk; then, once the gate opens, the fault.
      response.writes.resize(2);
      auto gate = std::make_shared<qorv_testing::Gate>();
      // An empty write adds no bytes. It only holds back the ending until the reader has the first
      // event and opens the gate.
      response.writes.push_back({.bytes = "", .gate = gate});
      response.end = c.end;
      ScriptedHttpServer server({{.response = response}}, {.tls = tls});
      std::vector<std::string> pieces;
      auto task = [&]() -> asio::awaitable<void> {
        // The 300 ms bound is what ends the stalled case; the other two fail as soon as the
        // connection does.
        Request req{.url = server.url("/events"), .timeout = 300ms};
        ResponseStream s = co_await client->stream(std::move(req));
        while (auto p = co_await s.next()) {
          pieces.push_back(*p);
          gate->open();
        }
      };
      // Placeholder with a kind that no case expects, so a stream that ends without a fault also
      // fails the comparison below.
      Error e(ErrorKind::CLIENT_CLOSED, "none");
      try {
        run(task());
        ADD_FAILURE() << "the stream ended without a fault";
      } catch (const Error& error) {
        e = error;
      }
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      std::string joined;
      for (const auto& p : pieces) joined += p;
      // The fault must not swallow data: the first event was complete and has to have been
      // delivered whole before the error.
      EXPECT_EQ(joined, first);
      EXPECT_EQ(client->idle_connections(), 0u);
    }
  }
}

TEST_F(HttpClientTest, StreamsRequestBodies) {
  ScriptedHttpServer server({
      {.check =
           [](const ReceivedRequest& r) {
             EXPECT_TRUE(r.chunked);
             EXPECT_FALSE(r.headers.contains("Content-Length"));
             EXPECT_EQ(r.body, "alpha-beta-gamma");
           },
       .response = ScriptedResponse::json(200, "{}")},
      {.check =
           [](const ReceivedRequest& r) {
             EXPECT_FALSE(r.chunked);
             EXPECT_EQ(r.headers.get("Content-Length"), "16");
             EXPECT_EQ(r.body, "alpha-beta-gamma");
           },
       .response = ScriptedResponse::json(200, "{}")},
  });
  auto reader = [] {
    // Parts and position sit behind shared pointers, so a copy of the returned reader goes on from
    // the same place, while each call of reader() starts again from the first part. The empty part
    // is deliberate: sent as a chunk of size zero it would end the chunked body early.
    auto parts = std::make_shared<std::vector<std::string>>(
        std::vector<std::string>{"alpha", "-", "", "beta-", "gamma"});
    auto at = std::make_shared<std::size_t>(0);
    return [parts, at]() -> asio::awaitable<std::optional<std::string>> {
      if (*at == parts->size()) co_return std::nullopt;
      co_return (*parts)[(*at)++];
    };
  };
  EXPECT_EQ(send({.method = "PUT", .url = server.url("/a"), .body_reader = reader()}).status, 200);
  EXPECT_EQ(
      send({.method = "PUT", .url = server.url("/b"), .body_reader = reader(), .body_length = 16})
          .status,
      200);
  // The parts add up to 16 bytes (5 + 1 + 0 + 5 + 5). Declaring 16 sends a plain body with a
  // Content-Length, declaring nothing sends chunks, and declaring 10 must fail on the client's
  // side, as the body can't fit the header.
  Error e = send_error(
      {.method = "PUT", .url = server.url("/c"), .body_reader = reader(), .body_length = 10});
  EXPECT_EQ(e.kind(), ErrorKind::LOCAL_PROTOCOL_ERROR);
  EXPECT_THAT(e.what(), HasSubstr("declared length of 10"));
  server.verify();
}

// One faulty answer and the error it must cause. An unset `limit` leaves the request without a
// body limit of its own; the table for large bodies further down relies on that default.
struct BadResponseCase {
  const char* name;
  ScriptedResponse response;
  ErrorKind kind;
  const char* message;
  std::optional<std::uint64_t> limit = std::nullopt;
};

TEST_F(HttpClientTest, BadResponsesEndTheCallWithAnErrorNamingTheFault) {
  const std::string body(100, 'x');
  // truncate() counts from the start of the response, head included, so a cut at 80 falls just
  // inside the 100-byte body. The two limit cases differ in when the excess is known: a declared
  // 100 shows in the header, while the chunked body stays under 50 with its first 40 bytes and
  // passes it with the next 60.
  std::vector<BadResponseCase> cases = {
      {"malformed chunk size",
       ScriptedResponse::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n"),
       ErrorKind::REMOTE_PROTOCOL_ERROR, "Malformed response"},
      {"garbage status line", ScriptedResponse::raw("HTTP/9 what\r\n\r\n"),
       ErrorKind::REMOTE_PROTOCOL_ERROR, "Malformed response"},
      {"closed without answer", ScriptedResponse::raw(""), ErrorKind::REMOTE_PROTOCOL_ERROR,
       "disconnected without sending"},
      {"closed mid-header", ScriptedResponse::raw("HTTP/1.1 200 OK\r\nContent-"),
       ErrorKind::REMOTE_PROTOCOL_ERROR, "disconnected without sending"},
      {"truncated body", ScriptedResponse::json(200, body).truncate(80, End::CLOSE),
       ErrorKind::REMOTE_PROTOCOL_ERROR, "closed before the response body was complete"},
      {"truncated chunked body",
       ScriptedResponse::streamed(200, {}, {"abc", "def"}).truncate(60, End::CLOSE),
       ErrorKind::REMOTE_PROTOCOL_ERROR, "closed before the response body was complete"},
      {"reset mid-body", ScriptedResponse::json(200, body).truncate(80, End::RESET),
       ErrorKind::READ_ERROR, "Reading the response"},
      {"header too large",
       ScriptedResponse::raw("HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n"),
       ErrorKind::REMOTE_PROTOCOL_ERROR, "too large"},
      {"declared body over the limit", ScriptedResponse::json(200, body),
       ErrorKind::RESPONSE_TOO_LARGE, "100 bytes from 127.0.0.1", 50},
      {"chunked body over the limit",
       ScriptedResponse::streamed(200, {}, {body.substr(0, 40), body.substr(40)}),
       ErrorKind::RESPONSE_TOO_LARGE, "exceeds the limit of 50", 50},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server({{.response = c.response}});
    Error e = send_error({.url = server.url("/"), .timeout = 5s, .max_body_size = c.limit});
    EXPECT_EQ(e.kind(), c.kind) << e.what();
    EXPECT_THAT(e.what(), HasSubstr(c.message));
    EXPECT_THAT(e.what(), HasSubstr("127.0.0.1"));
    // A connection that failed mid-response must not be pooled, or leftover bytes could be read as
    // the answer to the next request.
    EXPECT_EQ(client->idle_connections(), 0u);
  }
}

// A body of declared length larger than what the client reserves up front, arriving in
// pieces: read whole, the connection kept for the next request; and each way it can stop
// mid-way keeps its error, whether the body is read by send() or by a stream's read_all().
TEST_F(HttpClientTest, LargeDeclaredBodiesArriveWholeAndTheirFaultsKeepTheirErrors) {
  std::string body(3 * 1024 * 1024 + 5, '\0');
  // 7 and 26 share no factor, so the pattern runs through all 26 letters (a, h, o, v, c, ...)
  // before it repeats. A body of one letter would hide bytes that were swapped or written at the
  // wrong offset.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i * 7 % 26);
  const std::string head = ScriptedResponse::head(200, {}, body.size());
  auto in_pieces = [&] {
    ScriptedResponse r;
    // The first write joins the head with 1000 bytes of body, so the client can get body bytes in
    // the same read as the head and has to keep them. The rest follows as 1200000 and then 1944733
    // bytes.
    r.writes = {{head + body.substr(0, 1000)},
                {body.substr(1000, 1200000), 20ms},
                {body.substr(1201000), 20ms}};
    return r;
  };
  auto read_all = [&](Request req) -> asio::awaitable<Response> {
    ResponseStream s = co_await client->stream(std::move(req));
    co_return co_await s.read_all();
  };
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    client = std::make_shared<Client>(trusting());
    ScriptedHttpServer server(
        {
            {.response = in_pieces()},
            {.response = in_pieces()},
            {.response = ScriptedResponse::json(200, "after")},
        },
        {.tls = tls});
    EXPECT_EQ(send({.url = server.url("/1"), .timeout = 20s}).body, body);
    EXPECT_EQ(run(read_all({.url = server.url("/2"), .timeout = 20s})).body, body);
    EXPECT_EQ(send({.url = server.url("/3")}).body, "after");
    std::vector<std::size_t> conns;
    for (const auto& r : server.received()) conns.push_back(r.connection);
    // All on connection 1: a large body read to its end, by send() or by read_all(), leaves the
    // connection fit for the next request.
    EXPECT_THAT(conns, ElementsAre(1, 1, 1));
    server.verify();
  }

  // 2 MiB of body is past the 1201000 bytes of the first two writes, so the cut falls within the
  // third, well after reading has begun.
  const std::size_t cut = head.size() + 2 * 1024 * 1024;
  std::vector<BadResponseCase> cases = {
      {"closed mid-body", in_pieces().truncate(cut, End::CLOSE), ErrorKind::REMOTE_PROTOCOL_ERROR,
       "closed before the response body was complete"},
      {"reset mid-body", in_pieces().truncate(cut, End::RESET), ErrorKind::READ_ERROR,
       "Reading the response"},
      {"stalled mid-body", in_pieces().truncate(cut, End::STALL), ErrorKind::READ_TIMEOUT,
       "Timed out waiting for response body data"},
  };
  for (bool whole : {true, false}) {
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (whole ? ", send" : ", read_all"));
      client = std::make_shared<Client>(trusting());
      ScriptedHttpServer server({{.response = c.response}});
      // 300 ms is far above the 20 ms gaps between writes, so only the stall can run into it.
      Request req{.url = server.url("/"), .timeout = 300ms};
      Error e(ErrorKind::CLIENT_CLOSED, "none");
      try {
        // Only the chosen branch is evaluated, so `req` is moved from once. Both branches give an
        // awaitable of Response, which lets the rest of the check be shared.
        run(whole ? client->send(std::move(req)) : read_all(std::move(req)));
        ADD_FAILURE() << "request succeeded";
      } catch (const Error& error) {
        e = error;
      }
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      EXPECT_EQ(client->idle_connections(), 0u);
    }
  }

  // Cancelled while the body is on its way: the call ends as a cancellation and the
  // connection, left mid-response, is closed.
  client = std::make_shared<Client>(trusting());
  ScriptedHttpServer server({{.response = in_pieces().truncate(cut, End::STALL)}});
  auto cancelled = [&]() -> asio::awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    Request req{.url = server.url("/"), .timeout = 20s};
    // || ends with whichever side finishes first and cancels the other. The stalled body can't
    // finish and the request's own bound is 20 s, so the 300 ms timer wins and the index is 1.
    auto result = co_await (client->send(std::move(req)) || timer.async_wait(asio::use_awaitable));
    co_return result.index();
  };
  EXPECT_EQ(run(cancelled()), 1u);
  EXPECT_TRUE(server.wait_for_peer_closes(1, 20s));
  EXPECT_EQ(client->idle_connections(), 0u);
}

TEST_F(HttpClientTest, TimeOutAbortsTheSocketAndThePeerSeesTheClose) {
  auto cut_sse = ScriptedResponse::sse(ScriptedResponse::sse_transcript({"1", "2"}), {});
  // writes[0] is the head. The 12 bytes after it are the chunk's size line, "12\r\n" (hex for the
  // 18-byte transcript), and then the 8 bytes "data: 1\n", so the stream stops in the middle of an
  // event.
  cut_sse.truncate(cut_sse.writes[0].bytes.size() + 12, End::STALL);
  ScriptedHttpServer server({
      {.response = ScriptedResponse::stall()},
      {.response = cut_sse},
  });
  Error e = send_error({.url = server.url("/stall"), .timeout = 200ms});
  EXPECT_EQ(e.kind(), ErrorKind::READ_TIMEOUT);  // the stall would end in a close, not this
  // The count is cumulative: 1 here for the stalled request, 2 further down once the cut stream
  // has been dropped as well.
  EXPECT_TRUE(server.wait_for_peer_closes(1, 20s));

  // A stream that stops mid-way: what came is delivered, then the read times out.
  auto task = [&]() -> asio::awaitable<std::string> {
    Request req{.url = server.url("/sse"), .timeout = 300ms};
    ResponseStream s = co_await client->stream(std::move(req));
    std::string got;
    try {
      while (auto p = co_await s.next()) got += *p;
    } catch (const Error& err) {
      EXPECT_EQ(err.kind(), ErrorKind::READ_TIMEOUT);
      got += "|timeout";
    }
    co_return got;
  };
  EXPECT_EQ(run(task()), "data: 1\n|timeout");
  EXPECT_TRUE(server.wait_for_peer_closes(2, 20s));
  server.verify();
}

TEST_F(HttpClientTest, TimeOutBoundsEachWaitNotTheWholeExchange) {
  ScriptedHttpServer server(
      {{.response = ScriptedResponse::streamed(200, {}, {"a", "b", "c", "d", "e"}, 120ms)}});
  // Five pieces 120 ms apart: 600 ms in all, but no single wait reaches 300 ms.
  EXPECT_EQ(send({.url = server.url("/"), .timeout = 300ms}).body, "abcde");

  // Concurrent requests with different bounds: only the one that waits too long fails.
  // They reach the server in either order: answer by target.
  auto by_target = [](const ReceivedRequest& r) {
    return r.target == "/stall" ? ScriptedResponse::stall()
                                : ScriptedResponse::streamed(200, {}, {"x", "y", "z"}, 250ms);
  };
  // Two exchanges are added, one for each of the concurrent requests, and both use the same
  // function because the order of arrival isn't fixed.
  server.add({.respond = by_target});
  server.add({.respond = by_target});
  auto both = [&]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    auto stalled = [&]() -> asio::awaitable<std::string> {
      Request req{.url = server.url("/stall"), .timeout = 150ms};
      // The error has to be caught in here: if it left this coroutine, the && below would cancel
      // slow() and the test couldn't show that the other request is untouched.
      try {
        co_await client->send(std::move(req));
      } catch (const Error& e) {
        co_return std::string(kind_name(e.kind()));
      }
      co_return "answered";
    };
    auto slow = [&]() -> asio::awaitable<std::string> {
      // The pieces come 250 ms apart, so the 150 ms bound of the other request expires while this
      // one is still under way, and its own 1 s bound is never reached.
      Request req{.url = server.url("/slow"), .timeout = 1s};
      co_return (co_await client->send(std::move(req))).body;
    };
    auto [a, b] = co_await (stalled() && slow());
    co_return a + "," + b;
  };
  EXPECT_EQ(run(both()), "ReadTimeout,xyz");
}

TEST_F(HttpClientTest, LeavesNoWorkOnTheCallersEventLoop) {
  ScriptedHttpServer server({{.response = ScriptedResponse::json(200, "{}")}});
  bool done = false;
  // The request's time-out lies past the run's limit, so a timer of ours that outlived the
  // request would keep the loop busy until the limit.
  Request req{.url = server.url("/"), .timeout = 120s};
  // Spawned directly on the loop instead of through run(), since what counts here is how the loop
  // itself ends.
  asio::co_spawn(io, client->send(std::move(req)),
                 [&](std::exception_ptr e, Response) { done = !e; });
  io.run_for(60s);
  EXPECT_TRUE(done);
  // run_for() leaves the loop stopped only if the work ran out before its limit. The pooled
  // connection checked next must therefore have no operation pending on this loop.
  EXPECT_TRUE(io.stopped()) << "run() returned for want of work, not at its limit";
  EXPECT_EQ(client->idle_connections(), 1u);
}

TEST_F(HttpClientTest, TlsHandshakeThatNeverCompletesIsAConnectTimeout) {
  // A TCP listener that accepts and says nothing.
  asio::io_context peer_io;
  // Port 0 lets the system pick a free port, which is read back below to build the URL.
  asio::ip::tcp::acceptor acceptor(peer_io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket peer(peer_io);
  acceptor.async_accept(peer, [](boost::system::error_code) {});
  // The peer needs a loop and thread of its own because the client's run blocks this one. The 5 s
  // limit bounds the thread's life.
  std::thread t([&] { peer_io.run_for(5s); });
  Error e = send_error(
      {.url = "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/",
       .timeout = 200ms});
  EXPECT_EQ(e.kind(), ErrorKind::CONNECT_TIMEOUT);
  // Stopping first means join() doesn't have to wait out the 5 s if the accept is still pending.
  peer_io.stop();
  t.join();
}

TEST_F(HttpClientTest, PeerThatStopsReadingIsAWriteTimeout) {
  asio::io_context peer_io;
  asio::ip::tcp::acceptor acceptor(peer_io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket peer(peer_io);
  acceptor.async_accept(peer, [](boost::system::error_code) {});
  std::thread t([&] { peer_io.run_for(5s); });
  // The peer accepts but never reads, so the data piles up in the socket buffers. 32 MiB is meant
  // to be far more than they hold; with a small body the write would complete and the wait would
  // become one for the answer.
  Error e = send_error(
      {.method = "POST",
       .url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/",
       .body = std::string(32 * 1024 * 1024, 'x'),
       .timeout = 300ms});
  EXPECT_EQ(e.kind(), ErrorKind::WRITE_TIMEOUT);
  peer_io.stop();
  t.join();
}

TEST_F(HttpClientTest, RefusedConnectionIsAConnectError) {
  std::uint16_t port;
  {
    // Binding finds a free port, and leaving the scope closes the acceptor again, so nothing
    // listens there when the request is made.
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  Error e = send_error({.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_EQ(e.kind(), ErrorKind::CONNECT_ERROR);
  EXPECT_THAT(e.what(), HasSubstr("Cannot connect to 127.0.0.1:" + std::to_string(port)));
}

TEST_F(HttpClientTest, FollowsRedirectsOnlyWhenAskedAndChecksEveryHop) {
  // Reached through a 303, so the POST has to arrive as a GET without its body. Another port makes
  // this another origin, and the Authorization header must not follow.
  ScriptedHttpServer other({{.method = "GET",
                             .target = "/final",
                             .check =
                                 [](const ReceivedRequest& r) {
                                   EXPECT_FALSE(r.headers.contains("Authorization"));
                                   EXPECT_EQ(r.body, "");
                                 },
                             .response = ScriptedResponse::json(200, "done")}});
  ScriptedHttpServer server({
      {.response = ScriptedResponse::json(302, "", {{"Location", "/next"}})},
      {.method = "POST",
       .target = "/a",
       .response = ScriptedResponse::json(307, "", {{"Location", "/b"}})},
      {.method = "POST",
       .target = "/b",
       .check =
           [](const ReceivedRequest& r) {
             // After a 307 within the same origin, method, body and credentials are all sent again
             // unchanged.
             EXPECT_EQ(r.body, "payload");
             EXPECT_EQ(r.headers.get("Authorization"), "Bearer t");
           },
       .response = ScriptedResponse::json(303, "see", {{"Location", other.url("/final")}})},
  });
  // Not asked: the redirect itself is the answer.
  Response r = send({.url = server.url("/start")});
  EXPECT_EQ(r.status, 302);

  std::vector<std::string> hops;
  r = send({.method = "POST",
            .url = server.url("/a"),
            .headers = {{"Authorization", "Bearer t"}, {"Content-Type", "text/plain"}},
            .body = "payload",
            .follow_redirects = true,
            .check_redirect = [&](const std::string& url) { hops.push_back(url); }});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.url, other.url("/final"));
  // The hook sees each redirect target but not the starting URL, and it sees absolute URLs: the
  // Location "/b" has already been resolved against the server.
  EXPECT_THAT(hops, ElementsAre(server.url("/b"), other.url("/final")));
  server.verify();
  other.verify();
}

TEST_F(HttpClientTest, RedirectHookAndLimitStopTheChain) {
  ScriptedHttpServer server({
      {.response = ScriptedResponse::json(302, "", {{"Location", "/1"}})},
      {.response = ScriptedResponse::json(302, "", {{"Location", "/2"}})},
      {.response = ScriptedResponse::json(302, "", {{"Location", "/3"}})},
      {.response = ScriptedResponse::json(302, "", {{"Location", "http://169.254.169.254/"}})},
  });
  // One redirect is allowed: /0 leads to /1, and the redirect that /1 answers with is one too
  // many. This uses up the first two exchanges.
  Error e = send_error({.url = server.url("/0"), .follow_redirects = true, .max_redirects = 1});
  EXPECT_EQ(e.kind(), ErrorKind::TOO_MANY_REDIRECTS);

  // Throws a type that isn't the client's own, to show that the hook's exception reaches the
  // caller as it is and not wrapped in an Error.
  auto refuse = [](const std::string& url) {
    if (url.find("169.254") != std::string::npos) throw std::invalid_argument("unsafe hop");
  };
  EXPECT_THROW(send({.url = server.url("/2"), .follow_redirects = true, .check_redirect = refuse}),
               std::invalid_argument);
  // Two requests for the limit and two for the hook, /2 and /3. The address the hook refused must
  // never be contacted.
  EXPECT_EQ(server.received().size(), 4u);

  // A streamed body cannot be sent again to where a 307 points.
  server.add({.response = ScriptedResponse::json(307, "", {{"Location", "/again"}})});
  Error consumed = send_error({.method = "POST",
                               .url = server.url("/upload"),
                               .body_reader = []() -> asio::awaitable<std::optional<std::string>> {
                                 // Ends at once, so the body is empty, yet it still counts as
                                 // consumed: the client can't ask a reader to start over.
                                 co_return std::nullopt;
                               },
                               .follow_redirects = true});
  EXPECT_EQ(consumed.kind(), ErrorKind::STREAM_CONSUMED);
  server.verify();
}

TEST_F(HttpClientTest, ClosingTheClientCancelsRequestsInFlight) {
  enum Way { CLOSE, DESTROY, CANCEL };
  for (Way way : {CLOSE, DESTROY, CANCEL}) {
    SCOPED_TRACE(way);
    client = std::make_shared<Client>(trusting());
    ScriptedHttpServer server({{.response = ScriptedResponse::stall()}});
    auto task = [&]() -> asio::awaitable<std::string> {
      using namespace asio::experimental::awaitable_operators;
      // The 100 ms let the request reach the stalled server first, so that each way interrupts a
      // call that is really in flight.
      asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
      if (way == CANCEL) {
        Request req{.url = server.url("/"), .timeout = 10s};
        auto result =
            co_await (client->send(std::move(req)) || timer.async_wait(asio::use_awaitable));
        co_return result.index() == 1 ? "cancelled" : "answered";
      }
      // The handler holds only a weak reference. A shared one would keep the client alive and the
      // DESTROY case would destroy nothing.
      std::weak_ptr<Client> weak = client;
      timer.async_wait([&, weak](boost::system::error_code) {
        if (way == CLOSE) {
          if (auto c = weak.lock()) c->close_now();
        } else {
          // Drops the last reference while the send is still suspended, so the operation has to
          // keep alive whatever it goes on using.
          client.reset();
        }
      });
      try {
        Request req{.url = server.url("/"), .timeout = 10s};
        // Only the operation holds on: the timer may destroy the client meanwhile.
        auto op = client->send(std::move(req));
        co_await std::move(op);
      } catch (const Error& e) {
        ADD_FAILURE() << "a cancelled request raised the layer's own error: " << e.what();
        co_return std::string(e.what());
      } catch (const std::exception& e) {
        // Closing or destroying the client has to look like a cancellation to the caller, not like
        // a network fault, which the handler above would have reported as a failure.
        EXPECT_TRUE(qorv_core::is_cancellation(std::current_exception())) << e.what();
        co_return std::string(e.what());
      }
      co_return "answered";
    };
    std::string outcome = run(task());
    EXPECT_NE(outcome, "answered");
    // All three ways must really close the socket; the server has to see it well before the
    // request's peer would give up.
    EXPECT_TRUE(server.wait_for_peer_closes(1, 20s));
  }
  client = std::make_shared<Client>();
  run(client->close());
  EXPECT_TRUE(client->is_closed());
  // The closed state must be noticed before any attempt to connect; otherwise the result would be
  // a connection error and not CLIENT_CLOSED.
  Error e = send_error({.url = "http://127.0.0.1:1/"});
  EXPECT_EQ(e.kind(), ErrorKind::CLIENT_CLOSED);
}

TEST_F(HttpClientTest, RefusesRequestsThatCannotBeSentSafely) {
  struct Case {
    Request request;
    ErrorKind kind;
  };
  // No server runs here: these requests have to be refused from the URL alone. Text that can't be
  // parsed is told apart from a well-formed URL whose scheme the client doesn't speak, and wss
  // belongs to the latter.
  std::vector<Case> cases;
  cases.push_back({{.url = "ftp://127.0.0.1/x"}, ErrorKind::UNSUPPORTED_PROTOCOL});
  cases.push_back({{.url = "wss://127.0.0.1/x"}, ErrorKind::UNSUPPORTED_PROTOCOL});
  cases.push_back({{.url = "not a url"}, ErrorKind::INVALID_URL});
  // Caller values that would split the request are InvalidRequestValue (fault_test.cpp).
  for (auto& c : cases) {
    SCOPED_TRACE(c.request.url + " " + c.request.method);
    EXPECT_EQ(send_error(c.request).kind(), c.kind);
  }
}

}  // namespace
}  // namespace qorv_support::http
