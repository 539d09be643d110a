#include "qorv_clients/transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "qorv_core/timeout.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scripted_run.hpp"

namespace transport_test {

using namespace std::chrono_literals;
using qorv_clients::ErrorResponse;
using qorv_clients::ErrorTable;
using qorv_clients::Frame;
using qorv_clients::FrameStream;
using qorv_clients::ProviderError;
using qorv_clients::Transport;
using qorv_clients::TransportOptions;
using qorv_core::Json;
using qorv_core::Task;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

// A table in the manner of the providers that name errors beyond the status: a header
// (an AWS-style error type), the body's own type field, or the body's error.status.
ErrorTable naming_table() {
  ErrorTable table;
  table.status_type_name = [](int status) {
    return status >= 500 ? std::string("p.ServerError") : std::string("p.ClientError");
  };
  table.timeout_type_name = "p.TimeoutError";
  table.connection_type_name = "p.ConnectionError";
  table.read_response = [](ProviderError& error, const ErrorResponse& response) {
    if (auto header = response.headers.get("x-error-type")) {
      error.set_type_name("p." + std::string(*header));
    }
    if (!response.body || !response.body->is_object()) return;
    const Json& body = *response.body;
    if (auto type = body.find("__type"); type != body.end() && type->is_string()) {
      error.set_type_name("p." + type->get<std::string>());
    }
    if (auto err = body.find("error"); err != body.end() && err->is_object()) {
      if (auto status = err->find("status"); status != err->end()) {
        error.status = *status;
        error.set_type_name("p." + status->get<std::string>());
      }
      if (auto code = err->find("code"); code != err->end()) error.code = *code;
    }
    if (auto m = body.find("Message"); m != body.end() && m->is_string()) {
      error.set_message(m->get<std::string>());
    }
  };
  return table;
}

TransportOptions options_with(ErrorTable table) {
  TransportOptions options;
  options.timeout = 2s;
  options.errors = std::move(table);
  return options;
}

ProviderError provider_error(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const ProviderError& error) {
    return error;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "not a ProviderError: " << other.what();
  }
  return ProviderError("none", "none");
}

std::exception_ptr failure_of_send(TransportOptions options, std::string url) {
  return qorv_testing::run_for(
      [&]() -> Task<void> {
        Transport transport(std::move(options));
        qorv_support::http::Request request;
        request.url = url;
        co_await transport.send(std::move(request));
      },
      10s);
}

TEST(Transport, TheTableNamesAnErrorFromTheStatusAHeaderOrTheBody) {
  struct Case {
    const char* what;
    ScriptedResponse response;
    const char* type_name;
    const char* message;
    Json code;
  };
  std::vector<Case> cases;
  cases.push_back({"status alone", ScriptedResponse::text(503, "down"), "p.ServerError", "down",
                   nullptr});
  cases.push_back({"error type header",
                   ScriptedResponse::json(400, R"({"message":"slow"})",
                                          {{"x-error-type", "ThrottlingException"}}),
                   "p.ThrottlingException", "slow", nullptr});
  cases.push_back({"body type field",
                   ScriptedResponse::json(400, R"({"__type":"ValidationException","Message":"bad"})"),
                   "p.ValidationException", "bad", nullptr});
  cases.push_back({"body error status",
                   ScriptedResponse::json(
                       429, R"({"error":{"code":429,"message":"quota","status":"RESOURCE_EXHAUSTED"}})"),
                   "p.RESOURCE_EXHAUSTED", "quota", 429});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHttpServer server({{.response = c.response}});
    ProviderError e = provider_error(failure_of_send(options_with(naming_table()), server.url("/")));
    EXPECT_EQ(e.type_name(), c.type_name);
    EXPECT_EQ(e.message(), c.message);
    ASSERT_TRUE(e.status_code);
    ASSERT_TRUE(e.response);
    EXPECT_EQ(e.response->status_code, *e.status_code);
    if (!c.code.is_null()) {
      EXPECT_EQ(e.code, c.code);
    }
  }
}

TEST(Transport, TransportFailuresTakeTheTablesTimeOutAndConnectionNames) {
  ScriptedHttpServer server({{.response = ScriptedResponse::stall(5s)},
                             {.response = ScriptedResponse::json(200, "{}").truncate(20)}});
  TransportOptions stalled = options_with(naming_table());
  stalled.timeout = 150ms;
  EXPECT_EQ(provider_error(failure_of_send(std::move(stalled), server.url("/"))).type_name(),
            "p.TimeoutError");
  EXPECT_EQ(provider_error(failure_of_send(options_with(naming_table()), server.url("/"))).type_name(),
            "p.ConnectionError");
  // Without names of its own a table keeps the HTTP layer's.
  ScriptedHttpServer again({{.response = ScriptedResponse::stall(5s)}});
  TransportOptions plain;
  plain.timeout = 150ms;
  EXPECT_EQ(provider_error(failure_of_send(std::move(plain), again.url("/"))).type_name(),
            "httpx.ReadTimeout");
}

TEST(Transport, ABodyOverTheLimitIsTheHttpLayersTooLargeError) {
  const std::string big(4096, 'x');
  ScriptedHttpServer server({{.response = ScriptedResponse::json(200, "\"" + big + "\"")},
                             {.response = ScriptedResponse::json(200, "\"" + big + "\"")}});
  TransportOptions options = options_with(naming_table());
  options.max_body_size = 1024;
  ProviderError e = provider_error(failure_of_send(std::move(options), server.url("/")));
  EXPECT_EQ(e.type_name(), "qorv_support.http.ResponseTooLarge");
  // The default limit is generous: the same body passes.
  EXPECT_EQ(failure_of_send(options_with(naming_table()), server.url("/")), nullptr);
}

TEST(Transport, CancellationIsPassedThroughNeverAsAProviderError) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed);
    ScriptedHttpServer server(
        {{.response = streamed ? ScriptedResponse::raw(
                                     "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                     "Transfer-Encoding: chunked\r\n\r\n9\r\ndata: 1\n\n\r\n",
                                     ScriptedResponse::End::STALL)
                               : ScriptedResponse::stall(5s)}});
    boost::asio::io_context io;
    boost::asio::cancellation_signal signal;
    std::optional<std::exception_ptr> outcome;
    auto task = [&]() -> Task<void> {
      Transport transport(options_with(naming_table()));
      qorv_support::http::Request request;
      request.url = server.url("/");
      if (!streamed) {
        co_await transport.send(std::move(request));
        co_return;
      }
      FrameStream frames = co_await transport.open_sse(std::move(request));
      while (co_await frames.next()) {
      }
    };
    boost::asio::co_spawn(io, task(),
                          boost::asio::bind_cancellation_slot(
                              signal.slot(), [&](std::exception_ptr e) { outcome = e; }));
    boost::asio::steady_timer timer(io, 100ms);
    timer.async_wait([&](auto) { signal.emit(boost::asio::cancellation_type::terminal); });
    io.run_for(5s);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_THROW(std::rethrow_exception(*outcome), qorv_core::CancelledError);
    EXPECT_TRUE(server.wait_for_peer_closes(1, 20s));
  }
}

TEST(Transport, ACutStreamIsReportedAndAResetIsAConnectionError) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
  // Closed in the middle of the second event: the first is delivered, the cut is reported.
  // Then a reset after the first chunk of a chunked body.
  ScriptedHttpServer server(
      {{.response = ScriptedResponse::raw(head + "\r\ndata: one\n\ndata: tw",
                                          ScriptedResponse::End::CLOSE)},
       {.response = ScriptedResponse::raw(
            head + "Transfer-Encoding: chunked\r\n\r\nB\r\ndata: one\n\n\r\n",
            ScriptedResponse::End::RESET)}});
  std::vector<std::string> data;
  bool truncated = false;
  qorv_testing::run_for(
      [&]() -> Task<void> {
        Transport transport(options_with(naming_table()));
        qorv_support::http::Request request;
        request.url = server.url("/");
        FrameStream frames = co_await transport.open_sse(std::move(request));
        while (std::optional<Frame> frame = co_await frames.next()) data.push_back(frame->data);
        truncated = frames.truncated();
      },
      10s);
  EXPECT_THAT(data, ::testing::ElementsAre("one"));
  EXPECT_TRUE(truncated);

  ProviderError reset = provider_error(qorv_testing::run_for(
      [&]() -> Task<void> {
        Transport transport(options_with(naming_table()));
        qorv_support::http::Request request;
        request.url = server.url("/");
        FrameStream frames = co_await transport.open_sse(std::move(request));
        while (co_await frames.next()) {
        }
      },
      10s));
  EXPECT_EQ(reset.type_name(), "p.ConnectionError");
}

TEST(Transport, AStreamedErrorStatusIsReadWholeAndNamedByTheTable) {
  ScriptedHttpServer server({{.response = ScriptedResponse::json(
                                  400, R"({"__type":"ValidationException","Message":"no"})")}});
  ProviderError e = provider_error(qorv_testing::run_for(
      [&]() -> Task<void> {
        Transport transport(options_with(naming_table()));
        qorv_support::http::Request request;
        request.url = server.url("/");
        FrameStream frames = co_await transport.open_sse(std::move(request));
      },
      10s));
  EXPECT_EQ(e.type_name(), "p.ValidationException");
  EXPECT_EQ(e.message(), "no");
}

// Under a bounded call (a retry's attempt) whose deadline falls no later than the transport's
// own time-out, that deadline alone ends a stalled request: the caller sees its TimeoutError
// every time, never the table's time-out, and the server sees the connection close. A shorter
// transport time-out still ends each wait, as the table's time-out.
TEST(Transport, AStallUnderADeadlineIsEndedByThatDeadlineAlone) {
  const std::string sse_head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Shape {
    const char* what;
    ScriptedResponse response;
    bool streamed;
  };
  const std::vector<Shape> shapes = {
      {"no answer", ScriptedResponse::stall(10s), false},
      {"a stream with no answer", ScriptedResponse::stall(10s), true},
      {"a stream stalled after an event",
       ScriptedResponse::raw(sse_head + "9\r\ndata: 1\n\n\r\n", ScriptedResponse::End::STALL),
       true},
  };
  auto attempt = [](TransportOptions options, std::string url, bool streamed,
                    double limit) -> std::exception_ptr {
    return qorv_testing::run_for(
        [&]() -> Task<void> {
          auto call = [&]() -> Task<void> {
            Transport transport(std::move(options));
            qorv_support::http::Request request;
            request.url = url;
            if (!streamed) {
              co_await transport.send(std::move(request));
              co_return;
            }
            FrameStream frames = co_await transport.open_sse(std::move(request));
            while (co_await frames.next()) {
            }
          };
          co_await qorv_core::with_timeout(call(), limit);
        },
        20s);
  };
  for (double limit : {0.05, 0.2, 0.5}) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(std::string(shape.what) + ", limit " + std::to_string(limit));
      ScriptedHttpServer server({{.response = shape.response}});
      TransportOptions options = options_with(naming_table());
      options.timeout = std::chrono::milliseconds(std::llround(limit * 1000));
      std::exception_ptr e = attempt(std::move(options), server.url("/"), shape.streamed, limit);
      EXPECT_THROW(std::rethrow_exception(e), qorv_core::TimeoutError);
      EXPECT_TRUE(server.wait_for_peer_closes(1, 5s));
    }
  }
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(std::string(shape.what) + ", a shorter transport time-out");
    ScriptedHttpServer server({{.response = shape.response}});
    TransportOptions options = options_with(naming_table());
    options.timeout = 50ms;
    EXPECT_EQ(provider_error(attempt(std::move(options), server.url("/"), shape.streamed, 10.0))
                  .type_name(),
              "p.TimeoutError");
  }
}

}  // namespace transport_test
