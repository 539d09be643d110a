/*
 * Tests the WebSocket client against a scripted server, over plain TCP and TLS. A test gives the
 * server one script per expected connection, runs the client side as a coroutine on its own
 * io_context, then waits for the server and reads what it recorded. Where timing matters, a gate
 * holds the server back so that writes stall for as long as the test needs. Several tests start
 * further coroutines on the same executor and poll a flag until they finish, because those
 * coroutines use the test's local variables by reference.
 */
#include "qorv_support/websocket/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qorv_core/async_sync.hpp"
#include "tests/testing/scripted_run.hpp"
#include "tests/testing/tls_certificate.hpp"
#include "tests/testing/websocket_server.hpp"

namespace qorv_support::websocket {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals;
using qorv_testing::websocket_frame;
using qorv_testing::WebSocketScript;
using qorv_testing::WebSocketServer;
using ::testing::IsEmpty;

// Runs one test coroutine on a fresh io_context, bounded in time.
template <typename F>
void run_async(F make) {
  asio::io_context io;
  // make must live as long as the coroutine it creates, because a lambda's captures stay in the
  // lambda object and are not copied into the coroutine frame.
  qorv_testing::run_on(io, make());
}

// Suspends the calling coroutine and not the thread, so other coroutines on the same io_context go
// on running meanwhile.
Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// With TLS, the self-signed test certificate is added as an authority, as the client would
// otherwise refuse the server.
ConnectOptions options_for(bool tls) {
  ConnectOptions o;
  if (tls) o.tls.ca_pem = qorv_testing::TlsCertificate::self_signed().cert_pem;
  return o;
}

// Runs `body` and returns the Error it throws, failing the test when it throws nothing else.
template <typename F>
Task<Error> expect_error(F body) {
  try {
    // An exception of another type is not caught here and ends the calling coroutine.
    co_await body();
  } catch (const Error& e) {
    co_return e;
  }
  ADD_FAILURE() << "no qorv_support::websocket::Error was thrown";
  // The failure is already recorded, but Task<Error> still needs a value, so the caller's checks
  // run on this one. Its kind is IO, which makes a check for another kind fail as well.
  co_return Error(ErrorKind::IO, "none");
}

// The parameter chooses the transport: true is TLS. Each TEST_P therefore runs twice, and the
// suffix ws or wss in the test name tells which run failed.
class WebSocketClient : public ::testing::TestWithParam<bool> {};

TEST_P(WebSocketClient, HeadersSubprotocolTextBinaryAndCloseHandshake) {
  const bool tls = GetParam();
  // The script mirrors the client's steps below in the same order. A step added on one side needs
  // its partner on the other, or one of them waits for data that does not come.
  WebSocketServer server({WebSocketScript()
                              .accept_subprotocol("realtime")
                              .expect_text("hello \xE2\x82\xAC")
                              .send_text("world")
                              .expect_binary("\x00\x01\xFF"s)
                              .send_binary("\xFE\x00"s)
                              .expect_close(4000)},
                         {.tls = tls});
  run_async([&]() -> Task<void> {
    ConnectOptions o = options_for(tls);
    // X-Trace is given twice on purpose: repeated headers must both reach the server, in this
    // order, and not be merged or overwritten.
    o.headers = {{"Authorization", "Bearer sk-test"}, {"X-Trace", "a"}, {"X-Trace", "b"}};
    o.subprotocols = {"realtime", "backup"};
    auto ws = co_await Connection::connect(server.url("/v1/realtime?model=m%20x"), o);
    EXPECT_TRUE(ws->is_open());
    EXPECT_EQ(ws->subprotocol(), "realtime");
    co_await ws->send_text("hello \xE2\x82\xAC");
    Message m = co_await ws->receive();
    EXPECT_EQ(m, (Message{MessageKind::TEXT, "world"}));
    // The s suffix keeps the leading zero byte. As a plain C string this payload would end before
    // its first character.
    co_await ws->send_binary("\x00\x01\xFF"s);
    m = co_await ws->receive();
    EXPECT_EQ(m, (Message{MessageKind::BINARY, "\xFE\x00"s}));
    co_await ws->close(4000, "done");
    EXPECT_FALSE(ws->is_open());
    co_await ws->close();  // a second close is harmless
    auto e = co_await expect_error([&] { return ws->send_text("late"); });
    EXPECT_EQ(e.kind(), ErrorKind::CLOSED);
  });
  // Waiting first lets the script finish before its failures and recorded connection are read.
  ASSERT_TRUE(server.wait());
  EXPECT_THAT(server.failures(), IsEmpty());
  auto c = server.connection(0);
  EXPECT_EQ(c.target, "/v1/realtime?model=m%20x");
  EXPECT_EQ(c.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(c.header("Sec-WebSocket-Protocol"), "realtime, backup");
  std::vector<std::string> traces;
  // Walks through the raw header list because a lookup by name gives one value, while two are
  // expected.
  for (const auto& [k, v] : c.request_headers)
    if (k == "X-Trace") traces.push_back(v);
  EXPECT_EQ(traces, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.close_reason, "done");
}

TEST_P(WebSocketClient, PeerCloseCodeAndReasonReachTheReader) {
  const bool tls = GetParam();
  WebSocketServer server({WebSocketScript().send_text("a").close(4001, "policy violated")},
                         {.tls = tls});
  run_async([&]() -> Task<void> {
    auto ws = co_await Connection::connect(server.url(), options_for(tls));
    // The server sends its close right after this message, so the message must be delivered before
    // the close is reported.
    EXPECT_EQ((co_await ws->receive()).data, "a");
    auto e = co_await expect_error([&] { return ws->receive(); });
    EXPECT_EQ(e.kind(), ErrorKind::CLOSED);
    EXPECT_EQ(e.close_code, 4001);
    EXPECT_EQ(e.close_reason, "policy violated");
    EXPECT_FALSE(ws->is_open());
    EXPECT_EQ(ws->peer_close(), (std::pair<std::uint16_t, std::string>{4001, "policy violated"}));
    // The peer's code stays with the connection: a send tried later fails with the same 4001 that
    // the reader saw.
    e = co_await expect_error([&] { return ws->send_text("x"); });
    EXPECT_EQ(e.kind(), ErrorKind::CLOSED);
    EXPECT_EQ(e.close_code, 4001);
  });
  ASSERT_TRUE(server.wait());
  EXPECT_THAT(server.failures(), IsEmpty());
  EXPECT_EQ(server.connection(0).close_code, 4001) << "our reply echoes the code";
}

INSTANTIATE_TEST_SUITE_P(Transport, WebSocketClient, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

// One way for a connection to go wrong and how both sides should see it. The last two members have
// defaults, so a case names them only when it needs a smaller size limit or a receive time-out.
struct FaultCase {
  const char* name;
  WebSocketScript script;
  ErrorKind kind;
  // Empty when the client is expected to send no close frame, as after a drop or a time-out.
  std::optional<std::uint16_t> close_seen_by_server;  // what our client told the peer
  std::size_t max_message_bytes = 1 << 20;
  std::optional<std::chrono::milliseconds> receive_timeout{};
};

TEST(WebSocketClientFaults, MalformedFramesDropsAndLimitsEndTheReceive) {
  // Most cases send one bad frame and expect the matching close code. The frame for "hello" is 2
  // header bytes and 5 payload bytes, so cutting it at 4 leaves the header and "he". In the UTF-8
  // case, C3 announces a second byte that 28 cannot be. The size case sends 5000 bytes against a
  // limit of 4096.
  const std::vector<FaultCase> cases = {
      {"abrupt_drop", WebSocketScript().drop(), ErrorKind::IO, std::nullopt},
      {"drop_mid_frame",
       WebSocketScript().send_raw(websocket_frame(0x1, "hello").substr(0, 4)).drop(), ErrorKind::IO,
       std::nullopt},
      {"reserved_bits",
       WebSocketScript().send_raw(websocket_frame(0x1, "x", true, 4)).expect_disconnect(),
       ErrorKind::PROTOCOL, 1002},
      {"masked_server_frame",
       WebSocketScript().send_raw(websocket_frame(0x1, "x", true, 0, true)).expect_disconnect(),
       ErrorKind::PROTOCOL, 1002},
      {"reserved_opcode", WebSocketScript().send_raw(websocket_frame(0x3, "x")).expect_disconnect(),
       ErrorKind::PROTOCOL, 1002},
      {"fragmented_control_frame",
       WebSocketScript().send_raw(websocket_frame(0x9, "p", false)).expect_disconnect(),
       ErrorKind::PROTOCOL, 1002},
      {"invalid_utf8_text",
       WebSocketScript().send_raw(websocket_frame(0x1, "\xC3\x28")).expect_disconnect(),
       ErrorKind::PROTOCOL, 1007},
      {"continuation_without_start",
       WebSocketScript().send_raw(websocket_frame(0x0, "x")).expect_disconnect(),
       ErrorKind::PROTOCOL, 1002},
      {"message_too_large", WebSocketScript().send_text(std::string(5000, 'x')).expect_disconnect(),
       ErrorKind::MESSAGE_TOO_LARGE, 1009, 4096},
      // The server sends nothing until the client has gone: only the time-out can end it.
      {"receive_timeout", WebSocketScript().expect_disconnect(), ErrorKind::TIMEOUT, std::nullopt,
       1 << 20, 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server per case keeps connection 0 the one under test.
    WebSocketServer server({c.script});
    run_async([&]() -> Task<void> {
      ConnectOptions o;
      o.max_message_bytes = c.max_message_bytes;
      auto ws = co_await Connection::connect(server.url(), o);
      auto e = co_await expect_error([&] { return ws->receive(c.receive_timeout); });
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_FALSE(ws->is_open());
      // The specific kind is reported once, to the receive that met the fault. A send after that
      // sees a closed connection.
      e = co_await expect_error([&] { return ws->send_text("after"); });
      EXPECT_EQ(e.kind(), ErrorKind::CLOSED);
    });
    ASSERT_TRUE(server.wait()) << "the server saw the connection end";
    EXPECT_THAT(server.failures(), IsEmpty());
    EXPECT_EQ(server.connection(0).close_code, c.close_seen_by_server);
  }
}

// A loop over the stream ends normally only at a close handshake; every other end is an error
// of its kind, so a caller can tell the end of a conversation from a failed connection.
TEST(WebSocketClientFaults, NextEndsNormallyOnlyAtACloseFrame) {
  struct Case {
    const char* name;
    WebSocketScript script;
    std::optional<ErrorKind> error;  // none: next() gives none after the message
    std::optional<std::chrono::milliseconds> timeout{};
  };
  // A close frame counts as a normal end whatever it carries: 1000, the application's own 4001 or
  // no code at all. The time-out applies to both reads in that case, but the first finds its
  // message waiting.
  const std::vector<Case> cases = {
      {"close_frame", WebSocketScript().send_text("a").close(1000), std::nullopt},
      {"close_frame_with_error_code", WebSocketScript().send_text("a").close(4001, "policy"),
       std::nullopt},
      {"close_frame_without_code",
       WebSocketScript().send_text("a").send_raw(websocket_frame(0x8, "")).expect_disconnect(),
       std::nullopt},
      {"drop_without_close_frame", WebSocketScript().send_text("a").drop(), ErrorKind::IO},
      {"protocol_violation",
       WebSocketScript().send_text("a").send_raw(websocket_frame(0x3, "x")).expect_disconnect(),
       ErrorKind::PROTOCOL},
      {"timeout", WebSocketScript().send_text("a").expect_disconnect(), ErrorKind::TIMEOUT, 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebSocketServer server({c.script});
    run_async([&]() -> Task<void> {
      auto ws = co_await Connection::connect(server.url());
      auto first = co_await ws->next(c.timeout);
      EXPECT_EQ(first, (Message{MessageKind::TEXT, "a"}));
      if (!c.error) {
        auto end = co_await ws->next();
        EXPECT_EQ(end, std::nullopt);
        EXPECT_EQ(co_await ws->next(), std::nullopt) << "the end stays the end";
        // The same end looks different through the two calls: next() gives an empty result, while
        // receive() throws an error marked as a normal close.
        auto e = co_await expect_error([&] { return ws->receive(); });
        EXPECT_TRUE(e.is_normal_close()) << e.what();
        co_return;
      }
      auto e = co_await expect_error([&]() -> Task<void> { (void)co_await ws->next(c.timeout); });
      EXPECT_EQ(e.kind(), *c.error) << e.what();
      EXPECT_FALSE(e.is_normal_close());
    });
    ASSERT_TRUE(server.wait());
    EXPECT_THAT(server.failures(), IsEmpty());
  }
}

TEST(WebSocketClientFaults, IdleConnectionWithoutPongTimesOut) {
  // The server neither reads nor answers pings until the client has given up.
  auto gate = std::make_shared<qorv_testing::Gate>();
  WebSocketServer server({WebSocketScript().wait_for(gate).expect_disconnect()});
  run_async([&]() -> Task<void> {
    // receive() is called without a time-out of its own, so the TIMEOUT below has to come from
    // this idle limit.
    ConnectOptions o{.idle_timeout = 300ms};
    auto ws = co_await Connection::connect(server.url(), std::move(o));
    auto e = co_await expect_error([&] { return ws->receive(); });
    EXPECT_EQ(e.kind(), ErrorKind::TIMEOUT) << e.what();
    // Opened after the client has given up. Until then the server is held at the gate, and without
    // this step its script could not reach the disconnect.
    gate->open();
  });
  ASSERT_TRUE(server.wait());
}

TEST(WebSocketClientFaults, StalledPeerBoundsWritesAndCloses) {
  // The server stops reading until the test has seen every wait end: a large write stalls
  // once the socket buffers are full, and a close frame is never answered. Only the client's
  // own bounds can end these waits, so ending at all is the proof.
  auto gate = std::make_shared<qorv_testing::Gate>();
  WebSocketServer server({WebSocketScript().wait_for(gate).expect_disconnect(),
                          WebSocketScript().wait_for(gate).expect_disconnect(),
                          WebSocketScript().wait_for(gate).expect_disconnect()});
  run_async([&]() -> Task<void> {
    ConnectOptions o{.write_timeout = 300ms, .close_timeout = 300ms};
    auto ws = co_await Connection::connect(server.url(), o);
    // 64 MiB is meant to be far more than the socket buffers take, so the write cannot complete
    // while the server is not reading.
    auto e = co_await expect_error([&] { return ws->send_binary(std::string(64 << 20, 'w')); });
    EXPECT_EQ(e.kind(), ErrorKind::TIMEOUT) << e.what();
    EXPECT_FALSE(ws->is_open());

    ws = co_await Connection::connect(server.url(), o);
    co_await ws->close(1000, "bye");  // ends without an answer, without throwing
    EXPECT_FALSE(ws->is_open());

    // close() waiting behind a stalled writer is bounded too; the writer learns of the close.
    ConnectOptions unbounded_writes{.close_timeout = 300ms};
    ws = co_await Connection::connect(server.url(), unbounded_writes);
    std::optional<Error> writer_end;
    // Set by the completion handler however the writer ends. The loop below waits for it, since
    // the writer uses these locals by reference.
    bool done = false;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> Task<void> {
          try {
            co_await ws->send_binary(std::string(64 << 20, 'w'));
          } catch (const Error& e) {
            writer_end = e;
          }
        },
        [&](std::exception_ptr) { done = true; });
    // Gives the writer time to start and stall, so that close() really has to wait behind it.
    co_await sleep_for(50ms);
    co_await ws->close();
    while (!done) co_await sleep_for(5ms);
    EXPECT_TRUE(writer_end);
    if (writer_end) {
      EXPECT_EQ(writer_end->kind(), ErrorKind::CLOSED) << writer_end->what();
    }
    e = co_await expect_error([&] { return ws->send_text("after close"); });
    EXPECT_EQ(e.kind(), ErrorKind::CLOSED);
    gate->open();
  });
  gate->open();  // also when the body failed early, so the server can end
  ASSERT_TRUE(server.wait());
}

TEST(WebSocketClientHandshake, RefusedUpgradeAndUnofferedSubprotocol) {
  // The scripts serve the two connects in turn: the first upgrade is refused with 401, the second
  // is accepted with a subprotocol the client did not offer.
  WebSocketServer server({WebSocketScript().reject(401, R"({"error":"invalid key"})"),
                          WebSocketScript().accept_subprotocol("evil").expect_disconnect()});
  run_async([&]() -> Task<void> {
    auto e = co_await expect_error([&] { return Connection::connect(server.url("/?key=s3cret")); });
    EXPECT_EQ(e.kind(), ErrorKind::HANDSHAKE);
    EXPECT_EQ(e.http_status, 401);
    EXPECT_THAT(e.what(), ::testing::HasSubstr("401"));
    // The query string can hold a key, and error texts tend to end up in logs, so the message must
    // not repeat it.
    EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("s3cret")));
    ConnectOptions o{.subprotocols = {"realtime"}};
    // The client offered just "realtime", so the server's answer "evil" must fail the handshake
    // even though the upgrade itself was accepted.
    e = co_await expect_error([&] { return Connection::connect(server.url(), o); });
    EXPECT_EQ(e.kind(), ErrorKind::HANDSHAKE);
    EXPECT_THAT(e.what(), ::testing::HasSubstr("evil"));
  });
  ASSERT_TRUE(server.wait());
  EXPECT_THAT(server.failures(), IsEmpty());
}

TEST(WebSocketClientHandshake, ConnectFailuresAndBadUrls) {
  run_async([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // A port nobody listens on.
    asio::ip::tcp::acceptor probe(ex, {asio::ip::make_address("127.0.0.1"), 0});
    // Port 0 asks the system for a free port. The number has to be read before the acceptor is
    // closed, as the closed one has no endpoint to ask.
    const auto closed_port = probe.local_endpoint().port();
    probe.close();
    auto e = co_await expect_error([&] {
      return Connection::connect("ws://127.0.0.1:" + std::to_string(closed_port) + "/p?key=s3cret");
    });
    EXPECT_EQ(e.kind(), ErrorKind::CONNECT);
    EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("s3cret")));

    // A listener that never answers the upgrade: the connect time-out ends it.
    asio::ip::tcp::acceptor silent(ex, {asio::ip::make_address("127.0.0.1"), 0});
    // The system completes the TCP connection although accept() is not called here, so the wait
    // that runs out is the one for the upgrade reply.
    ConnectOptions quick{.connect_timeout = 300ms};
    e = co_await expect_error([&] {
      return Connection::connect(
          "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/", quick);
    });
    EXPECT_EQ(e.kind(), ErrorKind::TIMEOUT);

    // Header and subprotocol text that would break the request framing is refused up front.
    const std::vector<ConnectOptions> bad_requests = {
        {.headers = {{"Authorization", "Bearer x\r\nX-Injected: 1"}}},
        {.headers = {{"Bad Name", "v"}}},
        {.subprotocols = {"a, b"}},
    };
    // The three cases are a line break that would start a second header, a space inside a header
    // name, and a comma that would turn one subprotocol into two.
    for (const auto& o : bad_requests) {
      bool refused = false;
      try {
        // The port is closed, so a request that got as far as connecting would fail with a CONNECT
        // error. Seeing std::invalid_argument shows that the check comes first.
        co_await Connection::connect("ws://127.0.0.1:" + std::to_string(closed_port) + "/", o);
      } catch (const std::invalid_argument& e) {
        refused = true;
        EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("Bearer")));
      }
      EXPECT_TRUE(refused);
    }

    // In turn: a scheme that is not WebSocket, no host, no scheme at all, and a path without a
    // host.
    for (const char* url : {"http://127.0.0.1/", "ws://", "no scheme", "wss:///path"}) {
      e = co_await expect_error([&] { return Connection::connect(url); });
      EXPECT_EQ(e.kind(), ErrorKind::INVALID_URL) << url;
    }
  });
}

TEST(WebSocketClientHandshake, TlsRejectsUntrustedCertificate) {
  WebSocketServer server({WebSocketScript().expect_disconnect()}, {.tls = true});
  run_async([&]() -> Task<void> {
    // No extra CA: the self-signed test certificate is not trusted.
    auto e = co_await expect_error([&] { return Connection::connect(server.url()); });
    EXPECT_EQ(e.kind(), ErrorKind::CONNECT);
    EXPECT_THAT(e.what(), ::testing::HasSubstr("TLS"));
  });
  // Waits for at most 5 s and leaves the result unchecked, so the test does not depend on how the
  // server side reports the failed TLS handshake.
  server.wait(5s);
}

TEST(WebSocketClientConcurrency, ConcurrentSendersNeverInterleaveFrames) {
  constexpr int SENDERS = 6, PER_SENDER = 8;
  // Builds a payload that can be recomputed from sender and sequence number, so the check below
  // needs no stored copies. Sender 2 with sequence 3 gives "2:3:" and then 150000 + 3 x 977 =
  // 152931 letters "c". Pieces of two messages mixed together would change the text or the length.
  auto payload = [](int sender, int seq) {
    // Large enough that one write suspends several times.
    return std::to_string(sender) + ":" + std::to_string(seq) + ":" +
           std::string(std::size_t{150000} + static_cast<std::size_t>(seq) * 977,
                       static_cast<char>('a' + sender));
  };
  WebSocketServer server({WebSocketScript().receive(SENDERS * PER_SENDER).expect_close(1000)});
  run_async([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ws = co_await Connection::connect(server.url());
    int finished = 0;
    std::exception_ptr failure;
    for (int s = 0; s < SENDERS; ++s) {
      // s is copied, as the loop moves on before the coroutine runs. The rest is shared by
      // reference, which holds because the loop below waits for all six senders.
      asio::co_spawn(
          ex,
          [&, s]() -> Task<void> {
            for (int q = 0; q < PER_SENDER; ++q) {
              // Odd senders use binary messages and even ones text, so the kind of a message can
              // be checked against its sender.
              if (s % 2)
                co_await ws->send_binary(payload(s, q));
              else
                co_await ws->send_text(payload(s, q));
              // Sequence numbers 0, 3 and 6 add a ping, which puts control frames in competition
              // with the large messages.
              if (q % 3 == 0) co_await ws->ping(std::to_string(s));
            }
          },
          [&](std::exception_ptr e) {
            ++finished;
            if (e) failure = e;
          });
    }
    while (finished < SENDERS) co_await sleep_for(5ms);
    // Rethrown after the wait, so that a failing sender cannot end this coroutine while others
    // still use its variables.
    if (failure) std::rethrow_exception(failure);
    co_await ws->close();
  });
  ASSERT_TRUE(server.wait());
  EXPECT_THAT(server.failures(), IsEmpty());
  auto received = server.connection(0).received;
  ASSERT_EQ(received.size(), static_cast<std::size_t>(SENDERS * PER_SENDER));
  // Holds the next sequence number expected from each sender. Messages of different senders may
  // arrive in any mix, but those of one sender must count up from 0.
  std::vector<int> next(SENDERS, 0);
  for (const auto& m : received) {
    // Reads the sender from the first character, which works while SENDERS is at most 10. The
    // range check on the next line guards the index into next.
    int s = m.data[0] - '0';
    ASSERT_TRUE(s >= 0 && s < SENDERS);
    ASSERT_EQ(m.data, payload(s, next[s])) << "message intact and in its sender's order";
    EXPECT_EQ(m.text, s % 2 == 0);
    ++next[s];
  }
}

TEST(WebSocketClientConcurrency, CancelledQueuedSenderLeavesConnectionUsable) {
  const std::string big(16 << 20, 'B');
  // The server reads only once the queued sender's cancellation is over, so the big write
  // stays in flight until then however the loop is scheduled.
  auto gate = std::make_shared<qorv_testing::Gate>();
  // Expects two messages, the big one and "after". The cancelled "queued" must not arrive.
  WebSocketServer server({WebSocketScript().wait_for(gate).receive(2).expect_close()});
  run_async([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // The close frame queues behind 16 MiB that a loaded peer may take long to read: this test
    // is not about the close's bound.
    ConnectOptions patient{.close_timeout = std::chrono::seconds(120)};
    auto ws = co_await Connection::connect(server.url(), patient);
    int done = 0;
    std::exception_ptr big_error, queued_error;
    asio::co_spawn(ex, ws->send_text(big), [&](std::exception_ptr e) {
      big_error = e;
      ++done;
    });
    asio::cancellation_signal cancel;
    // The cancellation slot is bound to this sender alone, so the signal leaves the big write
    // untouched.
    asio::co_spawn(ex, ws->send_text("queued"),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                     queued_error = e;
                     ++done;
                   }));
    co_await sleep_for(50ms);  // lets both senders start: the big one writes, "queued" waits
    // The first completion has to be that of the queued sender, as the big write cannot finish
    // before the gate opens. That is why the loop below waits for one and the next loop for two.
    cancel.emit(asio::cancellation_type::terminal);
    while (done < 1) co_await sleep_for(5ms);
    gate->open();
    while (done < 2) co_await sleep_for(5ms);
    EXPECT_FALSE(big_error);
    EXPECT_TRUE(queued_error);
    // Rethrows to sort by type. The layer's own Error would hide from the caller that the
    // operation was cancelled, so it counts as a failure here.
    if (queued_error) try {
        std::rethrow_exception(queued_error);
      } catch (const Error& e) {
        ADD_FAILURE() << "a cancellation raised the layer's own error: " << e.what();
      } catch (...) {
        EXPECT_TRUE(qorv_core::is_cancellation(std::current_exception()));
      }
    // A sender cancelled while waiting for its turn has put nothing on the wire, so the stream is
    // intact and the connection can go on.
    EXPECT_TRUE(ws->is_open());
    co_await ws->send_text("after");
    co_await ws->close();
  });
  ASSERT_TRUE(server.wait());
  EXPECT_THAT(server.failures(), IsEmpty());
  auto received = server.connection(0).received;
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].data.size(), big.size());
  EXPECT_EQ(received[1].data, "after");
}

TEST(WebSocketClientConcurrency, CancelledOrOrphanedReceiveClosesCleanly) {
  WebSocketServer server(
      {WebSocketScript().expect_disconnect(), WebSocketScript().expect_disconnect()});
  run_async([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // The caller cancels a pending receive.
    {
      auto ws = co_await Connection::connect(server.url());
      asio::cancellation_signal cancel;
      std::exception_ptr error;
      bool done = false;
      asio::co_spawn(
          ex, ws->receive(),
          asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Message) {
            error = e;
            done = true;
          }));
      co_await sleep_for(50ms);
      cancel.emit(asio::cancellation_type::terminal);
      while (!done) co_await sleep_for(5ms);
      try {
        std::rethrow_exception(error);
      } catch (const Error& e) {
        ADD_FAILURE() << "a cancellation raised the layer's own error: " << e.what();
      } catch (...) {
        EXPECT_TRUE(qorv_core::is_cancellation(std::current_exception()));
      }
      // Unlike the cancelled sender in the test before, a cancelled receive ends the connection.
      EXPECT_FALSE(ws->is_open());
    }
    // The connection is destroyed while a receive is still waiting on it.
    {
      auto ws = co_await Connection::connect(server.url());
      std::exception_ptr error;
      bool done = false;
      asio::co_spawn(ex, ws->receive(), [&](std::exception_ptr e, Message) {
        error = e;
        done = true;
      });
      co_await sleep_for(50ms);
      // Drops the test's handle while the receive is pending. The receive must still complete,
      // with a CLOSED error, or the loop below would not end.
      ws.reset();
      while (!done) co_await sleep_for(5ms);
      try {
        std::rethrow_exception(error);
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::CLOSED);
      }
    }
  });
  ASSERT_TRUE(server.wait()) << "the server saw both connections end";
  EXPECT_THAT(server.failures(), IsEmpty());
}

// Cancelling one operation ends the connection under the other one: that one fails as a
// connection error, never as a cancellation of its own.
TEST(WebSocketClientConcurrency, CancellingTheReaderFailsTheWriterAsAConnectionError) {
  auto gate = std::make_shared<qorv_testing::Gate>();
  WebSocketServer server({WebSocketScript().wait_for(gate).expect_disconnect()});
  run_async([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ws = co_await Connection::connect(server.url());
    asio::cancellation_signal cancel;
    std::exception_ptr reader_end, writer_end;
    int done = 0;
    asio::co_spawn(ex, ws->receive(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Message) {
                     reader_end = e;
                     ++done;
                   }));
    // The server reads nothing: a message this large fills the socket's buffers and waits.
    asio::co_spawn(ex, ws->send_binary(std::string(std::size_t{48} << 20, 'x')),
                   [&](std::exception_ptr e) {
                     writer_end = e;
                     ++done;
                   });
    // Gives both operations time to get going, so the cancellation meets a waiting reader and a
    // stalled writer.
    co_await sleep_for(100ms);
    cancel.emit(asio::cancellation_type::terminal);
    while (done < 2) co_await sleep_for(5ms);
    // Opened after both operations have ended, so the writer's failure cannot be put down to the
    // server reading again.
    gate->open();
    EXPECT_TRUE(qorv_core::is_cancellation(reader_end));
    EXPECT_TRUE(writer_end);
    // The writer's caller cancelled nothing. Seeing a cancellation there could make it believe
    // that it was itself being stopped.
    EXPECT_FALSE(qorv_core::is_cancellation(writer_end));
    if (writer_end) {
      EXPECT_THROW(std::rethrow_exception(writer_end), Error);
    }
  });
  ASSERT_TRUE(server.wait());
}

TEST(WebSocketClientConcurrency, CloseWhileAnotherTaskReceives) {
  WebSocketServer server({WebSocketScript().send_text("first").expect_close(4100)});
  run_async([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ws = co_await Connection::connect(server.url());
    std::vector<std::string> got;
    std::optional<Error> reader_end;
    bool done = false;
    asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          try {
            // The loop has no exit of its own: it runs until receive() throws, and the handler
            // then keeps the reason.
            for (;;) got.push_back((co_await ws->receive()).data);
          } catch (const Error& e) {
            reader_end = e;
          }
        },
        [&](std::exception_ptr) { done = true; });
    // Lets the reader take "first" and settle into its next receive, so that close() runs against
    // a pending read.
    co_await sleep_for(100ms);
    co_await ws->close(4100, "switching");
    while (!done) co_await sleep_for(5ms);
    EXPECT_EQ(got, std::vector<std::string>{"first"});
    EXPECT_TRUE(reader_end);
    if (reader_end) {
      EXPECT_EQ(reader_end->kind(), ErrorKind::CLOSED) << reader_end->what();
    }
    EXPECT_FALSE(ws->is_open());
  });
  ASSERT_TRUE(server.wait());
  EXPECT_THAT(server.failures(), IsEmpty());
  EXPECT_EQ(server.connection(0).close_reason, "switching");
}

TEST(WebSocketClientControl, PingsAndPongsBothWays) {
  WebSocketServer server(
      {WebSocketScript().ping("srv").expect_text("go").send_text("done").expect_close()});
  run_async([&]() -> Task<void> {
    auto ws = co_await Connection::connect(server.url());
    std::vector<std::pair<ControlKind, std::string>> seen;
    // Copies the payload into a string, because a string_view does not own the bytes it points at.
    ws->set_control_callback(
        [&](ControlKind k, std::string_view p) { seen.emplace_back(k, std::string(p)); });
    co_await ws->ping("cli");
    co_await ws->send_text("go");
    EXPECT_EQ((co_await ws->receive()).data, "done");
    // Compared without order, since the server's ping and its answer to ours may be seen either
    // way round. Both are in by now: the server pings before it reads, and meets our ping before
    // the "go" that it answers with "done".
    EXPECT_THAT(seen, ::testing::UnorderedElementsAre(std::pair{ControlKind::PING, "srv"s},
                                                      std::pair{ControlKind::PONG, "cli"s}));
    // A control frame may carry at most 125 bytes, so 126 must be refused. The refusal is a
    // std::invalid_argument, which expect_error does not catch, so it is turned into an Error
    // first.
    auto too_long = co_await expect_error([&]() -> Task<void> {
      try {
        co_await ws->ping(std::string(126, 'p'));
      } catch (const std::invalid_argument&) {
        throw Error(ErrorKind::PROTOCOL, "rejected");
      }
    });
    EXPECT_EQ(too_long.kind(), ErrorKind::PROTOCOL);
    co_await ws->close();
  });
  ASSERT_TRUE(server.wait());
  EXPECT_THAT(server.failures(), IsEmpty());
  // The client answered the server's ping by itself, with the same payload; the test makes no call
  // for it.
  EXPECT_EQ(server.connection(0).pongs, std::vector<std::string>{"srv"});
}

}  // namespace
}  // namespace qorv_support::websocket
