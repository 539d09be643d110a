// Many calls in one process, as the SDK makes them: a channel made and dropped per call (the
// invoker's way), one channel shared by the calls of two event loops, and event loops
// destroyed with a call still in flight. The teardown of a call races the library's own
// callback threads, so these run each shape a few hundred times; a fault aborts the program.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qorv_clients/grpc/transport.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/timeout.hpp"
#include "tests/qorv_clients/grpc/echo.grpc.pb.h"
#include "tests/testing/scripted_process.hpp"
#include "tests/testing/scripted_run.hpp"

namespace transport_stress_test {

namespace asio = boost::asio;
using qorv_clients::GrpcCallOptions;
using qorv_clients::GrpcTransport;
using qorv_core::Task;
using qorv_test::echo::EchoReply;
using qorv_test::echo::EchoRequest;

constexpr const char* SERVER_MODE = "QORV_GRPC_STRESS_SERVER";

// The server's own lines on its standard output, one at a time.
void say(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cout << line << std::endl;
}

// Answers at once, or stalls until the call is cancelled and says so ("STALLED",
// "CANCELLED").
class Service final : public qorv_test::echo::Echo::CallbackService {
 public:
  grpc::ServerUnaryReactor* Say(grpc::CallbackServerContext* context, const EchoRequest* request,
                                EchoReply* reply) override {
    if (request->stall()) return new Stalled;
    reply->set_text(request->text());
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  grpc::ServerWriteReactor<EchoReply>* Count(grpc::CallbackServerContext*,
                                             const EchoRequest* request) override {
    return new Counter(*request);
  }

 private:
  struct Stalled final : grpc::ServerUnaryReactor {
    Stalled() { say("STALLED"); }
    void OnCancel() override {
      say("CANCELLED");
      Finish(grpc::Status::CANCELLED);
    }
    void OnDone() override { delete this; }
  };

  struct Counter final : grpc::ServerWriteReactor<EchoReply> {
    explicit Counter(EchoRequest r) : request(std::move(r)) { next(); }
    void next() {
      if (sent < request.count()) {
        reply.set_text(request.text());
        reply.set_index(sent++);
        StartWrite(&reply);
      } else {
        Finish(grpc::Status::OK);
      }
    }
    void OnWriteDone(bool ok) override {
      if (ok) next();
    }
    void OnDone() override { delete this; }
    EchoRequest request;
    EchoReply reply;
    int sent = 0;
  };
};

// This program again, as the server ("PORT n" once it listens). Apart from the client: a
// server in the same process would keep the library's callback queue alive between calls,
// and the teardown that goes with the last channel would never happen.
class ServerProcess {
 public:
  ServerProcess() {
    ::setenv(SERVER_MODE, "1", 1);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    process_.emplace(std::vector<std::string>{self, "--gtest_filter=GrpcTransportStressServer.*"});
    ::unsetenv(SERVER_MODE);
    while (auto line = next_line()) {
      if (line->rfind("PORT ", 0) == 0) {
        address_ = "127.0.0.1:" + line->substr(5);
        break;
      }
    }
  }
  const std::string& address() const { return address_; }
  // Its next line of its own, skipping the test runner's; none at its end.
  std::optional<std::string> next_line() {
    while (auto line = process_->read_line(std::chrono::seconds(60))) {
      if (line->rfind("PORT ", 0) == 0 || *line == "STALLED" || *line == "CANCELLED") return line;
    }
    return std::nullopt;
  }
  bool wait_for(const std::string& wanted) {
    while (auto line = next_line()) {
      if (*line == wanted) return true;
    }
    return false;
  }

 private:
  std::optional<qorv_testing::ScriptedProcess> process_;
  std::string address_;
};

// Runs only as the stress tests' server, until its parent has gone (bounded, should the
// parent be stopped without ending it).
TEST(GrpcTransportStressServer, Serve) {
  if (std::getenv(SERVER_MODE) == nullptr) GTEST_SKIP() << "the stress tests' server only";
  Service service;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  say("PORT " + std::to_string(port));
  const pid_t parent = ::getppid();
  for (int i = 0; i < 6000 && ::getppid() == parent; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  server->Shutdown();
}

EchoRequest request_of(int i, int count = 0) {
  EchoRequest request;
  request.set_text("m" + std::to_string(i));
  request.set_count(count);
  return request;
}

// One call of each kind by turns: a unary call, or a stream of three messages read to its end.
Task<bool> one_call(const GrpcTransport& transport, int i) {
  if (i % 2 == 0) {
    const EchoRequest request = request_of(i);
    EchoReply reply = co_await transport.unary<EchoReply>("/qorv_test.echo.Echo/Say", request);
    co_return reply.text() == request.text();
  }
  const EchoRequest request = request_of(i, 3);
  auto stream = transport.server_stream<EchoReply>("/qorv_test.echo.Echo/Count", request);
  int got = 0;
  while (auto message = co_await stream.next()) {
    if (message->index() != got) co_return false;
    ++got;
  }
  co_return got == 3;
}

// `calls` calls one after the other; each on a channel of its own, made and dropped in the
// coroutine, unless `shared` is given.
Task<void> lane_calls(std::string address, int first, int calls,
                      std::shared_ptr<grpc::Channel> shared, int& good) {
  for (int i = first; i < first + calls; ++i) {
    bool ok = false;
    {
      GrpcTransport transport(
          {.channel =
               shared ? shared : grpc::CreateChannel(address, grpc::InsecureChannelCredentials())});
      ok = co_await one_call(transport, i);
    }
    if (ok) ++good;
  }
}

// `lanes` coroutines of `calls` calls at once; how many calls gave what was asked.
int run_lanes(asio::io_context& io, const std::string& address, int lanes, int calls,
              std::shared_ptr<grpc::Channel> shared) {
  int good = 0;
  int ended = 0;
  for (int lane = 0; lane < lanes; ++lane) {
    asio::co_spawn(io, lane_calls(address, lane * calls, calls, shared, good),
                   [&](std::exception_ptr e) {
                     ++ended;
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& error) {
                         ADD_FAILURE() << "a lane failed: " << error.what();
                       }
                     }
                   });
  }
  io.run_for(std::chrono::seconds(120));
  EXPECT_EQ(ended, lanes) << "the calls did not finish";
  return good;
}

TEST(GrpcTransportStressTest, ChannelsMadeAndDroppedPerCall) {
  ServerProcess server;
  ASSERT_FALSE(server.address().empty());
  // One lane alone drops the last channel each time; two overlap their channels' lives.
  asio::io_context alone;
  EXPECT_EQ(run_lanes(alone, server.address(), 1, 150, nullptr), 150);
  asio::io_context overlapping;
  EXPECT_EQ(run_lanes(overlapping, server.address(), 2, 100, nullptr), 200);
}

TEST(GrpcTransportStressTest, OneChannelSharedByTheCallsOfTwoEventLoops) {
  ServerProcess server;
  ASSERT_FALSE(server.address().empty());
  auto channel = grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials());
  std::atomic<int> good{0};
  std::vector<std::thread> loops;
  for (int t = 0; t < 2; ++t) {
    loops.emplace_back([&] {
      asio::io_context io;
      good += run_lanes(io, server.address(), 2, 75, channel);
    });
  }
  for (auto& loop : loops) loop.join();
  EXPECT_EQ(good.load(), 300);
}

Task<void> stalled_call(std::string address, EchoRequest request, bool& resumed) {
  GrpcTransport transport(
      {.channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials())});
  co_await transport.unary<EchoReply>("/qorv_test.echo.Echo/Say", request);
  resumed = true;
}

// An event loop destroyed while its coroutine still waits on a call: the coroutine goes with
// it, never resumed on it afterwards, and the call is cancelled on the wire.
TEST(GrpcTransportStressTest, AnEventLoopDestroyedWithACallInFlight) {
  ServerProcess server;
  ASSERT_FALSE(server.address().empty());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto io = std::make_unique<asio::io_context>();
    EchoRequest stall = request_of(round);
    stall.set_stall(true);
    bool resumed = false;
    asio::co_spawn(*io, stalled_call(server.address(), stall, resumed), asio::detached);
    // The loop runs on its own thread until the server holds the call.
    std::thread loop([&] { io->run(); });
    const bool stalled = server.wait_for("STALLED");
    io->stop();
    loop.join();
    ASSERT_TRUE(stalled);
    io.reset();
    EXPECT_FALSE(resumed);
    EXPECT_TRUE(server.wait_for("CANCELLED"));
  }
}

// The attempt's time-out, as the invoker sets it, on a channel of the call's own whose last
// reference goes inside the bounded call. The caller gets TimeoutError and the server sees
// the call cancelled; the channel's teardown (the library's too, with its last channel)
// happens off the caller's thread, so the time-out is not held up by it.
Task<void> bounded_stalled_call(std::shared_ptr<grpc::Channel> channel, EchoRequest request) {
  auto call = [](std::shared_ptr<grpc::Channel> channel, EchoRequest request) -> Task<void> {
    GrpcTransport transport({.channel = std::move(channel)});
    GrpcCallOptions options;
    options.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    co_await transport.unary<EchoReply>("/qorv_test.echo.Echo/Say", request, std::move(options));
  };
  co_await qorv_core::with_timeout(call(std::move(channel), std::move(request)), 0.5);
}

TEST(GrpcTransportStressTest, TheAttemptTimeOutOfACallOnItsOwnChannel) {
  ServerProcess server;
  ASSERT_FALSE(server.address().empty());
  asio::io_context io;
  // The server's first calls pay its own start-up; answered ones first, so that on a loaded
  // machine the stalled call still reaches the server before its time-out.
  {
    asio::io_context warm;
    ASSERT_EQ(run_lanes(warm, server.address(), 1, 2, nullptr), 2);
  }
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // Connected first, so the call reaches the server before its time-out.
    auto channel = grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials());
    ASSERT_TRUE(
        channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(60)));
    EchoRequest stall = request_of(round);
    stall.set_stall(true);
    bool timed_out = false;
    try {
      qorv_testing::run_on(io, bounded_stalled_call(std::move(channel), stall));
    } catch (const qorv_core::TimeoutError&) {
      timed_out = true;
    }
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(server.wait_for("CANCELLED"));
  }
}

}  // namespace transport_stress_test
