// Cancellation and time-outs of the core library around real network operations: every way of
// cancelling, at every point where an exchange can stall, against loopback peers.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qorv_core/async_sync.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_core/task_group.hpp"
#include "qorv_core/timeout.hpp"
#include "qorv_support/http/client.hpp"
#include "qorv_support/websocket/client.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scripted_run.hpp"
#include "tests/testing/websocket_server.hpp"

namespace layer_cancellation_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qorv_core::Task;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
using End = ScriptedResponse::End;

constexpr double DEADLINE_SECONDS = 0.05;
constexpr auto DEADLINE = 50ms;
// Only keeps a broken run from hanging: what is judged is the outcome's class and that the
// peer saw the close, never how long it took (a loaded machine stretches any margin).
constexpr auto HANG_GUARD = 20s;

enum class Method {
  TIMEOUT,        // with_timeout expires
  RETRY_TIMEOUT,  // retry's per-attempt time-out expires (no attempts left)
  OUTSIDE,        // an Asio cancellation signal of the awaiting coroutine
  RETRY_OUTSIDE,  // the same, around a retry that has attempts left
  TASK_CANCEL,    // TaskHandle::cancel() of the child doing the exchange
  SIBLING_FAILS,  // a sibling of that child fails
};

const char* name(Method m) {
  switch (m) {
    case Method::TIMEOUT:
      return "with_timeout";
    case Method::RETRY_TIMEOUT:
      return "retry time-out";
    case Method::OUTSIDE:
      return "outside cancel";
    case Method::RETRY_OUTSIDE:
      return "outside cancel of retry";
    case Method::TASK_CANCEL:
      return "task cancel";
    case Method::SIBLING_FAILS:
      return "sibling fails";
  }
  return "?";
}

// What the caller saw: the error class (ExceptionGroup with its members' classes), or "ok".
std::string describe(const std::exception_ptr& e) {
  if (!e) return "ok";
  try {
    std::rethrow_exception(e);
  } catch (const qorv_core::ExceptionGroup& g) {
    std::string out = "ExceptionGroup[";
    for (std::size_t i = 0; i < g.exceptions().size(); ++i) {
      out += (i ? "," : "") + qorv_core::error_class_name(g.exceptions()[i]);
    }
    return out + "]";
  } catch (...) {
  }
  return qorv_core::error_class_name(e);
}

using Op = std::function<Task<void>()>;

Task<void> sleep_then_fail() {
  co_await qorv_core::sleep_for(DEADLINE);
  throw qorv_core::ValueError("sibling failed");
}

// Runs `op` under `method` on the loop; how it ended.
std::string run_cancelled(asio::io_context& io, const Op& op, Method method) {
  std::optional<std::string> outcome;
  asio::cancellation_signal outside;
  auto body = [&]() -> Task<void> {
    switch (method) {
      case Method::TIMEOUT:
      case Method::OUTSIDE:
        co_await qorv_core::with_timeout(op(), method == Method::TIMEOUT
                                                   ? std::optional<double>(DEADLINE_SECONDS)
                                                   : std::optional<double>(30.0));
        break;
      case Method::RETRY_TIMEOUT:
      case Method::RETRY_OUTSIDE: {
        qorv_core::RetryConfig config;
        config.timeout = method == Method::RETRY_TIMEOUT ? DEADLINE_SECONDS : 30.0;
        config.max_retries = method == Method::RETRY_TIMEOUT ? 0 : 3;
        co_await qorv_core::retry(op, config);
        break;
      }
      case Method::TASK_CANCEL: {
        std::function<Task<void>(qorv_core::TaskGroup&)> group_body =
            [&](qorv_core::TaskGroup& tg) -> Task<void> {
          auto child = tg.spawn(op());
          co_await qorv_core::sleep_for(DEADLINE);
          child.cancel();
          co_await child.wait();  // the child's own outcome: CancelledError
        };
        // The group itself ends without error: the cancelled child is no error of it.
        std::exception_ptr child_error;
        std::function<Task<void>(qorv_core::TaskGroup&)> outer =
            [&](qorv_core::TaskGroup& tg) -> Task<void> {
          try {
            co_await group_body(tg);
          } catch (...) {
            child_error = std::current_exception();
          }
        };
        co_await qorv_core::TaskGroup::run(outer);
        if (child_error) std::rethrow_exception(child_error);
        break;
      }
      case Method::SIBLING_FAILS: {
        std::function<Task<void>(qorv_core::TaskGroup&)> group_body =
            [&](qorv_core::TaskGroup& tg) -> Task<void> {
          tg.spawn(op());
          tg.spawn(sleep_then_fail());
          co_return;
        };
        co_await qorv_core::TaskGroup::run(group_body);
        break;
      }
    }
  };
  asio::co_spawn(io, body(),
                 asio::bind_cancellation_slot(
                     outside.slot(), [&](std::exception_ptr e) { outcome = describe(e); }));
  asio::steady_timer t(io, DEADLINE);
  if (method == Method::OUTSIDE || method == Method::RETRY_OUTSIDE) {
    t.async_wait(
        [&](boost::system::error_code) { outside.emit(asio::cancellation_type::terminal); });
  }
  io.restart();
  io.run_for(HANG_GUARD);
  return outcome.value_or("did not finish");
}

const char* expected_for(Method m) {
  switch (m) {
    case Method::TIMEOUT:
    case Method::RETRY_TIMEOUT:
      return "TimeoutError";
    case Method::OUTSIDE:
    case Method::RETRY_OUTSIDE:
    case Method::TASK_CANCEL:
      return "CancelledError";
    case Method::SIBLING_FAILS:
      return "ExceptionGroup[ValueError]";
  }
  return "?";
}

const Method ALL_METHODS[] = {Method::TIMEOUT,       Method::RETRY_TIMEOUT, Method::OUTSIDE,
                              Method::RETRY_OUTSIDE, Method::TASK_CANCEL,   Method::SIBLING_FAILS};

TEST(LayerCancellation, HttpExchangeEndsWithTheCallersErrorAndClosesAtOnce) {
  struct Stall {
    const char* name;
    ScriptedResponse response;
    bool stream;  // read through ResponseStream::next instead of send
  };
  const Stall stalls[] = {
      {"no response", ScriptedResponse::stall(), false},
      {"inside the header", ScriptedResponse::raw("HTTP/1.1 200 OK\r\nContent-Ty", End::STALL),
       false},
      {"inside the body",
       ScriptedResponse::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", End::STALL),
       false},
      {"between stream chunks",
       ScriptedResponse::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
                             End::STALL),
       true},
  };
  for (const auto& stall : stalls) {
    for (Method method : ALL_METHODS) {
      SCOPED_TRACE(std::string(stall.name) + " / " + name(method));
      ScriptedHttpServer server({{.response = stall.response}});
      asio::io_context io;  // outlives the client, whose ticker runs on it
      auto http = std::make_shared<qorv_support::http::Client>();
      const std::string url = server.url("/");
      const bool stream = stall.stream;
      Op op = [http, url, stream]() -> Task<void> {
        // The client's own time-out lies past the hang guard: only `method` can end the wait.
        qorv_support::http::Request req{.url = url, .timeout = std::chrono::seconds(60)};
        if (!stream) {
          co_await http->send(std::move(req));
          co_return;
        }
        auto s = co_await http->stream(std::move(req));
        while (co_await s.next()) {
        }
      };
      EXPECT_EQ(run_cancelled(io, op, method), expected_for(method));
      // The peer sees the connection end, and nothing was retried.
      EXPECT_TRUE(server.wait_for_peer_closes(1, HANG_GUARD));
      EXPECT_EQ(server.connections(), 1u);
    }
  }
}

TEST(LayerCancellation, WebSocketReceiveEndsWithTheCallersErrorAndClosesAtOnce) {
  struct Stall {
    const char* name;
    qorv_testing::WebSocketScript script;
  };
  const Stall stalls[] = {
      {"nothing sent", qorv_testing::WebSocketScript().expect_disconnect()},
      // A text frame announcing five bytes, of which two arrive.
      {"inside a frame",
       qorv_testing::WebSocketScript().send_raw(std::string("\x81\x05he", 4)).expect_disconnect()},
  };
  for (const auto& stall : stalls) {
    for (Method method : ALL_METHODS) {
      SCOPED_TRACE(std::string(stall.name) + " / " + name(method));
      qorv_testing::WebSocketServer server({stall.script});
      asio::io_context io;
      // Connected before any deadline is armed: what is cancelled is the receive, and a slow
      // upgrade on a loaded machine cannot put the cancellation first.
      auto ws = qorv_testing::run_on(
          io, qorv_support::websocket::Connection::connect(server.url("/")), HANG_GUARD);
      Op op = [&ws]() -> Task<void> { co_await ws->receive(); };
      EXPECT_EQ(run_cancelled(io, op, method), expected_for(method));
      EXPECT_FALSE(ws->is_open()) << "closed by the time the caller resumed";
      ASSERT_TRUE(server.wait(HANG_GUARD));
      EXPECT_TRUE(server.connection(0).disconnected);
    }
  }
}

struct Tally {
  int finished = 0;
  std::vector<std::string> wrong;
};

Task<void> read_stream(std::shared_ptr<qorv_support::http::Client> http, std::string url) {
  qorv_support::http::Request req{.url = std::move(url), .timeout = std::chrono::seconds(60)};
  auto s = co_await http->stream(std::move(req));
  while (co_await s.next()) {
  }
}

Task<void> one_request(std::shared_ptr<qorv_support::http::Client> http, std::string url,
                       double limit_ms, Tally& tally) {
  std::exception_ptr error;
  try {
    co_await qorv_core::with_timeout(read_stream(http, url), limit_ms / 1000.0);
  } catch (...) {
    error = std::current_exception();
  }
  if (qorv_core::error_class_name(error) != "TimeoutError") tally.wrong.push_back(describe(error));
  ++tally.finished;
}

// Many concurrent requests with tiny random deadlines: every one ends, as a time-out. Some
// deadlines fall while a read completes, which once lost the cancellation and left the request
// waiting on a peer that never answers (the silent peer stalls past the loop's guard; the
// trickling stream would end as a success).
TEST(LayerCancellation, TinyDeadlinesUnderConcurrencyAreNeverLost) {
  struct Peer {
    const char* name;
    std::function<ScriptedResponse()> response;
  };
  const Peer peers[] = {
      {"silent", [] { return ScriptedResponse::stall(60s); }},
      {"trickling stream",
       [] {
         return ScriptedResponse::streamed(200, {}, std::vector<std::string>(2000, "x"), 1ms);
       }},
  };
  constexpr int WAVES = 10;
  constexpr int CONCURRENT = 20;
  for (const auto& peer : peers) {
    SCOPED_TRACE(peer.name);
    qorv_testing::ServerOptions options;
    options.record_requests = false;
    options.fallback = [&peer](const qorv_testing::ReceivedRequest&) { return peer.response(); };
    ScriptedHttpServer server({}, options);
    const std::string url = server.url("/");
    std::mt19937 rng(12345);
    std::uniform_real_distribution<double> deadline_ms(0.1, 2.0);
    for (int wave = 0; wave < WAVES; ++wave) {
      asio::io_context io;
      auto http = std::make_shared<qorv_support::http::Client>();
      Tally tally;
      for (int i = 0; i < CONCURRENT; ++i) {
        asio::co_spawn(io, one_request(http, url, deadline_ms(rng), tally), asio::detached);
      }
      io.run_for(HANG_GUARD);
      EXPECT_EQ(tally.finished, CONCURRENT) << "wave " << wave << ": some requests never ended";
      EXPECT_TRUE(tally.wrong.empty())
          << "wave " << wave << ": " << (tally.wrong.empty() ? "" : tally.wrong[0]);
      if (tally.finished != CONCURRENT) break;
    }
  }
}

// The narrow window itself, made deterministic: the operation a child waits on completes and
// the child is cancelled before its handler runs. The cancellation must not vanish.
TEST(LayerCancellation, CancellationBetweenCompletionAndHandlerIsKept) {
  asio::io_context io;
  std::string outcome = "did not finish";
  auto body = [&]() -> Task<void> {
    qorv_core::AsyncEvent ready;
    std::function<Task<void>(qorv_core::TaskGroup&)> group_body =
        [&](qorv_core::TaskGroup& tg) -> Task<void> {
      auto waiter = [&]() -> Task<void> {
        co_await ready.wait();
        co_await qorv_core::sleep_for(30s);  // must be interrupted
      };
      auto child = tg.spawn(waiter());
      co_await qorv_core::sleep_for(5ms);
      // One turn of the loop: the wait completes, then the child is cancelled.
      ready.set();
      child.cancel();
      try {
        co_await child.wait();
        outcome = "ok";
      } catch (...) {
        outcome = describe(std::current_exception());
      }
    };
    co_await qorv_core::TaskGroup::run(group_body);
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run_for(5s);
  EXPECT_EQ(outcome, "CancelledError");
}

}  // namespace layer_cancellation_test
