#include "qorv_clients/grpc/transport.hpp"

#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "qorv_clients/grpc/channels.hpp"
#include "qorv_clients/grpc_status.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/timeout.hpp"
#include "tests/qorv_clients/grpc/echo.grpc.pb.h"
#include "tests/testing/grpc_finishes_once.hpp"
#include "tests/testing/no_free_descriptors.hpp"
#include "tests/testing/scripted_run.hpp"

namespace {

namespace asio = boost::asio;
using qorv_clients::GrpcCallOptions;
using qorv_clients::GrpcErrorTable;
using qorv_clients::GrpcTransport;
using qorv_clients::ProviderError;
using qorv_core::Task;
using qorv_test::echo::EchoReply;
using qorv_test::echo::EchoRequest;

// What the server saw, in order, for the test thread to wait on.
class Record {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  // True once `event` has been recorded; the bound only keeps a broken test from hanging.
  bool wait_for(const std::string& event) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return has(event); });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  bool seen(const std::string& event) {
    std::lock_guard lock(mutex_);
    return has(event);
  }

 private:
  bool has(const std::string& event) const {
    for (const auto& e : events_) {
      if (e == event) return true;
    }
    return false;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

std::string reply_text(const EchoRequest& request) {
  return request.pad() > 0 ? std::string(static_cast<std::size_t>(request.pad()), 'x')
                           : request.text();
}

grpc::Status scripted_status(const EchoRequest& request, grpc::CallbackServerContext* context) {
  if (request.fail_code() == 0) return grpc::Status::OK;
  context->AddTrailingMetadata("x-reason", "scripted");
  return grpc::Status(static_cast<grpc::StatusCode>(request.fail_code()), request.fail_message());
}

// The in-process server: callback reactors, so a cancellation is an event (OnCancel), never
// a poll. `on_stall` runs when a call starts stalling.
class EchoService final : public qorv_test::echo::Echo::CallbackService {
 public:
  Record record;
  std::function<void()> on_stall = [] {};
  std::optional<std::chrono::system_clock::time_point> last_deadline;
  std::vector<std::pair<std::string, std::string>> last_metadata;

  // The client addresses calls came from: one per connection.
  std::set<std::string> peers() {
    std::lock_guard lock(peers_mutex_);
    return peers_;
  }

  void reset() {
    {
      std::lock_guard lock(peers_mutex_);
      peers_.clear();
    }
    record.clear();
    on_stall = [] {};
    last_deadline.reset();
    last_metadata.clear();
  }

  grpc::ServerUnaryReactor* Say(grpc::CallbackServerContext* context, const EchoRequest* request,
                                EchoReply* reply) override {
    note(context, "Say");
    if (request->stall()) return new Stalled(this, "Say");
    reply->set_text(reply_text(*request));
    auto* reactor = context->DefaultReactor();
    reactor->Finish(scripted_status(*request, context));
    return reactor;
  }

  grpc::ServerWriteReactor<EchoReply>* Count(grpc::CallbackServerContext* context,
                                             const EchoRequest* request) override {
    note(context, "Count");
    return new Counter(this, context, *request);
  }

  grpc::ServerReadReactor<EchoRequest>* Gather(grpc::CallbackServerContext* context,
                                               EchoReply* reply) override {
    note(context, "Gather");
    return new Gatherer(this, context, reply);
  }

 private:
  void note(grpc::CallbackServerContext* context, const std::string& method) {
    {
      std::lock_guard lock(peers_mutex_);
      peers_.insert(context->peer());
    }
    record.add(method + ":started");
    last_deadline = context->deadline();
    last_metadata.clear();
    for (const auto& [k, v] : context->client_metadata()) {
      const std::string key(k.data(), k.size());
      if (key.rfind("x-", 0) == 0) last_metadata.emplace_back(key, std::string(v.data(), v.size()));
    }
  }

  std::mutex peers_mutex_;
  std::set<std::string> peers_;

  struct Stalled final : grpc::ServerUnaryReactor {
    Stalled(EchoService* s, std::string m) : service(s), method(std::move(m)) {
      service->on_stall();
    }
    void OnCancel() override {
      service->record.add(method + ":cancelled");
      Finish(grpc::Status::CANCELLED);
    }
    void OnDone() override { delete this; }
    EchoService* service;
    std::string method;
  };

  struct Counter final : qorv_testing::FinishesOnce<grpc::ServerWriteReactor<EchoReply>> {
    Counter(EchoService* s, grpc::CallbackServerContext* c, EchoRequest r)
        : service(s), context(c), request(std::move(r)) {
      next();
    }
    void next() {
      if (sent < request.count()) {
        reply.set_text(reply_text(request));
        reply.set_index(sent++);
        StartWrite(&reply);
      } else if (request.stall()) {
        service->on_stall();
      } else {
        finish(scripted_status(request, context));
      }
    }
    void OnWriteDone(bool ok) override {
      if (ok) next();
    }
    void OnCancel() override {
      service->record.add("Count:cancelled");
      finish(grpc::Status::CANCELLED);
    }
    void OnDone() override { delete this; }
    EchoService* service;
    grpc::CallbackServerContext* context;
    EchoRequest request;
    EchoReply reply;
    int sent = 0;
  };

  struct Gatherer final : qorv_testing::FinishesOnce<grpc::ServerReadReactor<EchoRequest>> {
    Gatherer(EchoService* s, grpc::CallbackServerContext* c, EchoReply* r)
        : service(s), context(c), reply(r) {
      StartRead(&request);
    }
    void OnReadDone(bool ok) override {
      if (!ok) {  // the client's sending side has ended
        if (stalling) return;
        reply->set_index(count);
        finish(grpc::Status::OK);
        return;
      }
      ++count;
      reply->set_text(reply->text() + request.text());
      if (request.fail_code() != 0) {
        finish(scripted_status(request, context));
        return;
      }
      if (request.stall()) {
        stalling = true;
        service->on_stall();
      }
      StartRead(&request);
    }
    void OnCancel() override {
      service->record.add("Gather:cancelled");
      finish(grpc::Status::CANCELLED);
    }
    void OnDone() override { delete this; }
    EchoService* service;
    grpc::CallbackServerContext* context;
    EchoReply* reply;
    EchoRequest request;
    int count = 0;
    bool stalling = false;
  };
};

GrpcErrorTable test_table() {
  GrpcErrorTable table;
  table.status_type_name = [](int code) {
    switch (code) {
      case 8:
        return std::string("echo.RateLimited");
      case 16:
        return std::string("echo.Unauthenticated");
      default:
        return std::string("echo.RpcError");
    }
  };
  table.timeout_type_name = "echo.Timeout";
  table.connection_type_name = "echo.Unavailable";
  table.read_status = [](ProviderError& error, const qorv_support::http::Headers& trailers) {
    if (auto reason = trailers.get("x-reason")) error.code = qorv_core::Json(std::string(*reason));
  };
  return table;
}

// One server and one channel for the whole program: gRPC 1.51 shares one completion queue
// between its callback calls and tears it down with the last user, and a new one raced with
// that teardown (a double free under AddressSanitizer) when each test made its own.
class GrpcTransportTest : public ::testing::Test {
 protected:
  struct Shared {
    EchoService service;
    std::unique_ptr<grpc::Server> server;
    std::shared_ptr<grpc::Channel> channel;
    int port = 0;
  };
  static Shared& shared() {
    static Shared* s = [] {
      auto* made = new Shared;  // never destroyed: the library's threads outlive main
      int port = 0;
      grpc::ServerBuilder builder;
      builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
      builder.RegisterService(&made->service);
      made->server = builder.BuildAndStart();
      made->channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                          grpc::InsecureChannelCredentials());
      made->port = port;
      return made;
    }();
    return *s;
  }

  void SetUp() override {
    ASSERT_NE(shared().server, nullptr);
    service_.reset();
  }

  std::shared_ptr<grpc::Channel> channel() const { return shared().channel; }
  GrpcTransport transport(std::chrono::milliseconds margin = qorv_clients::GRPC_DEADLINE_MARGIN) {
    return GrpcTransport({.channel = channel(), .errors = test_table(), .deadline_margin = margin});
  }

  template <typename T>
  T run(Task<T> task) {
    return qorv_testing::run_on(io_, std::move(task));
  }
  // How `task` ended: null on success.
  std::exception_ptr failure(Task<void> task) {
    try {
      qorv_testing::run_on(io_, std::move(task));
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }
  // `task`, cancelled (terminal) once the server starts stalling; how it ended.
  std::exception_ptr cancelled_at_stall(Task<void> task) {
    asio::cancellation_signal signal;
    service_.on_stall = [&] {
      asio::post(io_, [&] { signal.emit(asio::cancellation_type::terminal); });
    };
    std::optional<std::exception_ptr> outcome;
    asio::co_spawn(
        io_, std::move(task),
        asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { outcome = e; }));
    io_.restart();
    io_.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(outcome.has_value()) << "the cancelled call did not end";
    return outcome.value_or(nullptr);
  }

  EchoService& service_ = shared().service;
  asio::io_context io_;
};

ProviderError provider_error(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const ProviderError& error) {
    return error;
  } catch (...) {
  }
  throw std::runtime_error("not a ProviderError");
}

template <typename E>
bool ended_with(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const E&) {
    return true;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "ended with " << typeid(other).name() << ": " << other.what();
  }
  return false;
}

EchoRequest request_of(std::string text, int count = 0) {
  EchoRequest request;
  request.set_text(std::move(text));
  request.set_count(count);
  return request;
}

TEST_F(GrpcTransportTest, UnaryCallCarriesMetadataAndAPastDeadline) {
  auto t = transport();
  GrpcCallOptions options;
  const auto attempt_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto attempt_wall = std::chrono::system_clock::now() + std::chrono::seconds(30);
  options.deadline = attempt_deadline;
  options.metadata = {{"x-api-key", "k1"}, {"x-trace", "t"}};
  EchoRequest request = request_of("hello");
  EchoReply reply = run(t.unary<EchoReply>("/qorv_test.echo.Echo/Say", request, options));
  EXPECT_EQ(reply.text(), "hello");
  using Meta = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(service_.last_metadata, (Meta{{"x-api-key", "k1"}, {"x-trace", "t"}}));
  // The wire deadline trails the attempt's, so the server sees a later one.
  ASSERT_TRUE(service_.last_deadline.has_value());
  EXPECT_GT(*service_.last_deadline, attempt_wall);
}

// A token fetched when asked: awaited, as a refreshing grant is.
class CountingTokenSource final : public qorv_clients::TokenSource {
 public:
  int fetches = 0;
  Task<qorv_clients::AccessToken> fetch() override {
    ++fetches;
    co_return qorv_clients::AccessToken{.token =
                                            qorv_core::Secret("tok-" + std::to_string(fetches))};
  }
};

// Credentials come from the authorizer, as on the HTTP families' requests: its headers join
// the call's own metadata, names in lower case, on every call kind; one that must be
// awaited serves unary calls, and a stream, which opens at once, refuses it before it starts.
TEST_F(GrpcTransportTest, CallsTakeTheirCredentialsFromTheAuthorizer) {
  using Meta = std::vector<std::pair<std::string, std::string>>;
  auto key =
      std::make_shared<qorv_clients::StaticHeaderAuthorizer>(std::vector<qorv_clients::Credential>{
          {.header = "X-Api-Key", .secret = qorv_core::Secret("k1"), .prefix = "Key "}});
  GrpcTransport keyed({.channel = channel(),
                       .errors = test_table(),
                       .authorizer = key,
                       .authority = "127.0.0.1:443"});
  GrpcCallOptions options;
  options.metadata = {{"x-trace", "t"}};
  // The server's view is ordered by name.
  const Meta expected{{"x-api-key", "Key k1"}, {"x-trace", "t"}};
  EchoRequest request = request_of("hello", 1);
  run(keyed.unary<EchoReply>("/qorv_test.echo.Echo/Say", request, options));
  EXPECT_EQ(service_.last_metadata, expected) << "unary";
  run([&]() -> Task<void> {
    auto stream = keyed.server_stream<EchoReply>("/qorv_test.echo.Echo/Count", request, options);
    while (co_await stream.next()) {
    }
  }());
  EXPECT_EQ(service_.last_metadata, expected) << "server stream";
  run([&]() -> Task<void> {
    auto upload = keyed.client_stream<EchoReply>("/qorv_test.echo.Echo/Gather", options);
    co_await upload.write(request);
    co_await upload.finish();
  }());
  EXPECT_EQ(service_.last_metadata, expected) << "client stream";

  auto source = std::make_shared<CountingTokenSource>();
  auto bearer = std::make_shared<qorv_clients::BearerTokenAuthorizer>(
      qorv_clients::BearerTokenOptions{.source = source, .header = "x-token"});
  GrpcTransport tokened({.channel = channel(), .errors = test_table(), .authorizer = bearer});
  for (int call = 0; call < 2; ++call) {
    run(tokened.unary<EchoReply>("/qorv_test.echo.Echo/Say", request));
    EXPECT_EQ(service_.last_metadata, (Meta{{"x-token", "Bearer tok-1"}}));
  }
  EXPECT_EQ(source->fetches, 1) << "the token is cached like an HTTP client's";
  service_.reset();
  auto refused = failure([&]() -> Task<void> {
    auto stream = tokened.server_stream<EchoReply>("/qorv_test.echo.Echo/Count", request);
    co_await stream.next();
  }());
  EXPECT_TRUE(ended_with<qorv_core::ValueError>(refused));
  EXPECT_FALSE(service_.record.seen("Count:started"));
}

TEST_F(GrpcTransportTest, ServerStreamGivesEveryMessageInOrderThenEnds) {
  auto t = transport();
  EchoRequest request = request_of("tick", 3);
  auto indices = run([&]() -> Task<std::vector<int>> {
    auto stream = t.server_stream<EchoReply>("/qorv_test.echo.Echo/Count", request);
    std::vector<int> seen;
    while (auto message = co_await stream.next()) seen.push_back(message->index());
    // Ended stays ended.
    EXPECT_FALSE((co_await stream.next()).has_value());
    co_return seen;
  }());
  EXPECT_EQ(indices, (std::vector<int>{0, 1, 2}));
}

// Far more messages than the client reads ahead, read by a reader that lets the library's
// thread run ahead between reads: every message in order, then the status that follows them.
TEST_F(GrpcTransportTest, AStreamLongerThanItsReadAheadKeepsOrderThenItsStatus) {
  auto t = transport();
  EchoRequest request = request_of("tick", 100);
  request.set_fail_code(14);
  request.set_fail_message("backend down");
  std::vector<int> seen;
  const auto error = failure([&]() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    auto stream = t.server_stream<EchoReply>("/qorv_test.echo.Echo/Count", request);
    while (auto message = co_await stream.next()) {
      seen.push_back(message->index());
      for (int i = 0; i < 3; ++i) co_await asio::post(executor, asio::use_awaitable);
    }
  }());
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(seen, expected);
  ASSERT_TRUE(error);
  EXPECT_EQ(provider_error(error).grpc_code, 14);
}

// A stream dropped while messages wait unread (and a read is outstanding) is cancelled on
// the wire and ends; the sanitizer's leak check sees the call released.
TEST_F(GrpcTransportTest, DroppingAStreamWithMessagesReadAheadCancelsIt) {
  auto t = transport();
  EchoRequest request = request_of("x", 60);
  request.set_stall(true);
  std::vector<int> seen;
  run([&]() -> Task<void> {
    auto stream = t.server_stream<EchoReply>("/qorv_test.echo.Echo/Count", request);
    for (int i = 0; i < 3; ++i) {
      if (auto message = co_await stream.next()) seen.push_back(message->index());
    }
  }());
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(service_.record.wait_for("Count:cancelled"));
}

TEST_F(GrpcTransportTest, ClientStreamSendsEveryMessageAndReadsTheOneReply) {
  auto t = transport();
  auto reply = run([&]() -> Task<EchoReply> {
    auto upload = t.client_stream<EchoReply>("/qorv_test.echo.Echo/Gather");
    for (const char* part : {"a", "b", "c"}) {
      EchoRequest chunk = request_of(part);
      co_await upload.write(chunk);
    }
    co_return co_await upload.finish();
  }());
  EXPECT_EQ(reply.text(), "abc");
  EXPECT_EQ(reply.index(), 3);
}

// Each status through the table, for every call kind: the class, the code, the message (the
// status's text form when the server gave none) and what read_status took from the trailers.
TEST_F(GrpcTransportTest, FailedStatusesBecomeTheTablesErrors) {
  struct Case {
    int code;
    std::string message;
    std::string type_name;
    std::string text_form;
  };
  const std::vector<Case> cases = {
      {14, "backend down", "echo.Unavailable", "StatusCode.UNAVAILABLE"},
      {8, "quota", "echo.RateLimited", "StatusCode.RESOURCE_EXHAUSTED"},
      {16, "", "echo.Unauthenticated", "StatusCode.UNAUTHENTICATED"},
      {4, "too slow", "echo.Timeout", "StatusCode.DEADLINE_EXCEEDED"},
      {3, "bad field", "echo.RpcError", "StatusCode.INVALID_ARGUMENT"},
  };
  auto t = transport();
  for (const auto& c : cases) {
    EchoRequest request = request_of("x", 2);
    request.set_fail_code(c.code);
    request.set_fail_message(c.message);
    const std::vector<std::exception_ptr> failures = {
        failure([&]() -> Task<void> {
          co_await t.unary<EchoReply>("/qorv_test.echo.Echo/Say", request);
        }()),
        failure([&]() -> Task<void> {
          auto stream = t.server_stream<EchoReply>("/qorv_test.echo.Echo/Count", request);
          int got = 0;
          while (co_await stream.next()) ++got;
          EXPECT_EQ(got, 2);  // the messages before the status arrive first
        }()),
        failure([&]() -> Task<void> {
          auto upload = t.client_stream<EchoReply>("/qorv_test.echo.Echo/Gather");
          co_await upload.write(request);
          co_await upload.finish();
        }()),
    };
    for (const auto& f : failures) {
      SCOPED_TRACE(c.text_form);
      ASSERT_TRUE(f);
      const ProviderError e = provider_error(f);
      EXPECT_EQ(e.type_name(), c.type_name);
      EXPECT_EQ(e.grpc_code, c.code);
      EXPECT_EQ(qorv_clients::grpc_status_text(*e.grpc_code), c.text_form);
      EXPECT_EQ(e.message(), c.message.empty() ? c.text_form : c.message);
      EXPECT_EQ(e.code, qorv_core::Json("scripted"));
    }
  }
}

// An answer over the channel's receive limit is refused by the library with
// RESOURCE_EXHAUSTED, the provider's rate-limit status: it is our size error instead, for a
// unary call and a stream alike. A server's own RESOURCE_EXHAUSTED, its refusal of a request
// over its limit too, stays the table's.
TEST_F(GrpcTransportTest, AnAnswerOverTheReceiveLimitIsTheSizeErrorNotTheRateLimit) {
  auto t = transport();
  EchoRequest big_answer = request_of("x", 1);
  big_answer.set_pad(5 << 20);
  const std::vector<std::exception_ptr> over = {
      failure([&]() -> Task<void> {
        co_await t.unary<EchoReply>("/qorv_test.echo.Echo/Say", big_answer);
      }()),
      failure([&]() -> Task<void> {
        auto stream = t.server_stream<EchoReply>("/qorv_test.echo.Echo/Count", big_answer);
        while (co_await stream.next()) {
        }
      }()),
  };
  for (const auto& f : over) {
    ASSERT_TRUE(f);
    const ProviderError e = provider_error(f);
    EXPECT_EQ(e.type_name(), "qorv_support.http.ResponseTooLarge");
    EXPECT_FALSE(e.grpc_code.has_value());
    EXPECT_NE(std::string(e.message()).find("over the limit of 4194304 bytes"), std::string::npos)
        << e.message();
  }

  const EchoRequest big_request = request_of(std::string(5 << 20, 'y'));
  auto refused = failure([&]() -> Task<void> {
    co_await t.unary<EchoReply>("/qorv_test.echo.Echo/Say", big_request);
  }());
  EXPECT_EQ(provider_error(refused).type_name(), "echo.RateLimited");
  EXPECT_EQ(provider_error(refused).grpc_code, 8);
}

// Per-call clients of equal settings share one channel, so one connection; other settings
// are another channel. One nobody holds goes once idle, and the next client makes a new one.
TEST_F(GrpcTransportTest, ClientsOfEqualSettingsShareOneChannelUntilItIsIdle) {
  const qorv_clients::GrpcChannelSettings settings{
      .target = "127.0.0.1:" + std::to_string(shared().port),
      .insecure = true,
      .int_arguments = {{"grpc.enable_retries", 0}}};
  auto other = settings;
  other.int_arguments.emplace_back("grpc.max_receive_message_length", 1 << 20);
  const EchoRequest request = request_of("x");
  auto call_through = [&](const qorv_clients::GrpcChannelSettings& s) {
    GrpcTransport t({.channel = qorv_clients::shared_grpc_channel(s), .errors = test_table()});
    EXPECT_EQ(run(t.unary<EchoReply>("/qorv_test.echo.Echo/Say", request)).text(), "x");
  };
  // A finished call lets go of its channel on the transport's teardown thread, soon after.
  auto drop_released = [](std::size_t want) {
    std::size_t dropped = 0;
    for (int i = 0; i < 2000 && dropped < want; ++i) {
      dropped += qorv_clients::drop_idle_grpc_channels(std::chrono::seconds(0));
      if (dropped < want) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return dropped;
  };
  qorv_clients::drop_idle_grpc_channels(std::chrono::seconds(0));
  for (int i = 0; i < 3; ++i) call_through(settings);
  EXPECT_EQ(service_.peers().size(), 1u);
  call_through(other);
  EXPECT_EQ(service_.peers().size(), 2u);
  EXPECT_EQ(qorv_clients::kept_grpc_channels(), 2u);

  {
    // A channel a client holds is never dropped, however long idle.
    auto held = qorv_clients::shared_grpc_channel(settings);
    EXPECT_EQ(drop_released(1), 1u);
    EXPECT_EQ(qorv_clients::drop_idle_grpc_channels(std::chrono::seconds(0)), 0u);
    EXPECT_EQ(qorv_clients::kept_grpc_channels(), 1u);
  }
  EXPECT_EQ(qorv_clients::drop_idle_grpc_channels(std::chrono::hours(1)), 0u);
  EXPECT_EQ(drop_released(1), 1u);
  EXPECT_EQ(qorv_clients::kept_grpc_channels(), 0u);
  call_through(settings);
  EXPECT_EQ(qorv_clients::kept_grpc_channels(), 1u);
  qorv_clients::drop_idle_grpc_channels(std::chrono::seconds(0));
}

TEST_F(GrpcTransportTest, ATableWithoutNamesGivesTheLibrarysClass) {
  GrpcTransport t({.channel = channel()});
  EchoRequest request = request_of("x");
  request.set_fail_code(14);
  auto f = failure(
      [&]() -> Task<void> { co_await t.unary<EchoReply>("/qorv_test.echo.Echo/Say", request); }());
  EXPECT_EQ(provider_error(f).type_name(), "grpc.aio.AioRpcError");
  EXPECT_EQ(provider_error(f).class_name(), "AioRpcError");
}

TEST_F(GrpcTransportTest, NoServerIsTheConnectionClass) {
  // A port that was just free and has nobody listening.
  asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  GrpcTransport t({.channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                  grpc::InsecureChannelCredentials()),
                   .errors = test_table()});
  EchoRequest request = request_of("x");
  auto f = failure(
      [&]() -> Task<void> { co_await t.unary<EchoReply>("/qorv_test.echo.Echo/Say", request); }());
  EXPECT_EQ(provider_error(f).type_name(), "echo.Unavailable");
  EXPECT_EQ(provider_error(f).grpc_code, 14);
}

// Out of descriptors, a call is the connection class and nothing is sent: the library would
// abort the process when it cannot make its wake-up descriptors.
TEST_F(GrpcTransportTest, NoFreeDescriptorIsTheConnectionClassWithNothingSent) {
  auto t = transport();
  EchoRequest request = request_of("x");
  request.set_fail_code(14);
  // The same failure's path once while descriptors are free (the sanitizers' first check of
  // a dynamic type needs one).
  auto warm = failure(
      [&]() -> Task<void> { co_await t.unary<EchoReply>("/qorv_test.echo.Echo/Say", request); }());
  EXPECT_EQ(provider_error(warm).type_name(), "echo.Unavailable");
  service_.reset();
  std::exception_ptr f;
  {
    qorv_testing::NoFreeDescriptors none;
    ASSERT_TRUE(none.exhausted());
    f = failure([&]() -> Task<void> {
      co_await t.unary<EchoReply>("/qorv_test.echo.Echo/Say", request);
    }());
  }
  const ProviderError e = provider_error(f);
  EXPECT_EQ(e.type_name(), "echo.Unavailable");
  EXPECT_EQ(e.grpc_code, 14);
  EXPECT_NE(std::string(e.message()).find("no free file descriptor"), std::string::npos)
      << e.message();
  EXPECT_FALSE(service_.record.seen("Say:started"));
}

// Descriptors in use just below the limit refuse no call while enough are free further down:
// the quick look at the top of the limit gives way to taking them one by one.
TEST_F(GrpcTransportTest, DescriptorsTakenAtTheLimitStillLetACallThroughWhenOthersAreFree) {
  auto t = transport();
  EchoRequest request = request_of("x");
  run([&]() -> Task<void> { co_await t.unary<EchoReply>("/qorv_test.echo.Echo/Say", request); }());
  int highest = -1;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      const int fd = std::atoi(entry->d_name);
      if (entry->d_name[0] != '.' && fd != ::dirfd(dir)) highest = std::max(highest, fd);
    }
    ::closedir(dir);
  }
  ASSERT_GE(highest, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int limit = highest + 1 + 64;
  if (static_cast<rlim_t>(limit) > saved.rlim_max) GTEST_SKIP() << "hard limit too low";
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(limit);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> taken;
  for (int fd = limit - 8; fd < limit; ++fd) {
    if (::dup2(STDERR_FILENO, fd) == fd) taken.push_back(fd);
  }
  EchoReply reply;
  std::exception_ptr f;
  try {
    reply = run([&]() -> Task<EchoReply> {
      co_return co_await t.unary<EchoReply>("/qorv_test.echo.Echo/Say", request);
    }());
  } catch (...) {
    f = std::current_exception();
  }
  for (int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(taken.size(), 8u);
  ASSERT_FALSE(f);
  EXPECT_EQ(reply.text(), "x");
}

// A fixed credential comes after the call's own metadata, also under the same name; one the
// library cannot send is refused at each call, with nothing sent, as the call's own is.
TEST_F(GrpcTransportTest, AFixedCredentialFollowsTheCallsMetadataAndIsCheckedLikeIt) {
  using Meta = std::vector<std::pair<std::string, std::string>>;
  auto fixed = [&](std::string secret) {
    return GrpcTransport(
        {.channel = channel(),
         .errors = test_table(),
         .authorizer = std::make_shared<qorv_clients::StaticHeaderAuthorizer>(
             std::vector<qorv_clients::Credential>{{.header = "X-Api-Key",
                                                    .secret = qorv_core::Secret(secret),
                                                    .prefix = "Key "}})});
  };
  EchoRequest request = request_of("x");
  GrpcCallOptions options;
  options.metadata = {{"x-api-key", "mine"}, {"x-trace", "t"}};
  auto keyed = fixed("k1");
  for (int call = 0; call < 2; ++call) {
    run(keyed.unary<EchoReply>("/qorv_test.echo.Echo/Say", request, options));
    EXPECT_EQ(service_.last_metadata,
              (Meta{{"x-api-key", "mine"}, {"x-api-key", "Key k1"}, {"x-trace", "t"}}));
  }
  service_.reset();
  auto bad = fixed("k\r\n1");
  for (int call = 0; call < 2; ++call) {
    auto f = failure([&]() -> Task<void> {
      co_await bad.unary<EchoReply>("/qorv_test.echo.Echo/Say", request);
    }());
    EXPECT_TRUE(ended_with<qorv_core::ValueError>(f)) << call;
  }
  EXPECT_FALSE(service_.record.seen("Say:started"));
}

TEST_F(GrpcTransportTest, MetadataTheLibraryCannotSendIsRefusedBeforeTheCall) {
  auto t = transport();
  EchoRequest request = request_of("x");
  for (auto metadata : std::vector<std::pair<std::string, std::string>>{
           {"X-Upper", "v"}, {"", "v"}, {"x-newline", "a\nb"}}) {
    GrpcCallOptions options;
    options.metadata = {metadata};
    auto f = failure([&]() -> Task<void> {
      co_await t.unary<EchoReply>("/qorv_test.echo.Echo/Say", request, options);
    }());
    EXPECT_TRUE(ended_with<qorv_core::ValueError>(f)) << metadata.first;
  }
  EXPECT_FALSE(service_.record.seen("Say:started"));
}

// A cancelled coroutine ends with CancelledError, and the server sees its call cancelled.
TEST_F(GrpcTransportTest, CancellingTheAwaitingCoroutineCancelsTheCallOnTheWire) {
  auto t = transport();
  EchoRequest stall = request_of("x", 1);
  stall.set_stall(true);

  auto unary = cancelled_at_stall(
      [&]() -> Task<void> { co_await t.unary<EchoReply>("/qorv_test.echo.Echo/Say", stall); }());
  EXPECT_TRUE(ended_with<qorv_core::CancelledError>(unary));
  EXPECT_TRUE(service_.record.wait_for("Say:cancelled"));

  int streamed = 0;
  auto stream = cancelled_at_stall([&]() -> Task<void> {
    auto s = t.server_stream<EchoReply>("/qorv_test.echo.Echo/Count", stall);
    while (co_await s.next()) ++streamed;
  }());
  EXPECT_TRUE(ended_with<qorv_core::CancelledError>(stream));
  EXPECT_LE(streamed, 1);
  EXPECT_TRUE(service_.record.wait_for("Count:cancelled"));

  auto upload = cancelled_at_stall([&]() -> Task<void> {
    auto u = t.client_stream<EchoReply>("/qorv_test.echo.Echo/Gather");
    co_await u.write(stall);
    co_await u.finish();
  }());
  EXPECT_TRUE(ended_with<qorv_core::CancelledError>(upload));
  EXPECT_TRUE(service_.record.wait_for("Gather:cancelled"));
}

TEST_F(GrpcTransportTest, DroppingAnOpenStreamCancelsItOnTheWire) {
  auto t = transport();
  EchoRequest request = request_of("x", 1);
  request.set_stall(true);
  run([&]() -> Task<void> {
    auto stream = t.server_stream<EchoReply>("/qorv_test.echo.Echo/Count", request);
    EXPECT_TRUE((co_await stream.next()).has_value());
  }());
  EXPECT_TRUE(service_.record.wait_for("Count:cancelled"));
}

// The attempt's own time-out ends a stalled call first: the caller sees the retry's
// TimeoutError, never the wire's DEADLINE_EXCEEDED, and the server sees the call cancelled.
TEST_F(GrpcTransportTest, TheAttemptTimeOutEndsAStalledCallBeforeTheWireDeadline) {
  auto t = transport();
  EchoRequest stall = request_of("x");
  stall.set_stall(true);
  auto f = failure([&]() -> Task<void> {
    GrpcCallOptions options;
    options.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    auto call = t.unary<EchoReply>("/qorv_test.echo.Echo/Say", stall, options);
    co_await qorv_core::with_timeout(std::move(call), 0.05);
  }());
  EXPECT_TRUE(ended_with<qorv_core::TimeoutError>(f));
  EXPECT_TRUE(service_.record.wait_for("Say:cancelled"));
}

// With nothing else bounding it, the wire deadline ends the call as the table's time-out,
// and the server's call is done.
TEST_F(GrpcTransportTest, AWireDeadlinePassedIsTheTimeoutClass) {
  auto t = transport(std::chrono::milliseconds(0));
  EchoRequest stall = request_of("x");
  stall.set_stall(true);
  auto f = failure([&]() -> Task<void> {
    GrpcCallOptions options;
    options.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    co_await t.unary<EchoReply>("/qorv_test.echo.Echo/Say", stall, options);
  }());
  ASSERT_TRUE(f);
  EXPECT_EQ(provider_error(f).type_name(), "echo.Timeout");
  EXPECT_EQ(provider_error(f).grpc_code, 4);
  EXPECT_TRUE(service_.record.wait_for("Say:cancelled"));
}

}  // namespace
