#include "qorv_clients/anthropic/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "tests/qorv_clients/client_testing.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scripted_run.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace client_test {

using client_testing::failure_of;
using client_testing::provider_error;
using client_testing::run;
using namespace std::chrono_literals;
using qorv_clients::ProviderError;
using qorv_clients::anthropic::Client;
using qorv_clients::anthropic::ClientOptions;
using qorv_clients::anthropic::EventStream;
using qorv_core::Json;
using qorv_core::Task;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* KEY = "sk-ant-test-0123456789";

ClientOptions options_for(const ScriptedHttpServer& server) {
  ClientOptions options;
  options.api_key = qorv_core::Secret(KEY);
  options.base_url = server.url("");
  options.timeout = 2s;
  return options;
}

Json hello() {
  return {{"model", "claude-sonnet-4-6"},
          {"max_tokens", 64},
          {"messages", {{{"role", "user"}, {"content", "Hello"}}}}};
}

std::string sse_of(const std::vector<Json>& events) {
  std::string out;
  for (const Json& e : events) {
    out += "event: " + e["type"].get<std::string>() + "\ndata: " + e.dump() + "\n\n";
  }
  return out;
}

std::vector<Json> transcript() {
  return {
      {{"type", "message_start"},
       {"message", {{"id", "msg_1"}, {"role", "assistant"}, {"content", Json::array()}}}},
      {{"type", "content_block_start"}, {"index", 0},
       {"content_block", {{"type", "text"}, {"text", ""}}}},
      {{"type", "ping"}},
      {{"type", "content_block_delta"}, {"index", 0},
       {"delta", {{"type", "text_delta"}, {"text", "Hé"}}}},
      {{"type", "content_block_delta"}, {"index", 0},
       {"delta", {{"type", "text_delta"}, {"text", "llo"}}}},
      {{"type", "content_block_stop"}, {"index", 0}},
      {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}},
       {"usage", {{"output_tokens", 2}}}},
      {{"type", "message_stop"}},
  };
}

TEST(AnthropicClient, SendsTheKeyVersionBetasAndCallerHeadersAndTakesTheCallKeywordsOutOfTheBody) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/messages?trace=on",
        .check =
            [](const ReceivedRequest& r) {
              EXPECT_EQ(r.headers.get("x-api-key"), KEY);
              EXPECT_EQ(r.headers.get("anthropic-version"), "2023-06-01");
              EXPECT_EQ(r.headers.get("anthropic-beta"),
                        "files-api-2025-04-14,code-execution-2025-08-25");
              EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
              EXPECT_EQ(r.headers.get("Accept"), "application/json");
              EXPECT_EQ(r.headers.get("X-Team"), "blue");
              EXPECT_EQ(r.headers.get("X-Call"), "1");
              EXPECT_FALSE(r.headers.contains("Authorization"));
              Json expected = hello();
              expected["metadata"] = {{"user_id", "u"}};
              EXPECT_EQ(Json::parse(r.body), expected);
            },
        .response = ScriptedResponse::json(200, R"({"id":"msg_1","content":[]})")}});
  ClientOptions options = options_for(server);
  options.default_headers.add("X-Team", "blue");
  // Neither a default header nor an extra header replaces the key.
  options.default_headers.add("x-api-key", "sk-other");
  Json result = run([&]() -> Task<Json> {
    Client client(std::move(options));
    Json params = hello();
    params["betas"] = {"files-api-2025-04-14", "code-execution-2025-08-25"};
    params["extra_headers"] = {{"X-Call", "1"}, {"x-api-key", "sk-third"}};
    params["extra_query"] = {{"trace", "on"}};
    params["extra_body"] = {{"metadata", {{"user_id", "u"}}}};
    params["timeout"] = 5;
    co_return co_await client.messages_create(std::move(params));
  }());
  EXPECT_EQ(result["id"], "msg_1");
  server.verify();
}

TEST(AnthropicClient, CountTokensAddsItsBetaAndModelsRetrieveEscapesTheName) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/messages/count_tokens",
        .check =
            [](const ReceivedRequest& r) {
              EXPECT_EQ(r.headers.get("anthropic-beta"),
                        "skills-2025-10-02,token-counting-2024-11-01");
              EXPECT_FALSE(Json::parse(r.body).contains("betas"));
            },
        .response = ScriptedResponse::json(200, R"({"input_tokens":12})")},
       {.method = "GET",
        .target = "/v1/models/claude%2F..%2Fx",
        .check = [](const ReceivedRequest& r) { EXPECT_TRUE(r.body.empty()); },
        .response = ScriptedResponse::json(200, R"({"id":"m","max_input_tokens":200000})")}});
  auto [count, model] = run([&]() -> Task<std::pair<Json, Json>> {
    Client client(options_for(server));
    Json params = hello();
    params.erase("max_tokens");
    params["betas"] = {"skills-2025-10-02"};
    Json c = co_await client.messages_count_tokens(std::move(params));
    Json m = co_await client.models_retrieve("claude/../x");
    co_return std::pair{c, m};
  }());
  EXPECT_EQ(count["input_tokens"], 12);
  EXPECT_EQ(model["max_input_tokens"], 200000);
  server.verify();
}

TEST(AnthropicClient, CallKeywordsOfTheWrongShapeAreRefusedByNameAndNothingIsSent) {
  const std::pair<const char*, Json> cases[] = {
      {"betas", "files-api-2025-04-14"},   {"betas", Json::array({1})},
      {"extra_headers", Json::array()},    {"extra_headers", {{"X", 1}}},
      {"extra_query", "a=b"},              {"extra_body", Json::array()},
      {"timeout", -1},                     {"timeout", "30"},
  };
  ScriptedHttpServer server({});
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(std::string(key) + "=" + value.dump());
    std::exception_ptr e = failure_of(options_for(server), [&](Client& c) -> Task<void> {
      Json params = hello();
      params[key] = value;
      co_await c.messages_create(std::move(params));
    });
    try {
      std::rethrow_exception(e);
    } catch (const qorv_core::ValueError& error) {
      EXPECT_THAT(error.what(), HasSubstr(std::string("`") + key + "`"));
    } catch (...) {
      ADD_FAILURE() << "not a ValueError";
    }
  }
  EXPECT_TRUE(server.received().empty());
  EXPECT_THROW(run([&]() -> Task<Json> {
                 Client client(options_for(server));
                 Json params = hello();
                 params["stream"] = true;
                 co_return co_await client.messages_create(std::move(params));
               }()),
               qorv_core::ValueError);
}

TEST(AnthropicClient, StatusErrorsCarryTheClassTheProvidersMessageAndTheWholeBody) {
  struct Case {
    int status;
    const char* type;
    const char* name;
  };
  const Case table[] = {
      {400, "invalid_request_error", "anthropic.BadRequestError"},
      {401, "authentication_error", "anthropic.AuthenticationError"},
      {403, "permission_error", "anthropic.PermissionDeniedError"},
      {404, "not_found_error", "anthropic.NotFoundError"},
      {409, "invalid_request_error", "anthropic.ConflictError"},
      {413, "request_too_large", "anthropic.APIStatusError"},
      {422, "invalid_request_error", "anthropic.UnprocessableEntityError"},
      {429, "rate_limit_error", "anthropic.RateLimitError"},
      {500, "api_error", "anthropic.InternalServerError"},
      {529, "overloaded_error", "anthropic.InternalServerError"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.status);
    const Json body = {{"type", "error"},
                       {"error", {{"type", c.type}, {"message", "Internal server error"}}}};
    ScriptedHttpServer server(
        {{.response = ScriptedResponse::json(c.status, body.dump(), {{"retry-after", "4"}})}});
    ProviderError e = provider_error(failure_of(options_for(server), [](Client& client) -> Task<void> {
      Json params = hello();
      co_await client.messages_create(std::move(params));
    }));
    EXPECT_EQ(e.type_name(), c.name);
    EXPECT_EQ(e.message(), "Internal server error");
    EXPECT_EQ(e.status_code, c.status);
    EXPECT_EQ(e.code, Json(c.type));
    ASSERT_TRUE(e.body.has_value());
    EXPECT_EQ(*e.body, body);
    ASSERT_TRUE(e.response.has_value());
    EXPECT_EQ(e.response->headers.get("retry-after"), "4");
  }
}

TEST(AnthropicClient, TheKeyReachesNoErrorTextBodyOrOptionMessage) {
  // A provider that echoes the key in its error body.
  const std::string echoed = std::string(R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key )") +
                             KEY + R"("}})";
  ScriptedHttpServer server({{.response = ScriptedResponse::json(401, echoed)},
                             {.response = ScriptedResponse::raw("HTTP/1.1 200 OK\r\n", ScriptedResponse::End::RESET)}});
  ProviderError e = provider_error(failure_of(options_for(server), [](Client& client) -> Task<void> {
    co_await client.models_retrieve("m");
  }));
  EXPECT_EQ(e.type_name(), "anthropic.AuthenticationError");
  EXPECT_THAT(e.what(), Not(HasSubstr(KEY)));
  EXPECT_THAT(e.body->dump(), Not(HasSubstr(KEY)));
  EXPECT_THAT(e.attributes().dump(), Not(HasSubstr(KEY)));
  ProviderError cut = provider_error(failure_of(options_for(server), [](Client& client) -> Task<void> {
    co_await client.models_retrieve("m");
  }));
  EXPECT_EQ(cut.type_name(), "anthropic.APIConnectionError");
  EXPECT_THAT(cut.what(), Not(HasSubstr(KEY)));

  ClientOptions bad = options_for(server);
  bad.api_key = qorv_core::Secret(std::string(KEY) + "\r\nX-Evil: 1");
  try {
    Client client(std::move(bad));
    ADD_FAILURE() << "a key with a line break was accepted";
  } catch (const qorv_core::ValueError& error) {
    EXPECT_THAT(error.what(), HasSubstr("api_key"));
    EXPECT_THAT(error.what(), Not(HasSubstr(KEY)));
  }
}

TEST(AnthropicClient, WithoutAnyKeyConstructionFailsAndTheRetrySettingIsOnlyKept) {
  ClientOptions options;
  options.base_url = "http://127.0.0.1:9";
  const char* saved = std::getenv("ANTHROPIC_API_KEY");
  const std::string keep = saved ? saved : "";
  ::unsetenv("ANTHROPIC_API_KEY");
  try {
    Client client(options);
    ADD_FAILURE() << "no key was accepted";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.type_name(), "anthropic.AnthropicError");
    EXPECT_THAT(e.what(), HasSubstr("ANTHROPIC_API_KEY"));
  }
  ::setenv("ANTHROPIC_API_KEY", "sk-env", 1);
  options.max_retries = 5;
  Client from_env(options);
  EXPECT_EQ(from_env.max_retries(), 5);
  EXPECT_EQ(from_env.headers().get("x-api-key"), "sk-env");
  if (saved) {
    ::setenv("ANTHROPIC_API_KEY", keep.c_str(), 1);
  } else {
    ::unsetenv("ANTHROPIC_API_KEY");
  }
  options.api_key = qorv_core::Secret(KEY);
  options.max_retries = -1;
  EXPECT_THROW(Client negative(options), qorv_core::ValueError);
}

TEST(AnthropicClient, TransportFailuresAreTimeOutAndConnectionErrors) {
  struct Case {
    const char* what;
    ScriptedResponse response;
    const char* name;
  };
  std::vector<Case> cases;
  cases.push_back({"stall", ScriptedResponse::stall(5s), "anthropic.APITimeoutError"});
  cases.push_back({"reset", ScriptedResponse::raw("", ScriptedResponse::End::RESET),
                   "anthropic.APIConnectionError"});
  cases.push_back({"2xx body that is not JSON", ScriptedResponse::text(200, "<html>"),
                   "anthropic.APIResponseValidationError"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHttpServer server({{.response = c.response}});
    ClientOptions options = options_for(server);
    options.timeout = 300ms;
    ProviderError e = provider_error(failure_of(std::move(options), [](Client& client) -> Task<void> {
      Json params = hello();
      co_await client.messages_create(std::move(params));
    }));
    EXPECT_EQ(e.type_name(), c.name);
  }
}

TEST(AnthropicClient, TheStreamYieldsEveryEventButPingWhereverTheBodyIsCut) {
  const std::string sse = sse_of(transcript());
  for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{61}}) {
    SCOPED_TRACE(step);
    std::vector<std::size_t> cuts;
    for (std::size_t at = step; step > 0 && at < sse.size(); at += step) cuts.push_back(at);
    ScriptedHttpServer server(
        {{.method = "POST",
          .target = "/v1/messages",
          .check =
              [](const ReceivedRequest& r) {
                EXPECT_EQ(r.headers.get("Accept"), "text/event-stream");
                EXPECT_EQ(r.headers.get("anthropic-beta"), "skills-2025-10-02");
                Json body = Json::parse(r.body);
                EXPECT_EQ(body["stream"], true);
                EXPECT_FALSE(body.contains("betas"));
              },
          .response = ScriptedResponse::sse(sse, cuts)}});
    auto [events, stopped] = run([&]() -> Task<std::pair<std::vector<Json>, bool>> {
      Client client(options_for(server));
      Json params = hello();
      params["betas"] = {"skills-2025-10-02"};
      EventStream stream = co_await client.messages_stream(std::move(params));
      std::vector<Json> out;
      while (auto event = co_await stream.next()) out.push_back(*event);
      co_return std::pair{out, stream.message_stopped()};
    }());
    std::vector<Json> expected = transcript();
    expected.erase(expected.begin() + 2);  // the ping
    EXPECT_EQ(events, expected);
    EXPECT_TRUE(stopped);
    server.verify();
  }
}

TEST(AnthropicClient, AnErrorEventRaisesTheClassOfItsTypeAndACutStreamIsNotStopped) {
  struct Case {
    const char* type;
    const char* name;
  };
  const Case table[] = {{"overloaded_error", "anthropic.InternalServerError"},
                        {"rate_limit_error", "anthropic.RateLimitError"},
                        {"api_error", "anthropic.InternalServerError"},
                        {"invalid_request_error", "anthropic.BadRequestError"},
                        {"something_new", "anthropic.APIError"}};
  for (const Case& c : table) {
    SCOPED_TRACE(c.type);
    std::vector<Json> events = transcript();
    events.resize(4);
    const Json error = {{"type", "error"}, {"error", {{"type", c.type}, {"message", "Overloaded"}}}};
    events.push_back(error);
    ScriptedHttpServer server({{.response = ScriptedResponse::sse(sse_of(events))}});
    std::size_t seen = 0;
    ProviderError e = provider_error(failure_of(options_for(server), [&](Client& client) -> Task<void> {
      Json params = hello();
      EventStream stream = co_await client.messages_stream(std::move(params));
      while (co_await stream.next()) ++seen;
    }));
    EXPECT_EQ(seen, 3u);
    EXPECT_EQ(e.type_name(), c.name);
    EXPECT_EQ(e.message(), "Overloaded");
    EXPECT_EQ(e.body, error);
  }

  // The body ends after a whole event but before message_stop, and once inside an event.
  std::vector<Json> events = transcript();
  events.resize(5);
  const std::string whole = sse_of(events);
  for (bool mid_event : {false, true}) {
    SCOPED_TRACE(mid_event);
    ScriptedResponse response = ScriptedResponse::streamed(
        200, {{"Content-Type", "text/event-stream"}},
        {mid_event ? whole.substr(0, whole.size() - 9) : whole});
    ScriptedHttpServer server({{.response = response}});
    auto [count, stopped, truncated] = run([&]() -> Task<std::tuple<std::size_t, bool, bool>> {
      Client client(options_for(server));
      Json params = hello();
      EventStream stream = co_await client.messages_stream(std::move(params));
      std::size_t n = 0;
      while (co_await stream.next()) ++n;
      co_return std::tuple{n, stream.message_stopped(), stream.truncated()};
    }());
    EXPECT_EQ(count, mid_event ? 3u : 4u);
    EXPECT_FALSE(stopped);
    EXPECT_EQ(truncated, mid_event);
  }
}

TEST(AnthropicClient, AnEventThatIsNotJsonOrNestsPastTheBoundIsAnApiError) {
  const std::string deep = std::string(1200, '[') + std::string(1200, ']');
  struct Case {
    const char* what;
    std::string data;
    const char* message;
  };
  const Case cases[] = {
      {"not JSON", "{oops", "The stream sent an event that is not JSON."},
      {"too deep", deep, "The stream sent an event that nests JSON deeper than 1000 levels."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sse = "event: message_start\ndata: {\"type\":\"message_start\"}\n\n"
                            "event: content_block_delta\ndata: " + c.data + "\n\n";
    ScriptedHttpServer server({{.response = ScriptedResponse::sse(sse)}});
    std::size_t seen = 0;
    ProviderError e = provider_error(failure_of(options_for(server), [&](Client& client) -> Task<void> {
      Json params = hello();
      EventStream stream = co_await client.messages_stream(std::move(params));
      while (co_await stream.next()) ++seen;
    }));
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(e.type_name(), "anthropic.APIError");
    EXPECT_EQ(e.message(), c.message);
  }
}

TEST(AnthropicClient, CancellingAStreamEndsItAsCancelledErrorAndClosesTheConnection) {
  std::vector<Json> events = transcript();
  events.resize(4);
  ScriptedHttpServer server(
      {{.response = ScriptedResponse::raw(
            ScriptedResponse::head(200, {{"Content-Type", "text/event-stream"}}, std::nullopt) +
                sse_of(events),
            ScriptedResponse::End::STALL)}});
  boost::asio::io_context io;
  boost::asio::cancellation_signal signal;
  std::exception_ptr outcome;
  bool done = false;
  std::size_t seen = 0;
  auto task = [&]() -> Task<void> {
    Client client(options_for(server));
    Json params = hello();
    EventStream stream = co_await client.messages_stream(std::move(params));
    while (co_await stream.next()) {
      // Cancelled while waiting for the event the server never sends.
      if (++seen == 3) {
        boost::asio::post(io, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
      }
    }
  };
  boost::asio::co_spawn(
      io, task(), boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
        outcome = e;
        done = true;
      }));
  io.run_for(5s);
  ASSERT_TRUE(done);
  EXPECT_EQ(seen, 3u);
  EXPECT_THROW(std::rethrow_exception(outcome), qorv_core::CancelledError);
  EXPECT_TRUE(server.wait_for_peer_closes(1, 20s));
}

TEST(AnthropicClient, SpeaksToAnHttpsServerTrustingItsCertificate) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/messages",
        .check = [](const ReceivedRequest& r) { EXPECT_EQ(r.headers.get("x-api-key"), KEY); },
        .response = ScriptedResponse::sse(sse_of(transcript()), {5, 100})}},
      {.tls = true});
  ClientOptions options = options_for(server);
  qorv_support::http::ClientOptions http;
  http.tls.ca_pem = qorv_testing::TlsCertificate::self_signed().cert_pem;
  options.http_client = std::make_shared<qorv_support::http::Client>(http);
  std::size_t count = run([&]() -> Task<std::size_t> {
    Client client(std::move(options));
    Json params = hello();
    EventStream stream = co_await client.messages_stream(std::move(params));
    std::size_t n = 0;
    while (co_await stream.next()) ++n;
    EXPECT_TRUE(stream.message_stopped());
    co_return n;
  }());
  EXPECT_EQ(count, transcript().size() - 1);
  server.verify();
}

}  // namespace client_test
