/*
 * Exercises the OAuth refresh flow against a local scripted TLS server, with a clock that the
 * tests move by hand. Each refresh consumes one scripted exchange, so a test queues the answer
 * before the call that needs it and then compares the requests received. The credentials keep a
 * token with its expiry, share one refresh among concurrent callers and leave both values alone
 * when a refresh fails. The last test covers construction and text forms without any network.
 */
#include "qorv_inference/schema/credentials.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "qorv_core/gather.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_support/http/error.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scripted_run.hpp"

namespace qorv_inference::schema {
namespace credentials_test {

using qorv_core::Json;
using qorv_testing::Exchange;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

// Time in seconds that moves only when a test changes it, so expiry can be checked to the exact
// boundary without sleeping.
struct Clock {
  double now = 1'000'000.0;
};

class OAuthCredentialsTest : public ::testing::Test {
 protected:
  ScriptedHttpServer server{{}, {.tls = true, .lifetime = std::chrono::seconds(30)}};
  boost::asio::io_context io;
  // Shared with the callback inside the endpoint, so changes made by a test are seen by the
  // credentials and the clock lives as long as either holds it.
  std::shared_ptr<Clock> clock = std::make_shared<Clock>();

  std::shared_ptr<OAuthCredentials> credentials(std::string url = "") {
    // An empty URL selects the scripted server. Its self-signed certificate is passed as the CA,
    // since no system root would vouch for it.
    OAuthEndpoint endpoint{.token_url = url.empty() ? server.url("/token") : url,
                           .tls = {.ca_pem = qorv_testing::TlsCertificate::self_signed().cert_pem},
                           .clock = [c = clock] { return c->now; }};
    // The secret and the refresh token contain characters that mean something in a form body or
    // need escaping, so a missing encoding step shows up in the request.
    return std::make_shared<OAuthCredentials>("client-1", "s3cr&t =", "refresh/tok", endpoint);
  }

  void expect_token(std::string access_token, double expires_in) {
    server.add({.method = "POST",
                .target = "/token",
                .response = ScriptedResponse::json(200, Json{{"access_token", access_token},
                                                             {"expires_in", expires_in},
                                                             {"token_type", "Bearer"}}
                                                            .dump())});
  }

  void expect_response(ScriptedResponse response) {
    server.add({.method = "POST", .target = "/token", .response = std::move(response)});
  }

  // Drives the coroutine to completion on the fixture's context, so the tests can treat a refresh
  // as an ordinary blocking call.
  std::string get(const std::shared_ptr<OAuthCredentials>& c) {
    return qorv_testing::run_on(io, c->get_access_token());
  }

  // The ValueError message of a failing call.
  std::string failure(const std::shared_ptr<OAuthCredentials>& c) {
    // Only ValueError is turned into text; a transport error escapes and fails the test instead of
    // passing for a refresh failure.
    try {
      get(c);
    } catch (const qorv_core::ValueError& e) {
      return e.message();
    }
    return "<no error>";
  }
};

TEST_F(OAuthCredentialsTest, FirstCallPostsTheRefreshFormAndLaterCallsReuseTheToken) {
  // One exchange is queued for two calls, so the second call has to be answered from the stored
  // token.
  expect_token("ya29.first", 3600);
  const auto c = credentials();
  EXPECT_EQ(get(c), "ya29.first");
  EXPECT_EQ(get(c), "ya29.first");
  server.verify();
  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  // Form encoding turns the space into a plus sign and escapes the ampersand, equals sign and
  // slash; unescaped, the ampersand would end the secret early.
  EXPECT_EQ(received[0].body,
            "client_id=client-1&client_secret=s3cr%26t+%3D&refresh_token=refresh%2Ftok"
            "&grant_type=refresh_token");
  EXPECT_EQ(received[0].headers.get("Content-Type"), "application/x-www-form-urlencoded");
  // The client's identity travels in the form body, so no Authorization header is expected.
  EXPECT_FALSE(received[0].headers.get("Authorization"));
  EXPECT_EQ(c->expires_at(), clock->now + 3600);
}

TEST_F(OAuthCredentialsTest, ConcurrentCallersShareOneRefresh) {
  // A slow answer keeps the first refresh in flight while the other callers arrive.
  expect_response(ScriptedResponse::json(200, R"({"access_token": "shared", "expires_in": 3600})")
                      .delay_first(std::chrono::milliseconds(100)));
  const auto c = credentials();
  auto ten = [&]() -> qorv_core::Task<std::vector<std::string>> {
    std::vector<qorv_core::Task<std::string>> calls;
    // Ten separate tasks are gathered together, so they overlap during the 100 ms delay; awaiting
    // them one after another would only test token reuse.
    for (int i = 0; i < 10; ++i) calls.push_back(c->get_access_token());
    co_return co_await qorv_core::parallel_gather(std::move(calls));
  };
  const auto tokens = qorv_testing::run_on(io, ten());
  EXPECT_EQ(tokens, std::vector<std::string>(10, "shared"));
  EXPECT_EQ(server.received().size(), 1u);
  server.verify();
}

TEST_F(OAuthCredentialsTest, RefreshesOnceLessThanTheBufferRemains) {
  const auto c = credentials();
  expect_token("a", 1000);
  EXPECT_EQ(get(c), "a");  // expires at now + 1000
  // The token expires at 1001000 and the clock now reads 1000700. The comparison is strict, so 300
  // s left still reuses the token, while 299.5 s left, half a second later, triggers a refresh.
  clock->now += 700;       // exactly 300 s left: not yet expiring
  EXPECT_FALSE(c->_is_expiring());
  EXPECT_EQ(get(c), "a");
  clock->now += 0.5;
  EXPECT_TRUE(c->_is_expiring());
  expect_token("b", 300);  // counts as expiring once any time passes
  EXPECT_EQ(get(c), "b");
  EXPECT_FALSE(c->_is_expiring());
  // A lifetime of 300 s starts exactly on the boundary, so one millisecond is enough to make the
  // token count as expiring.
  clock->now += 0.001;
  expect_token("c", 3600.25);
  EXPECT_EQ(get(c), "c");
  // Fractions of a second in expires_in are kept, not rounded to whole seconds.
  EXPECT_EQ(c->expires_at(), clock->now + 3600.25);
  EXPECT_EQ(server.received().size(), 3u);
  server.verify();
}

TEST_F(OAuthCredentialsTest, FailedRefreshesChangeNothingAndFreeTheLock) {
  const auto c = credentials();
  // A lifetime of 100 s is already inside the 300 s buffer, so each later call attempts a refresh
  // without the clock moving.
  expect_token("good", 100);
  EXPECT_EQ(get(c), "good");
  const auto expiry = c->expires_at();

  struct Case {
    ScriptedResponse response;
    std::string message;
  };
  std::vector<Case> cases;
  // A body of nothing but whitespace is reported as missing, and the next case shows that
  // surrounding whitespace is trimmed from a quoted body.
  cases.push_back({ScriptedResponse::text(400, "  \n "),
                   "Failed to refresh access token (status 400): No response body"});
  cases.push_back({ScriptedResponse::json(401, "  {\"error\": \"invalid_grant\"}\n"),
                   "Failed to refresh access token (status 401): {\"error\": \"invalid_grant\"}"});
  cases.push_back({ScriptedResponse::text(200, "<html>"),
                   "Failed to refresh access token: Expecting value: line 1 column 1 (char 0)"});
  // A 200 status is not enough: both fields must be present and expires_in numeric before anything
  // is stored. A missing field is reported by its quoted name.
  cases.push_back({ScriptedResponse::json(200, R"({"access_token": "new"})"),
                   "Failed to refresh access token: 'expires_in'"});
  cases.push_back({ScriptedResponse::json(200, R"({"expires_in": 10})"),
                   "Failed to refresh access token: 'access_token'"});
  cases.push_back({ScriptedResponse::json(200, R"({"access_token": "new", "expires_in": "soon"})"),
                   "Failed to refresh access token: expires_in must be a number, got 'soon'"});
  cases.push_back({ScriptedResponse::json(200, "[1]"),
                   "Failed to refresh access token: the response body is not a JSON object"});
  for (auto& c_ : cases) {
    expect_response(std::move(c_.response));
    EXPECT_EQ(failure(c), c_.message);
    // The token and its expiry change only together.
    EXPECT_EQ(c->access_token()->reveal(), "good");
    EXPECT_EQ(c->expires_at(), expiry);
  }
  // A refresh that succeeds after seven failures shows that none of them left the lock held;
  // otherwise this call would hang.
  expect_token("recovered", 3600);
  EXPECT_EQ(get(c), "recovered");
  server.verify();
}

TEST_F(OAuthCredentialsTest, ParseFailuresCarryTheirCause) {
  const auto c = credentials();
  expect_response(ScriptedResponse::text(200, "not json"));
  try {
    get(c);
    FAIL() << "no error";
  } catch (const qorv_core::ValueError& e) {
    try {
      // This does nothing when no exception is nested, so control then reaches the FAIL below it;
      // with a cause attached it throws and the inner handler checks the type.
      std::rethrow_if_nested(e);
      FAIL() << "no cause";
    } catch (const qorv_core::JSONDecodeError& cause) {
      EXPECT_EQ(cause.class_name(), "JSONDecodeError");
    }
  }
}

TEST_F(OAuthCredentialsTest, TransportFailuresReachTheCallerUnchanged) {
  // Nothing is expected to listen on this port, so connecting fails before any HTTP exchange and
  // the error keeps its transport type instead of becoming a ValueError.
  const auto c = credentials("https://127.0.0.1:1/token");
  for (int attempt = 0; attempt < 2; ++attempt) {  // the lock is free again after a failure
    try {
      get(c);
      FAIL() << "no error";
    } catch (const qorv_support::http::Error& e) {
      EXPECT_EQ(e.kind(), qorv_support::http::ErrorKind::CONNECT_ERROR);
    }
  }
  // No refresh ever succeeded, so the token and its expiry are both still unset.
  EXPECT_FALSE(c->access_token());
  EXPECT_FALSE(c->expires_at());
}

TEST(OAuthCredentials, SecretsNeverShowInTextForms) {
  const OAuthCredentials c("id-value", "secret-value", "refresh-value");
  // The three values share one suffix, so a single search finds a leak of any of them, the client
  // id included.
  for (const std::string& text : {c.repr(), c.str(), c.to_json().dump()}) {
    EXPECT_EQ(text.find("-value"), std::string::npos) << text;
  }
  EXPECT_EQ(
      c.repr(),
      "OAuthCredentials(client_id=SecretStr('**********'), client_secret=SecretStr('**********'), "
      "refresh_token=SecretStr('**********'))");
  // Reading a value takes an explicit reveal(); masking affects the text forms, not what is
  // stored.
  EXPECT_EQ(c.client_secret().reveal(), "secret-value");
  const auto read = OAuthCredentials::from_json(
      Json{{"client_id", "a"}, {"client_secret", "b"}, {"refresh_token", "c"}});
  EXPECT_EQ(read.refresh_token().reveal(), "c");
  try {
    // The number is refused rather than converted to text, and the message names the field without
    // its value.
    OAuthCredentials::from_json(
        Json{{"client_id", "a"}, {"client_secret", 5}, {"refresh_token", "c"}});
    FAIL() << "no error";
  } catch (const qorv_core::ValueError& e) {
    EXPECT_EQ(e.message(), "OAuthCredentials.client_secret: Input should be a valid string");
  }
  EXPECT_EQ(GOOGLE_OAUTH_TOKEN_URL, "https://oauth2.googleapis.com/token");
}

}  // namespace credentials_test
}  // namespace qorv_inference::schema
