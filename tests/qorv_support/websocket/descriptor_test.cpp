// A WebSocket connect that gets no descriptor (for its socket, or for the event loop's
// reactor) fails to connect, as any WebSocket connect failure does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>
#include <cerrno>
#include <string>

#include "qorv_support/websocket/client.hpp"
#include "tests/testing/no_free_descriptors.hpp"
#include "tests/testing/scripted_run.hpp"

namespace qorv_support::websocket {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Task<void> connect_only(std::string url) {
  auto connection = co_await Connection::connect(std::move(url));
  co_await connection->close();
}

// The error's kind and text, or what else the connect ended with.
std::string outcome(boost::asio::io_context& io, const std::string& url) {
  try {
    qorv_testing::run_on(io, connect_only(url), 20s);
  } catch (const Error& e) {
    return std::string(to_string(e.kind())) + ": " + e.what();
  } catch (const std::exception& e) {
    return std::string("not a WebSocket error: ") + e.what();
  }
  return "connected";
}

TEST(WebSocketClientDescriptors, NoDescriptorLeftIsAFailureToConnect) {
  {
    // A refused connect while descriptors are free: the sanitizers meet the failure path's
    // types while they can still check them (a pipe each).
    boost::asio::io_context warm;
    EXPECT_THAT(outcome(warm, "ws://127.0.0.1:1/"), StartsWith("CONNECT: "));
    // And the error Asio raises when it cannot build a loop's reactor.
    try {
      boost::throw_exception(
          boost::system::system_error(EMFILE, boost::system::system_category(), "epoll"));
    } catch (const boost::system::system_error& e) {
      [[maybe_unused]] auto code = e.code();
      [[maybe_unused]] std::string what = e.what();
    }
  }
  boost::asio::io_context built;
  EXPECT_THAT(outcome(built, "ws://127.0.0.1:1/"), StartsWith("CONNECT: "));
  // Without descriptors: no socket on a loop that has its reactor, and no reactor (an epoll
  // instance and an eventfd) for a loop's first connect.
  boost::asio::io_context fresh;
  std::string no_socket;
  std::string no_reactor;
  {
    qorv_testing::NoFreeDescriptors none;
    ASSERT_TRUE(none.exhausted());
    no_socket = outcome(built, "ws://127.0.0.1:1/");
    no_reactor = outcome(fresh, "ws://127.0.0.1:1/");
  }
  // Named as what it is (the socket's own error, not an aborted connect).
  EXPECT_THAT(no_socket, AllOf(StartsWith("CONNECT: "), HasSubstr("Too many open files")));
  EXPECT_THAT(no_reactor, AllOf(StartsWith("CONNECT: "), HasSubstr("Too many open files")));
}

}  // namespace
}  // namespace qorv_support::websocket
