// The life of one invoker of every family against the event loops it runs on, judged by the
// loopback server's count of open connections and by the process surviving:
// - one invoker used on two event loops in turn (each destroyed before the next is made,
//   also through syncify) answers on both: what it keeps of a loop is not carried over;
// - an invoker destroyed after its loop (after `release_resources` on it) touches nothing of
//   that loop;
// - a call and `release_resources` leave open what the family keeps and no more, and a
//   loop's idle connections end when that loop is destroyed.
// Each case runs in a child process, so a fault that takes the process down fails its own
// row only.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cctype>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "qorv_core/worker_pool.hpp"
#include "tests/qorv_inference/lifecycle/child_checks.hpp"
#include "tests/testing/family_roster.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scripted_run.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace family_lifecycle_test {
namespace {

using namespace std::chrono_literals;
using qorv_testing::ClientKeeping;
using qorv_testing::FamilyRow;
using qorv_testing::RosterInvoker;
using qorv_testing::ScriptedHttpServer;

constexpr auto CALL_LIMIT = 20s;
// Generous: the server notices a close a moment after the client makes it.
constexpr auto CLOSE_LIMIT = 10s;

struct Case {
  const FamilyRow* row;
  bool persistent;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const FamilyRow& row : qorv_testing::family_roster()) {
    out.push_back({&row, false});
    if (row.host) out.push_back({&row, true});
  }
  return out;
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.row->name << (c.persistent ? " (persistent)" : "");
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (char c : info.param.row->name) {
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  }
  return name + (info.param.persistent ? "_persistent" : "");
}

// Connections the server holds that the client has not ended (it never ends them itself).
std::size_t open_connections(const ScriptedHttpServer& server) {
  return server.connections() - server.peer_closes();
}

// Waits (generously) until the client has ended all but `left` of its connections.
bool wait_open(const ScriptedHttpServer& server, std::size_t left) {
  const std::size_t made = server.connections();
  if (made < left) return false;
  server.wait_for_peer_closes(made - left, CLOSE_LIMIT);
  return open_connections(server) == left;
}

// What the invoker keeps after a call, in the case's lifecycle.
bool keeps_a_client(const Case& c) {
  return c.persistent || c.row->keeping != ClientKeeping::PER_CALL;
}

using lifecycle_child::expect;
using lifecycle_child::ok;

std::string open_text(const ScriptedHttpServer& server) {
  return std::to_string(open_connections(server)) + " of " + std::to_string(server.connections()) +
         " connections open";
}

class FamilyLifecycle : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    // Made once in the parent: every child would otherwise generate its own key.
    (void)qorv_testing::TlsCertificate::self_signed();
    GTEST_FLAG_SET(death_test_style, "fast");
  }
};

void two_loops_in_turn(const Case& c) {
  ScriptedHttpServer server({}, c.row->server_options());
  RosterInvoker invoker = c.row->make(server, {.persistent = c.persistent});
  // Each loop's call goes over a connection made on that loop, and the loop's end closes it.
  auto after_loop = [&](const std::string& which, std::size_t made_before) {
    expect(server.connections() > made_before, which + " made no connection of its own");
    expect(wait_open(server, 0), "after " + which + " ended: " + open_text(server));
  };
  for (int loop = 1; loop <= 2; ++loop) {
    const std::size_t made = server.connections();
    {
      boost::asio::io_context io;
      ok("the call on loop " + std::to_string(loop),
         [&] { qorv_testing::run_on(io, invoker.call(), CALL_LIMIT); });
    }
    after_loop("loop " + std::to_string(loop), made);
  }
  for (int loop = 1; loop <= 2; ++loop) {
    const std::size_t made = server.connections();
    ok("call " + std::to_string(loop) + " through syncify",
       [&] { qorv_core::syncify([&invoker] { return invoker.call(); })(); });
    after_loop("syncify call " + std::to_string(loop), made);
  }
  ok("release_resources through syncify",
     [&] { qorv_core::syncify([&invoker] { return invoker.release(); })(); });
  invoker = {};
  expect(wait_open(server, 0), "after the invoker was destroyed: " + open_text(server));
  lifecycle_child::leave();
}

// (a) Both calls answer, on each loop and through syncify, and nothing faults.
TEST_P(FamilyLifecycle, OneInvokerOnTwoEventLoopsInTurn) {
  EXPECT_EXIT(two_loops_in_turn(GetParam()), ::testing::ExitedWithCode(0), "");
}

void destroyed_after_its_loop(const Case& c) {
  const bool kept = keeps_a_client(c);
  ScriptedHttpServer server({}, c.row->server_options());
  // A service-account row's token exchange shares the kept client's connections.
  RosterInvoker invoker = c.row->make(server, {.persistent = c.persistent});
  {
    boost::asio::io_context io;
    ok("the first call", [&] { qorv_testing::run_on(io, invoker.call(), CALL_LIMIT); });
    // (d) A client of the call's own is closed when the call ends; a kept one keeps its
    // connection for the next call.
    if (kept) {
      expect(open_connections(server) >= 1, "the kept client holds no connection");
    } else {
      expect(wait_open(server, 0), "after a call: " + open_text(server));
    }
    const std::size_t made = server.connections();
    ok("the second call", [&] { qorv_testing::run_on(io, invoker.call(), CALL_LIMIT); });
    if (kept) {
      expect(server.connections() == made, "the second call did not reuse the kept connection");
    } else {
      expect(server.connections() > made, "the second call made no connection of its own");
      expect(wait_open(server, 0), "after the second call: " + open_text(server));
    }
    // (c) release_resources closes what the family's release closes.
    ok("release_resources", [&] { qorv_testing::run_on(io, invoker.release(), CALL_LIMIT); });
    const bool closed_by_release =
        !kept || c.persistent || c.row->keeping == ClientKeeping::FOR_LIFE_CLOSED_BY_RELEASE;
    if (closed_by_release) {
      expect(wait_open(server, 0), "after release_resources: " + open_text(server));
    } else {
      // Kept through release_resources: the next call goes over the same connection.
      const std::size_t before = server.connections();
      ok("a call after release_resources",
         [&] { qorv_testing::run_on(io, invoker.call(), CALL_LIMIT); });
      expect(server.connections() == before, "release_resources dropped the kept connection");
    }
  }
  // The loop is gone: its idle connections went with it, and (b) the invoker destroyed now
  // touches none of them.
  expect(wait_open(server, 0), "after the loop was destroyed: " + open_text(server));
  invoker = {};
  lifecycle_child::leave();
}

// (b), (c), (d): counts after a call, after release_resources and after the loop, then the
// invoker destroyed last.
TEST_P(FamilyLifecycle, DestroyedAfterItsEventLoop) {
  EXPECT_EXIT(destroyed_after_its_loop(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, FamilyLifecycle, ::testing::ValuesIn(cases()), case_name);

}  // namespace
}  // namespace family_lifecycle_test
