// The small JSON client: its request, its errors by the provider's table, retries only when
// asked for, the bound on requests in flight, and the refusal of user information.
#include "qorv_clients/json_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/gather.hpp"
#include "tests/qorv_clients/client_testing.hpp"
#include "tests/testing/http_server.hpp"

namespace json_client_test {

using client_testing::failure_of;
using client_testing::provider_error;
using client_testing::run;
using namespace std::chrono_literals;
using qorv_clients::JsonClient;
using qorv_clients::JsonClientOptions;
using qorv_core::Json;
using qorv_core::Task;
using qorv_testing::Exchange;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

JsonClientOptions options_for(const ScriptedHttpServer& server) {
  JsonClientOptions options;
  options.base_url = server.url("/v1/");
  options.timeout = 2s;
  options.headers = {{"Accept", "application/json"}};
  options.credentials = {
      {.header = "Authorization", .secret = qorv_core::Secret("key-123456"), .prefix = "Bearer "}};
  options.errors.status_type_name = [](int) { return std::string("p.StatusError"); };
  options.errors.invalid_response_type_name = "p.InvalidResponse";
  return options;
}

TEST(JsonClient, PostsJsonUnderTheBaseUrlAndReadsTheAnswer) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/things",
        .check =
            [](const ReceivedRequest& r) {
              EXPECT_EQ(r.body, R"({"b":1,"a":"x"})");
              EXPECT_EQ(r.headers.get("Authorization").value_or(""), "Bearer key-123456");
              EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "application/json");
            },
        .response = ScriptedResponse::json(200, R"({"ok":true})")},
       {.response = ScriptedResponse::text(200, "[1, 2]")}});
  // Kept connections belong to one event loop: the client lives inside it.
  run([&]() -> Task<void> {
    JsonClient client(options_for(server));
    Json body = {{"b", 1}, {"a", "x"}};
    const Json answer = co_await client.post("/things", std::move(body));
    EXPECT_EQ(answer, (Json{{"ok", true}}));
    const std::string text = co_await client.post_text("/raw", Json::object());
    EXPECT_EQ(text, "[1, 2]");
  }());
  server.verify();
}

TEST(JsonClient, FailuresAreTheTablesAndNothingIsRetriedByDefault) {
  ScriptedHttpServer server({{.response = ScriptedResponse::json(503, R"({"error":"busy"})")},
                             {.response = ScriptedResponse::text(200, "<html>")}});
  const auto status =
      provider_error(failure_of(options_for(server), [](JsonClient& c) -> Task<void> {
        co_await c.post("/a", Json::object());
      }));
  EXPECT_EQ(status.type_name(), "p.StatusError");
  EXPECT_EQ(status.status_code, 503);
  const auto invalid =
      provider_error(failure_of(options_for(server), [](JsonClient& c) -> Task<void> {
        co_await c.post("/a", Json::object());
      }));
  EXPECT_EQ(invalid.type_name(), "p.InvalidResponse");
  EXPECT_EQ(server.received().size(), 2U);
  server.verify();
}

TEST(JsonClient, RetriesWhatAnotherAttemptMayCureOnlyWhenAsked) {
  struct Case {
    int status;
    int sent;  // with two retries allowed
  };
  const Case cases[] = {{503, 3}, {429, 3}, {408, 3}, {409, 3}, {400, 1}, {401, 1}, {413, 1}};
  for (const Case& c : cases) {
    std::vector<Exchange> script;
    for (int i = 0; i < c.sent; ++i) {
      script.push_back({.response = ScriptedResponse::json(c.status, R"({"error":"x"})")});
    }
    ScriptedHttpServer server(std::move(script));
    auto options = options_for(server);
    options.max_retries = 2;
    const auto error =
        provider_error(failure_of(std::move(options), [](JsonClient& cl) -> Task<void> {
          co_await cl.post("/a", Json::object());
        }));
    EXPECT_EQ(error.status_code, c.status);
    EXPECT_EQ(server.received().size(), static_cast<std::size_t>(c.sent)) << c.status;
    server.verify();
  }
  ScriptedHttpServer recovers({{.response = ScriptedResponse::json(500, "{}")},
                               {.response = ScriptedResponse::json(200, R"({"n":2})")}});
  auto options = options_for(recovers);
  options.max_retries = 1;
  EXPECT_EQ(run([&]() -> Task<Json> {
              JsonClient client(std::move(options));
              co_return co_await client.post("/a", Json::object());
            }()),
            (Json{{"n", 2}}));
  // A 200 that is not JSON is no failure of the wire: not sent again.
  ScriptedHttpServer malformed({{.response = ScriptedResponse::text(200, "nope")}});
  auto once = options_for(malformed);
  once.max_retries = 2;
  EXPECT_EQ(provider_error(failure_of(std::move(once),
                                      [](JsonClient& cl) -> Task<void> {
                                        co_await cl.post("/a", Json::object());
                                      }))
                .type_name(),
            "p.InvalidResponse");
  EXPECT_EQ(malformed.received().size(), 1U);
}

// A retry the options ask for waits as the invokers' retry does: the back-off (at least half
// its first step), or the server's Retry-After, never a burst at once.
TEST(JsonClient, EachRetryWaitsTheBackOffOrTheServersRetryAfter) {
  struct Case {
    const char* what;
    ScriptedResponse failure;
    std::chrono::milliseconds at_least;
  };
  const Case cases[] = {
      {"503, back-off", ScriptedResponse::json(503, "{}"), 250ms},
      {"429 with Retry-After: 1", ScriptedResponse::json(429, "{}", {{"Retry-After", "1"}}),
       1000ms},
  };
  for (const Case& c : cases) {
    std::vector<std::chrono::steady_clock::time_point> seen;
    std::mutex guard;
    auto note = [&](const ReceivedRequest&) {
      std::lock_guard lock(guard);
      seen.push_back(std::chrono::steady_clock::now());
    };
    ScriptedHttpServer server({{.check = note, .response = c.failure},
                               {.check = note, .response = ScriptedResponse::json(200, "{}")}});
    auto options = options_for(server);
    options.max_retries = 1;
    run([&]() -> Task<void> {
      JsonClient client(std::move(options));
      (void)co_await client.post("/a", Json::object());
    }());
    ASSERT_EQ(seen.size(), 2U) << c.what;
    EXPECT_GE(seen[1] - seen[0], c.at_least) << c.what;
  }
}

TEST(JsonClient, RequestsBeyondTheLimitWaitForAFreeConnection) {
  constexpr int REQUESTS = 12;
  std::vector<Exchange> script;
  for (int i = 0; i < REQUESTS; ++i) {
    script.push_back({.response = ScriptedResponse::json(200, R"({"ok":1})").delay_first(20ms)});
  }
  ScriptedHttpServer server(std::move(script));
  auto options = options_for(server);
  options.max_connections = 3;
  std::size_t most = 0;
  run([&]() -> Task<void> {
    JsonClient client(std::move(options));
    std::vector<Task<Json>> calls;
    for (int i = 0; i < REQUESTS; ++i) {
      calls.push_back([](JsonClient& c, std::size_t& peak) -> Task<Json> {
        Json body = Json::object();
        Json answer = co_await c.post("/a", std::move(body));
        peak = std::max(peak, c.in_flight());
        co_return answer;
      }(client, most));
    }
    std::vector<Json> answers = co_await qorv_core::parallel_gather(std::move(calls));
    EXPECT_EQ(answers.size(), static_cast<std::size_t>(REQUESTS));
    EXPECT_EQ(client.in_flight(), 0U);
  }());
  EXPECT_LE(most, 3U);
  EXPECT_LE(server.connections(), 3U);
  EXPECT_EQ(server.received().size(), static_cast<std::size_t>(REQUESTS));
}

TEST(JsonClient, RefusesUserInformationWithoutPrintingIt) {
  for (const char* url :
       {"https://user:s3cret-pw@api.example.com/v1", "http://u@h:8080", "https://a:b@[::1]/x"}) {
    JsonClientOptions options;
    options.base_url = url;
    try {
      JsonClient client(std::move(options));
      ADD_FAILURE() << "accepted";
    } catch (const qorv_core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
      EXPECT_NE(std::string(e.what()).find("user information"), std::string::npos);
    }
  }
  EXPECT_FALSE(qorv_clients::has_url_userinfo("https://api.example.com/v1?to=a@b"));
  EXPECT_FALSE(qorv_clients::has_url_userinfo("https://api.example.com/users/@me"));
  JsonClientOptions negative;
  negative.max_retries = -1;
  EXPECT_THROW(JsonClient rejected(std::move(negative)), qorv_core::ValueError);
}

}  // namespace json_client_test
