// A Gemini Live session on Vertex AI (service-account credentials) against the event loops its
// conversations run on: the token exchange's connection belongs to the loop that made it, so
// the session outlives that loop safely, and a later conversation on a new loop exchanges its
// tokens there. Both the caller's transport (TLS) and the shared one (plain http) carry the
// exchange. Each case runs in a child process, so a fault fails its own case only.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/task_group.hpp"
#include "qorv_inference/realtime_session/google_realtime_session.hpp"
#include "qorv_inference/realtime_session/input_streamer/event_input_streamer.hpp"
#include "qorv_inference/realtime_session/yield.hpp"
#include "tests/qorv_inference/lifecycle/child_checks.hpp"
#include "tests/qorv_inference/realtime_session/realtime_wire.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scripted_run.hpp"
#include "tests/testing/tls_certificate.hpp"
#include "tests/testing/websocket_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace google_live_lifecycle_test {
namespace {

using namespace std::chrono_literals;
using qorv_core::Json;
using qorv_core::Task;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
using qorv_testing::WebSocketScript;
using qorv_testing::WebSocketServer;
namespace rs = qorv_inference::realtime_session;

std::string server_message(const std::string& name) {
  return qorv_testing::fixture_json("google_live/server.json").at(name).dump();
}

WebSocketScript opened() {
  WebSocketScript s;
  s.receive(1).send_text(server_message("setup_complete"));
  return s;
}

// One connection of a conversation: one answer, then the client's normal close.
WebSocketScript answered() {
  WebSocketScript s = opened();
  s.send_text(server_message("said_hello")).expect_close(1000);
  return s;
}

// One answer, then the service replaces the connection.
WebSocketScript replaced() {
  WebSocketScript s = opened();
  s.send_text(server_message("said_hello")).send_text(server_message("go_away")).expect_close(1000);
  return s;
}

// Each token is stale at once, so every connection exchanges a new one.
ScriptedHttpServer token_server(bool tls) {
  qorv_testing::ServerOptions o;
  o.tls = tls;
  o.lifetime = 120s;
  o.fallback = [](const qorv_testing::ReceivedRequest& r) {
    if (r.target != "/token") return ScriptedResponse::json(404, "{}");
    return ScriptedResponse::json(200, R"({"access_token":"ya29.live","expires_in":0})");
  };
  return ScriptedHttpServer({}, std::move(o));
}

std::unique_ptr<rs::GoogleRealtimeSession> vertex_session(const WebSocketServer& live,
                                                          const ScriptedHttpServer& tokens,
                                                          bool own_transport) {
  rs::GoogleRealtimeSessionOptions o;
  o.model_name = "gemini-live-test";
  o.credentials_info = Json{{"type", "service_account"},
                            {"project_id", "proj-1"},
                            {"private_key", qorv_testing::TlsCertificate::self_signed().key_pem},
                            {"client_email", "robot@proj-1.iam.gserviceaccount.com"},
                            {"token_uri", tokens.url("/token")}};
  o.project_id = "proj-9";
  o.location = "europe-west4";
  o.base_url = live.url("");
  if (own_transport) o.http_client = qorv_testing::trusting_client_config()->http_client();
  o.reconnect_sleep = [](std::chrono::milliseconds) -> Task<void> { co_return; };
  return std::make_unique<rs::GoogleRealtimeSession>(std::move(o));
}

// Ends the conversation once the output has seen `events` events.
Task<void> end_after(std::shared_ptr<rs::input_streamer::EventInputStreamer> in,
                     std::shared_ptr<realtime_wire::RecordingOutput> out, std::size_t events) {
  while (!in->input_queue) co_await rs::yield_once();
  while (out->handled.size() < events) co_await rs::yield_once();
  in->push(rs::schema::RealtimeEvent::activity(rs::schema::RealtimeActivityType::TERMINATION));
}

// One conversation on a fresh event loop, destroyed when it ends; how start() ended.
std::exception_ptr converse(rs::GoogleRealtimeSession& session, std::size_t events) {
  auto in = std::make_shared<rs::input_streamer::EventInputStreamer>();
  auto out = std::make_shared<realtime_wire::RecordingOutput>();
  return qorv_testing::run_for(
      [&]() -> Task<void> {
        std::exception_ptr outcome;
        auto body = [&](qorv_core::TaskGroup& tg) -> Task<void> {
          tg.spawn(end_after(in, out, events));
          try {
            rs::InputStreamers inputs{in};
            rs::OutputStreamers outputs{out};
            co_await session.start(std::move(inputs), std::move(outputs));
          } catch (...) {
            outcome = std::current_exception();
          }
        };
        co_await qorv_core::TaskGroup::run(body);
        if (outcome) std::rethrow_exception(outcome);
      },
      60s);
}

std::size_t open_connections(const ScriptedHttpServer& server) {
  return server.connections() - server.peer_closes();
}

bool wait_all_closed(const ScriptedHttpServer& server) {
  server.wait_for_peer_closes(server.connections(), 10s);
  return open_connections(server) == 0;
}

std::size_t exchanges(const ScriptedHttpServer& server) {
  std::size_t n = 0;
  for (const auto& r : server.received()) n += r.target == "/token" ? 1 : 0;
  return n;
}

using lifecycle_child::expect;

class GoogleLiveLifecycle : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    (void)qorv_testing::TlsCertificate::self_signed();
    GTEST_FLAG_SET(death_test_style, "fast");
  }
};

// The order of a program that makes its loop inside a function and keeps the session: the
// conversation's loop is gone first, its token connection with it, and the session is
// destroyed after it.
void destroyed_after_its_loop(bool own_transport) {
  ScriptedHttpServer tokens = token_server(own_transport);
  WebSocketServer live({answered()});
  auto session = vertex_session(live, tokens, own_transport);
  const std::exception_ptr error = converse(*session, 2);
  expect(!error, "the conversation ended with " + qorv_core::error_message(error));
  expect(live.wait(), "the live server's script was not served");
  expect(exchanges(tokens) == 1, std::to_string(exchanges(tokens)) + " token exchanges, not 1");
  expect(wait_all_closed(tokens),
         std::to_string(open_connections(tokens)) + " token connections left open after the loop");
  session.reset();
  lifecycle_child::leave();
}

TEST_P(GoogleLiveLifecycle, SessionDestroyedAfterTheLoopOfItsConversation) {
  EXPECT_EXIT(destroyed_after_its_loop(GetParam()), ::testing::ExitedWithCode(0), "");
}

// start() again on a new loop: the second conversation refreshes its token there, also when
// the service replaces its connection mid-conversation.
void second_conversation_on_a_new_loop(bool own_transport) {
  ScriptedHttpServer tokens = token_server(own_transport);
  WebSocketServer live({answered(), replaced(), answered()});
  auto session = vertex_session(live, tokens, own_transport);
  std::exception_ptr error = converse(*session, 2);
  expect(!error, "the first conversation ended with " + qorv_core::error_message(error));
  expect(exchanges(tokens) == 1, std::to_string(exchanges(tokens)) + " token exchanges, not 1");
  error = converse(*session, 4);
  expect(!error, "the second conversation ended with " + qorv_core::error_message(error));
  expect(live.wait(), "the live server's script was not served");
  // A token for each connection of the second conversation.
  expect(exchanges(tokens) == 3, std::to_string(exchanges(tokens)) + " token exchanges, not 3");
  expect(wait_all_closed(tokens),
         std::to_string(open_connections(tokens)) + " token connections left open after the loops");
  session.reset();
  lifecycle_child::leave();
}

TEST_P(GoogleLiveLifecycle, StartAgainOnANewLoopRefreshesItsTokenThere) {
  EXPECT_EXIT(second_conversation_on_a_new_loop(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Transport, GoogleLiveLifecycle, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("CallersTls") : std::string("Shared");
                         });

}  // namespace
}  // namespace google_live_lifecycle_test
