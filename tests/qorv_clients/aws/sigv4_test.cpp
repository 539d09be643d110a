/*
 * Checks AWS request signing, from the canonical texts up to requests on the wire. Golden cases
 * pass fixed input to sign() and compare each text it derives, and small tables pin the canonical
 * path and query. The wire tests give a SigV4Authorizer to a REST client, and a scripted server
 * checks the signature against the request it received. Their clocks step forward at each read, so
 * the expected dates also show that the clock is read once per request.
 */
#include "qorv_clients/aws/sigv4.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "qorv_clients/rest.hpp"
#include "qorv_core/json.hpp"
#include "tests/qorv_clients/client_testing.hpp"
#include "tests/testing/aws_wire.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/paths.hpp"

namespace sigv4_test {

using client_testing::run;
using namespace std::chrono_literals;
using qorv_clients::aws::canonical_query;
using qorv_clients::aws::canonical_uri;
using qorv_clients::aws::Credentials;
using qorv_clients::aws::SigningInput;
using qorv_clients::aws::SigV4Authorizer;
using qorv_clients::aws::SigV4Options;
using qorv_core::Json;
using qorv_core::Secret;
using qorv_core::Task;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace rest = qorv_clients::rest;
namespace crypto = qorv_support::crypto;

Json golden() {
  std::ifstream in(qorv_testing::fixtures_dir() + "/aws/sigv4_golden.json");
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// Every case as our authorizer would sign it: host, the request's headers, the date and the
// session token; the expected texts come from the oracle script, cross-checked with botocore.
TEST(SigV4, MatchesTheGoldenSignatures) {
  const Json cases = golden();
  // Without this, an empty fixture would pass with nothing compared.
  ASSERT_GE(cases.size(), 1u);
  for (const Json& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    // The signer gets the body only as the hex SHA-256 of its bytes, so the hash has to be of
    // exactly the body that the case describes.
    SigningInput input{
        .method = c["method"],
        .target = c["target"],
        .payload_sha256 = crypto::to_hex(crypto::sha256(c["body"].get<std::string>())),
        .amz_date = c["amz_date"]};
    input.headers.emplace_back("Host", c["host"]);
    for (const Json& h : c["headers"]) input.headers.emplace_back(h[0], h[1]);
    // The date goes in twice, as a header and as `amz_date` above, and both must be the same text
    // for the signature to hold together.
    input.headers.emplace_back("X-Amz-Date", c["amz_date"]);
    Credentials keys{.access_key_id = Secret(c["access_key_id"]),
                     .secret_access_key = Secret(c["secret_access_key"])};
    // A case without a token gets neither the header nor the credential. With one, the token is
    // set in both places, so it is among the headers given for signing.
    if (c["session_token"].is_string()) {
      input.headers.emplace_back("X-Amz-Security-Token", c["session_token"]);
      keys.session_token = Secret(c["session_token"]);
    }
    const auto signature = qorv_clients::aws::sign(input, keys, c["region"].get<std::string>(),
                                                   c["service"].get<std::string>());
    // The three texts are compared in the order they are derived: the canonical request is hashed
    // into the string to sign, which is signed to give the authorization. The first mismatch
    // therefore shows the step that went wrong.
    EXPECT_EQ(signature.canonical_request, c["canonical_request"]);
    EXPECT_EQ(signature.string_to_sign, c["string_to_sign"]);
    EXPECT_EQ(signature.authorization, c["authorization"]);
  }
}

// The input path is already percent-encoded, and each "%" in it is encoded again: "m%3A0" becomes
// "m%253A0". Slashes and unreserved characters stay as they are, and an empty path becomes "/".
TEST(SigV4, CanonicalUriEncodesTheWirePathOnceMore) {
  struct Case {
    const char* path;
    const char* canonical;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/model/a.b-c_d~e/converse", "/model/a.b-c_d~e/converse"},
      {"/model/m%3A0/converse", "/model/m%253A0/converse"},
      {"/model/arn%3Aaws%3Ax%2Fy/converse", "/model/arn%253Aaws%253Ax%252Fy/converse"},
      {"/model/my%20model/converse", "/model/my%2520model/converse"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_uri(c.path), c.canonical) << c.path;
}

// Pairs sort by name and then by value, so "a=b" comes before "a=x%20y" and both before "b=2".
// Unlike in the path, "%20" is not encoded a second time. A name without a value gains its "=".
TEST(SigV4, CanonicalQuerySortsPairsAndKeepsTheirEncoding) {
  EXPECT_EQ(canonical_query(""), "");
  EXPECT_EQ(canonical_query("b=2&a=x%20y&a=b"), "a=b&a=x%20y&b=2");
  EXPECT_EQ(canonical_query("flag&z=1"), "flag=&z=1");
}

// Each line leaves out one of the two, and the constructor itself throws, so the mistake shows
// before any request is made.
TEST(SigV4, RefusesAMissingRegionOrService) {
  EXPECT_THROW(SigV4Authorizer(SigV4Options{.service = "bedrock"}), qorv_core::ValueError);
  EXPECT_THROW(SigV4Authorizer(SigV4Options{.region = "us-east-1"}), qorv_core::ValueError);
}

// The keys, region and service the wire tests sign with, as the server checks them.
const qorv_testing::aws::ExpectedSigner& test_signer() {
  // Static, so that the reference handed out stays valid for the check lambdas that hold it.
  static const qorv_testing::aws::ExpectedSigner signer{.access_key_id = "AKIDTEST",
                                                        .secret_access_key = "secret/key+1",
                                                        .region = "eu-west-3",
                                                        .service = "bedrock"};
  return signer;
}

// Over the wire: the server rebuilds the canonical request from what it received and the
// header's own SignedHeaders list. Each attempt is signed afresh, at its own time.
TEST(SigV4, EachRequestIsSignedAsSentWithItsOwnDate) {
  const qorv_testing::aws::ExpectedSigner& expected = test_signer();
  std::vector<std::string> dates;
  // An empty text from check_sigv4 means the signature matched; anything else is printed by the
  // failed comparison. The dates are gathered here to be compared once the server is done.
  auto check = [&](const ReceivedRequest& r) {
    EXPECT_EQ(qorv_testing::aws::check_sigv4(r, expected), "");
    EXPECT_EQ(r.headers.get("x-amz-security-token"), "session-token-value");
    dates.emplace_back(r.headers.get("x-amz-date").value_or(""));
  };
  ScriptedHttpServer server({
      {.method = "POST",
       .target = "/model/m%3A1/converse",
       .check = check,
       .response = ScriptedResponse::json(200, "{}")},
      {.method = "GET",
       .target = "/list?b=1&a=x%20y",
       .check = check,
       .response = ScriptedResponse::json(200, "{}")},
  });
  int ticks = 0;
  SigV4Options sigv4{.credentials = {.access_key_id = Secret("AKIDTEST"),
                                     .secret_access_key = Secret("secret/key+1"),
                                     .session_token = Secret("session-token-value")},
                     .region = "eu-west-3",
                     .service = "bedrock",
                     .clock = [&] {
                       // The base is 2027-01-15 08:00:00 UTC and each read adds an hour, so two
                       // requests get 08:00 and 09:00. A second read during the first request
                       // would move the later date.
                       return std::chrono::system_clock::time_point(
                           std::chrono::seconds(1'800'000'000 + 3600 * ticks++));
                     }};
  rest::ClientOptions options{.base_url = server.url("/"),
                              .timeout = 5s,
                              .headers = {{"Accept", "application/json"}},
                              .authorizer = std::make_shared<SigV4Authorizer>(std::move(sigv4))};
  run([&]() -> Task<void> {
    rest::Client client(std::move(options));
    Json body = {{"messages", Json::array()}};
    // The colon is escaped to give "m%3A1", the target the server expects; the canonical path then
    // holds "m%253A1".
    const std::string path = "/model/" + rest::path_segment("m:1") + "/converse";
    rest::Query none;
    co_await client.request_json("POST", path, none, body);
    // The query goes out in this order, b before a, with the space as "%20". Only the canonical
    // form that is signed has the pairs sorted.
    rest::Query query = {{"b", "1"}, {"a", "x y"}};
    co_await client.request_json("GET", "/list", query);
  }());
  server.verify();
  ASSERT_EQ(dates.size(), 2u);
  EXPECT_EQ(dates[0], "20270115T080000Z");
  EXPECT_EQ(dates[1], "20270115T090000Z");
}

// The signer keeps its signing key from request to request; a key is a day's, so each
// request of another day (a clock set back included) must be signed with that day's key.
TEST(SigV4, ASignerKeepsNoKeyPastItsDay) {
  const qorv_testing::aws::ExpectedSigner& expected = test_signer();
  std::vector<std::string> dates;
  auto check = [&](const ReceivedRequest& r) {
    EXPECT_EQ(qorv_testing::aws::check_sigv4(r, expected), "");
    dates.emplace_back(r.headers.get("x-amz-date").value_or(""));
  };
  // Seconds from 08:00 UTC: the same day twice, where one key serves both, then the next day, then
  // back to the first. The last step would fail with a signer that renewed its key only when the
  // date moved forward.
  const std::vector<std::int64_t> offsets = {0, 60, 86'400, 0};
  std::vector<qorv_testing::Exchange> script;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    script.push_back({.method = "POST",
                      .target = "/model/m/converse",
                      .check = check,
                      .response = ScriptedResponse::json(200, "{}")});
  }
  ScriptedHttpServer server(std::move(script));
  std::size_t tick = 0;
  SigV4Options sigv4{.credentials = {.access_key_id = Secret("AKIDTEST"),
                                     .secret_access_key = Secret("secret/key+1")},
                     .region = "eu-west-3",
                     .service = "bedrock",
                     .clock = [&] {
                       // Each read takes the next offset, so the signer may read the clock only
                       // once per request: a fifth read would index past the end.
                       return std::chrono::system_clock::time_point(
                           std::chrono::seconds(1'800'000'000 + offsets[tick++]));
                     }};
  // One authorizer signs all four requests, so a key it kept from one is there to be misused by
  // the next.
  rest::ClientOptions options{.base_url = server.url("/"),
                              .timeout = 5s,
                              .authorizer = std::make_shared<SigV4Authorizer>(std::move(sigv4))};
  run([&]() -> Task<void> {
    rest::Client client(std::move(options));
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      Json body = {{"messages", Json::array()}};
      rest::Query none;
      co_await client.request_json("POST", "/model/m/converse", none, std::move(body));
    }
  }());
  server.verify();
  EXPECT_EQ(dates, (std::vector<std::string>{"20270115T080000Z", "20270115T080100Z",
                                             "20270116T080000Z", "20270115T080000Z"}));
}

}  // namespace sigv4_test
