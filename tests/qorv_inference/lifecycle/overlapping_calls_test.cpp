// Two calls at once on one invoker of every family that closes its client when a call ends:
// the call answered first ends its own connection and no other, the call still waiting is
// answered over its own connection, which ends with it, and a call after both is answered over
// a connection of its own. Judged by the loopback server's counts of connections made and
// ended, in the order the calls end.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "tests/testing/family_roster.hpp"
#include "tests/testing/gate.hpp"
#include "tests/testing/http_server.hpp"

namespace overlapping_calls_test {
namespace {

using namespace std::chrono_literals;
using qorv_testing::ClientKeeping;
using qorv_testing::Exchange;
using qorv_testing::FamilyRow;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

// Generous: the server notices a close a moment after the client makes it.
constexpr auto CLOSE_LIMIT = 10s;

std::vector<const FamilyRow*> rows() {
  std::vector<const FamilyRow*> out;
  for (const FamilyRow& row : qorv_testing::family_roster()) {
    // A token exchange would take a script entry of its own.
    if (row.keeping == ClientKeeping::PER_CALL && row.token_target.empty()) out.push_back(&row);
  }
  return out;
}

std::string row_name(const ::testing::TestParamInfo<const FamilyRow*>& info) {
  std::string name;
  for (char c : info.param->name) {
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  }
  return name;
}

class OverlappingCalls : public ::testing::TestWithParam<const FamilyRow*> {};

TEST_P(OverlappingCalls, EachCallEndsItsOwnConnectionOnly) {
  const FamilyRow& row = *GetParam();
  // The first request to arrive is answered only once the other call has ended.
  auto gate = std::make_shared<qorv_testing::Gate>();
  auto held = [&row, gate](const ReceivedRequest& r) {
    ScriptedResponse response = row.answer(r);
    response.writes.front().gate = gate;
    return response;
  };
  qorv_testing::ServerOptions options = row.server_options();
  options.fallback = nullptr;
  ScriptedHttpServer server({Exchange{.target = row.target, .respond = held},
                             Exchange{.target = row.target, .respond = row.answer}},
                            options);
  qorv_testing::RosterInvoker invoker = row.make(server, {});

  boost::asio::io_context io;
  int ended = 0;
  std::vector<std::exception_ptr> failures;
  auto done = [&](std::exception_ptr e) {
    ++ended;
    if (e) failures.push_back(e);
  };
  boost::asio::co_spawn(io, invoker.call(), done);
  boost::asio::co_spawn(io, invoker.call(), done);
  while (ended < 1 && io.run_one() > 0) {
  }
  ASSERT_EQ(ended, 1);
  ASSERT_TRUE(failures.empty());
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_TRUE(server.wait_for_peer_closes(1, CLOSE_LIMIT));
  EXPECT_EQ(server.peer_closes(), 1u)
      << "the first call's end closed the waiting call's connection";

  gate->open();
  while (ended < 2 && io.run_one() > 0) {
  }
  ASSERT_EQ(ended, 2);
  ASSERT_TRUE(failures.empty()) << "the waiting call failed";
  EXPECT_TRUE(server.wait_for_peer_closes(2, CLOSE_LIMIT));
  EXPECT_EQ(server.connections(), 2u);

  // What the calls' ends closed leaves the next call its own client and connection.
  server.add(Exchange{.target = row.target, .respond = row.answer});
  boost::asio::co_spawn(io, invoker.call(), done);
  while (ended < 3 && io.run_one() > 0) {
  }
  ASSERT_EQ(ended, 3);
  for (const auto& failure : failures) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "a call failed: " << e.what();
    }
  }
  EXPECT_TRUE(server.wait_for_peer_closes(3, CLOSE_LIMIT));
  EXPECT_EQ(server.connections(), 3u);
  server.verify();
}

INSTANTIATE_TEST_SUITE_P(ClientPerCall, OverlappingCalls, ::testing::ValuesIn(rows()), row_name);

}  // namespace
}  // namespace overlapping_calls_test
