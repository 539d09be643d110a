/*
 * Checks the posting of form-encoded token grants, from the escaping of single fields to whole
 * exchanges with a scripted server. post_form_grant() is used in two ways: with an endpoint and
 * HTTP options it returns the response whatever its status, and with an existing provider client
 * it follows that client's headers and error table. A last case uses a port where nothing listens,
 * to see which error a failed connection ends with.
 */
#include "qorv_clients/form_grant.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "qorv_clients/rest.hpp"
#include "qorv_support/http/error.hpp"
#include "tests/qorv_clients/client_testing.hpp"
#include "tests/testing/http_server.hpp"

namespace form_grant_test {

using client_testing::provider_error;
using client_testing::run;
using qorv_clients::FormFields;
using qorv_core::Secret;
using qorv_core::Task;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
using namespace std::chrono_literals;

// A space becomes "+", so a real plus has to become "%2B" to stay distinct. Other characters are
// escaped byte by byte with upper-case hex digits: the two bytes of é give "%C3%A9". Keys are
// escaped like values, and "b key" stays ahead of "a" because the fields are not sorted.
TEST(FormGrant, FieldsAreEscapedAsAFormInTheirOrder) {
  struct Case {
    const char* text;
    const char* escaped;
  };
  const Case cases[] = {
      {"plain-._~09AZaz", "plain-._~09AZaz"}, {"a b", "a+b"},
      {"x+y&z=w", "x%2By%26z%3Dw"},           {"urn:ietf/params", "urn%3Aietf%2Fparams"},
      {"\xC3\xA9\t%", "%C3%A9%09%25"},        {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(qorv_clients::form_escape(c.text), c.escaped) << c.text;
  FormFields fields = {{"b key", Secret("1 2")}, {"a", Secret("&")}, {"grant_type", Secret("x")}};
  EXPECT_EQ(qorv_clients::form_urlencode(fields), "b+key=1+2&a=%26&grant_type=x");
}

// A grant of its own client gives whatever status came back, and a transport failure as the
// HTTP client raised it; one through a provider client is that client's: its headers, its
// endpoint whole, its error table for a failed status.
TEST(FormGrant, OwnClientGivesEveryAnswerAProviderClientRaisesItsTable) {
  // The server answers in this order: the first exchange belongs to the grant with its own client,
  // the other two to the provider client.
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/oauth/token",
        .response = ScriptedResponse::text(400, "  denied \n")},
       {.method = "POST",
        .target = "/oauth/token",
        .response = ScriptedResponse::json(200, R"({"access_token":"t"})")},
       {.method = "POST",
        .target = "/oauth/token",
        .response = ScriptedResponse::json(401, R"({"error":"invalid_client"})")}});
  const std::string endpoint = server.url("/oauth/token");
  qorv_support::http::Response refused = run([&]() -> Task<qorv_support::http::Response> {
    FormFields fields = {{"refresh_token", Secret("r/1")}, {"grant_type", Secret("refresh_token")}};
    qorv_support::http::ClientOptions options;
    co_return co_await qorv_clients::post_form_grant(endpoint, std::move(fields), options);
  }());
  // A 400 comes back as a plain response, with the spaces and the newline of its body untouched.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "  denied \n");

  qorv_clients::ErrorTable table;
  // Gives the same type name for every status, so finding that name in the error proves that this
  // table was used.
  table.status_type_name = [](int) { return std::string("test.GrantError"); };
  // The base URL ends in a slash, yet the script expects "/oauth/token" without one: the grant
  // goes to the endpoint itself, with nothing added to its path.
  qorv_clients::rest::ClientOptions options{.base_url = endpoint + "/",
                                            .timeout = 5s,
                                            .headers = {{"Accept", "application/json"}},
                                            .errors = table};
  std::exception_ptr failed;
  qorv_support::http::Response granted = run([&]() -> Task<qorv_support::http::Response> {
    qorv_clients::rest::Client client(options);
    FormFields first = {{"assertion", Secret("a.b.c")}};
    qorv_support::http::Response ok = co_await qorv_clients::post_form_grant(client, first);
    FormFields second = {{"assertion", Secret("d.e.f")}};
    try {
      co_await qorv_clients::post_form_grant(client, second);
    } catch (...) {
      // The error is kept so that the task can still return the first response; both outcomes are
      // checked after the run.
      failed = std::current_exception();
    }
    co_return ok;
  }());
  EXPECT_EQ(granted.status, 200);
  EXPECT_EQ(provider_error(failed).type_name(), "test.GrantError");

  const auto received = server.received();
  // Stops here on a wrong count, since the requests are read by index below.
  ASSERT_EQ(received.size(), 3u);
  // The slash in the secret is escaped and the fields keep the order they were given in.
  EXPECT_EQ(received[0].body, "refresh_token=r%2F1&grant_type=refresh_token");
  EXPECT_EQ(received[0].headers.get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(received[1].body, "assertion=a.b.c");
  // This header is set only in the provider client's options, so it shows that the grant was sent
  // with them.
  EXPECT_EQ(received[1].headers.get("Accept"), "application/json");
  EXPECT_EQ(received[1].headers.get("Content-Type"), "application/x-www-form-urlencoded");
  server.verify();

  // Nothing listens on port 1.
  std::exception_ptr unreachable = qorv_testing::run_for(
      []() -> Task<void> {
        FormFields fields = {{"grant_type", Secret("refresh_token")}};
        qorv_support::http::ClientOptions none;
        co_await qorv_clients::post_form_grant("http://127.0.0.1:1/token", std::move(fields), none);
      },
      10s);
  try {
    std::rethrow_exception(unreachable);
  } catch (const qorv_support::http::Error& e) {
    // The error keeps the HTTP client's own type and kind, so a caller can tell a failed
    // connection from a refused grant.
    EXPECT_EQ(e.kind(), qorv_support::http::ErrorKind::CONNECT_ERROR);
  } catch (...) {
    ADD_FAILURE() << "not the HTTP client's error";
  }
}

}  // namespace form_grant_test
