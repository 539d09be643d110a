// The client against a WebSocket server we did not write (Python's websockets), over ws and wss.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "qorv_support/websocket/client.hpp"
#include "tests/testing/paths.hpp"
#include "tests/testing/scripted_process.hpp"
#include "tests/testing/scripted_run.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace qorv_support::websocket {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Json = nlohmann::ordered_json;
using ::testing::Contains;
using ::testing::ElementsAre;

// The bool parameter picks the transport: false is ws, true is wss. All tests share one peer
// process and its two ports through the static members, while each run gets its own io_context and
// opens its own connections.
class PythonPeer : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    const auto& cert = qorv_testing::TlsCertificate::self_signed();
    const std::string script = qorv_testing::source_dir() + "/tests/tools/websocket_peer.py";
    peer_ = new qorv_testing::ScriptedProcess({"/usr/bin/python3", script, "--cert", cert.cert_path,
                                               "--key", cert.key_path, "--lifetime", "100"});
    auto line = peer_->read_line(20s);
    // Both ports must parse, or both become 0: a missing line or one with a single number leaves
    // no half-set pair. That is why SetUp need only test plain_port_.
    if (!line || std::sscanf(line->c_str(), "PORTS %hu %hu", &plain_port_, &tls_port_) != 2)
      plain_port_ = tls_port_ = 0;
  }
  static void TearDownTestSuite() {
    // The raw static pointer owns the process, so its destructor runs only through this delete.
    delete peer_;
    peer_ = nullptr;
  }
  // A fatal assertion in SetUp makes gtest skip the test body, so no test tries to connect to port
  // 0.
  void SetUp() override {
    // python3-websockets is a declared test dependency: a peer that does not start is a failure.
    ASSERT_NE(plain_port_, 0) << "the websockets peer did not start";
  }

  std::string url(const std::string& path) const {
    const bool tls = GetParam();
    return std::string(tls ? "wss" : "ws") +
           "://127.0.0.1:" + std::to_string(tls ? tls_port_ : plain_port_) + path;
  }
  ConnectOptions options() const {
    ConnectOptions o;
    // The peer was started with this same self-signed certificate, so it serves as its own CA.
    o.tls.ca_pem = qorv_testing::TlsCertificate::self_signed().cert_pem;
    return o;
  }
  template <typename F>
  void run(F make) {
    // A coroutine lambda reads its captures through the lambda object, so make has to stay alive
    // in this frame while run_on drives the task.
    asio::io_context io;
    qorv_testing::run_on(io, make());
  }

  static inline qorv_testing::ScriptedProcess* peer_ = nullptr;
  static inline unsigned short plain_port_ = 0, tls_port_ = 0;
};

TEST_P(PythonPeer, EchoesTextBinaryEmptyAndLargeMessages) {
  std::string all_bytes;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  const std::vector<Message> messages = {
      {MessageKind::TEXT, "h\xC3\xA9llo \xF0\x9F\x98\x80"},
      {MessageKind::BINARY, all_bytes},
      {MessageKind::TEXT, ""},
      {MessageKind::BINARY, std::string(3 << 20, '\x5A')},
  };
  run([&]() -> Task<void> {
    ConnectOptions o = options();
    auto ws = co_await Connection::connect(url("/echo"), o);
    // All four messages go out before the first receive, so the echoes must come back complete and
    // in sending order.
    for (const auto& m : messages) co_await ws->send(m);
    for (const auto& m : messages) {
      Message got = co_await ws->receive(10s);
      EXPECT_EQ(got.kind, m.kind);
      EXPECT_EQ(got.data, m.data);
    }
    co_await ws->close(1000, "bye");
    EXPECT_EQ(ws->peer_close(), (std::pair<std::uint16_t, std::string>{1000, "bye"}));
  });
}

TEST_P(PythonPeer, SendsHeadersAndNegotiatesSubprotocol) {
  run([&]() -> Task<void> {
    ConnectOptions o = options();
    o.headers = {{"Authorization", "Bearer sk-live"}, {"OpenAI-Beta", "realtime=v1"}};
    // The first offer is not the one chosen, so the result has to come from the peer's answer and
    // not from the head of this list.
    o.subprotocols = {"unknown", "chat"};
    // The escaped slash must reach the peer as %2F, neither decoded nor escaped again.
    auto ws = co_await Connection::connect(url("/headers?model=a%2Fb"), std::move(o));
    EXPECT_EQ(ws->subprotocol(), "chat");
    Json seen = Json::parse((co_await ws->receive(10s)).data);
    EXPECT_EQ(seen["path"], "/headers?model=a%2Fb");
    EXPECT_EQ(seen["subprotocol"], "chat");
    // The peer reports headers as an array of [name, value] pairs, hence the two-element array to
    // match.
    EXPECT_THAT(seen["headers"], Contains(Json::array({"Authorization", "Bearer sk-live"})));
    EXPECT_THAT(seen["headers"], Contains(Json::array({"OpenAI-Beta", "realtime=v1"})));
    co_await ws->close();
  });
}

TEST_P(PythonPeer, PeerCloseCodesReachTheReader) {
  struct Case {
    std::uint16_t code;
    std::string query_reason, reason;
  };
  // The query carries the reason percent-encoded, and the error must hold the decoded bytes:
  // caf%C3%A9 comes back as "caf" followed by C3 A9.
  const std::vector<Case> cases = {
      {1000, "", ""}, {1001, "going%20away", "going away"}, {4003, "caf%C3%A9", "caf\xC3\xA9"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    run([&]() -> Task<void> {
      ConnectOptions o = options();
      auto ws = co_await Connection::connect(
          url("/close?code=" + std::to_string(c.code) + "&reason=" + c.query_reason), o);
      co_await ws->send_text("go");
      try {
        co_await ws->receive(10s);
        ADD_FAILURE() << "no close";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::CLOSED) << e.what();
        EXPECT_EQ(e.close_code, c.code);
        EXPECT_EQ(e.close_reason, c.reason);
      }
      EXPECT_FALSE(ws->is_open());
    });
  }
}

TEST_P(PythonPeer, PingsPongsAndFragmentedMessages) {
  run([&]() -> Task<void> {
    ConnectOptions o = options();
    auto ws = co_await Connection::connect(url("/ping"), o);
    std::vector<std::pair<ControlKind, std::string>> seen;
    // The payload is only a view, so it is copied to outlast the callback.
    ws->set_control_callback(
        [&](ControlKind k, std::string_view p) { seen.emplace_back(k, std::string(p)); });
    EXPECT_EQ((co_await ws->receive(10s)).data, "pong-ok");
    co_await ws->ping("cli");
    co_await ws->send_text("x");
    // The ping left before this text, so its pong is expected to be recorded by the time the echo
    // arrives.
    EXPECT_EQ((co_await ws->receive(10s)).data, "x");
    // The match is exact: the client's own outgoing ping must not show up in the callback.
    EXPECT_THAT(seen, ElementsAre(std::pair{ControlKind::PING, "srv"s},
                                  std::pair{ControlKind::PONG, "cli"s}));
    co_await ws->close();

    auto frag = co_await Connection::connect(url("/fragments"), o);
    Message m = co_await frag->receive(10s);
    EXPECT_EQ(m, (Message{MessageKind::TEXT, "caf\xC3\xA9 \xE2\x98\x95"}));
    co_await frag->close();
  });
}

TEST_P(PythonPeer, RefusedUpgradeCarriesStatus) {
  run([&]() -> Task<void> {
    try {
      ConnectOptions o = options();
      co_await Connection::connect(url("/reject"), o);
      ADD_FAILURE() << "connected";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::HANDSHAKE) << e.what();
      EXPECT_EQ(e.http_status, 403);
    }
  });
}

TEST_P(PythonPeer, ConcurrentSendersReachThePeerIntact) {
  constexpr int SENDERS = 5, PER_SENDER = 6;
  // Length and filler differ by message, so mixed or cut frames fail the comparison: sender 2,
  // message 5 is "2:5:" and 140495 times 'C'.
  auto payload = [](int s, int q) {
    return std::to_string(s) + ":" + std::to_string(q) + ":" +
           std::string(std::size_t{120000} + static_cast<std::size_t>(q) * 4099,
                       static_cast<char>('A' + s));
  };
  run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    ConnectOptions o = options();
    auto ws = co_await Connection::connect(url("/echo"), o);
    int finished = 0;
    std::exception_ptr failure;
    for (int s = 0; s < SENDERS; ++s) {
      // s is copied because the loop changes it; the rest is captured by reference, so this frame
      // must outlive the senders.
      asio::co_spawn(
          ex,
          [&, s]() -> Task<void> {
            for (int q = 0; q < PER_SENDER; ++q) co_await ws->send_text(payload(s, q));
          },
          [&](std::exception_ptr e) {
            ++finished;
            if (e) failure = e;
          });
    }
    // Senders may interleave freely, but each one's messages must arrive in order; next[s] is the
    // number expected from sender s.
    std::vector<int> next(SENDERS, 0);
    for (int k = 0; k < SENDERS * PER_SENDER; ++k) {
      Message m = co_await ws->receive(20s);
      // One digit is read, so SENDERS cannot exceed 10.
      int s = m.data[0] - '0';
      EXPECT_TRUE(s >= 0 && s < SENDERS);
      // EXPECT_TRUE does not stop the test, so this break keeps a bad index away from next.
      if (s < 0 || s >= SENDERS) break;
      EXPECT_EQ(m.data, payload(s, next[s])) << "message " << k;
      ++next[s];
    }
    // The last echo can arrive before a sender's completion handler has run, so wait for all of
    // them before using failure or leaving the frame.
    while (finished < SENDERS) {
      asio::steady_timer t(ex, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (failure) std::rethrow_exception(failure);
    co_await ws->close();
  });
}

INSTANTIATE_TEST_SUITE_P(Transport, PythonPeer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

}  // namespace
}  // namespace qorv_support::websocket
