#include "qorv_clients/google_auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "qorv_core/exceptions.hpp"
#include "qorv_support/crypto/crypto.hpp"
#include "tests/qorv_clients/client_testing.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace google_auth_test {

using client_testing::provider_error;
using client_testing::run;
using namespace std::chrono_literals;
using qorv_clients::GoogleServiceAccount;
using qorv_clients::ServiceAccountTokenOptions;
using qorv_clients::ServiceAccountTokenSource;
using qorv_core::Json;
using qorv_core::Task;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace crypto = qorv_support::crypto;

// The key pair is the test certificate's: made at test time, never committed.
const std::string& test_key() {
  return qorv_testing::TlsCertificate::self_signed().key_pem;
}

Json account_info(const std::string& token_uri) {
  return {{"type", "service_account"},
          {"project_id", "proj-1"},
          {"private_key_id", "kid-1"},
          {"private_key", test_key()},
          {"client_email", "robot@proj-1.iam.gserviceaccount.com"},
          {"token_uri", token_uri}};
}

const auto FROZEN = std::chrono::system_clock::time_point(std::chrono::seconds(1766000000));

struct Jwt {
  std::string header;
  Json claims;
  bool verified = false;
};

Jwt read_jwt(const std::string& jwt) {
  auto first = jwt.find('.');
  auto second = jwt.find('.', first + 1);
  Jwt out;
  out.header = crypto::base64url_decode(jwt.substr(0, first));
  out.claims = Json::parse(crypto::base64url_decode(jwt.substr(first + 1, second - first - 1)));
  auto key = crypto::RsaPublicKey::from_pem(test_key());
  out.verified =
      key.verify_rs256(jwt.substr(0, second), crypto::base64url_decode(jwt.substr(second + 1)));
  return out;
}

// The assertion of a form body "grant_type=...&assertion=...".
std::string assertion_of(const std::string& body) {
  const std::string grant = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&";
  EXPECT_EQ(body.rfind(grant, 0), 0u) << body;
  const std::string key = "assertion=";
  auto at = body.find(key);
  return at == std::string::npos ? std::string() : body.substr(at + key.size());
}

TEST(GoogleServiceAccountJwt, HeaderNamesOnlyTheAlgorithmAndClaimsKeepTheirOrder) {
  GoogleServiceAccount account =
      GoogleServiceAccount::from_json(account_info("https://oauth2.googleapis.com/token"));
  std::string jwt =
      qorv_clients::service_account_jwt(account, qorv_clients::GOOGLE_CLOUD_PLATFORM_SCOPE, FROZEN)
          .reveal();
  EXPECT_EQ(jwt.find('='), std::string::npos);
  Jwt read = read_jwt(jwt);
  // No kid although the record has a private_key_id, and no typ.
  EXPECT_EQ(read.header, R"({"alg":"RS256"})");
  EXPECT_EQ(read.claims.dump(),
            R"({"iss":"robot@proj-1.iam.gserviceaccount.com",)"
            R"("scope":"https://www.googleapis.com/auth/cloud-platform",)"
            R"("aud":"https://oauth2.googleapis.com/token","exp":1766003600,"iat":1766000000})");
  EXPECT_TRUE(read.verified);
  // PKCS#1 v1.5 is deterministic: the same clock gives the same token.
  EXPECT_EQ(jwt, qorv_clients::service_account_jwt(
                     account, qorv_clients::GOOGLE_CLOUD_PLATFORM_SCOPE, FROZEN)
                     .reveal());
}

TEST(GoogleServiceAccountJwt, RecordsMissingFieldsOrOfAnotherTypeAreRefusedWithoutTheKey) {
  struct Case {
    const char* drop;
    Json type;
    const char* words;
  };
  const Case cases[] = {{"client_email", "service_account", "`client_email`"},
                        {"private_key", "service_account", "`private_key`"},
                        {nullptr, "authorized_user", "authorized_user"}};
  for (const Case& c : cases) {
    Json info = account_info("https://t/token");
    if (c.drop) info.erase(c.drop);
    info["type"] = c.type;
    try {
      GoogleServiceAccount::from_json(info);
      ADD_FAILURE() << c.words;
    } catch (const qorv_core::ValueError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.words));
      EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("PRIVATE KEY")));
    }
  }
  Json bad = account_info("https://t/token");
  bad["private_key"] = "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n";
  ServiceAccountTokenOptions options{.account = GoogleServiceAccount::from_json(bad)};
  EXPECT_THROW(ServiceAccountTokenSource{options}, qorv_core::ValueError);
}

TEST(GoogleServiceAccountToken, ExchangesAVerifiedAssertionOnceAndRefreshesWhenItExpires) {
  std::atomic<int> exchanges{0};
  auto respond = [&](const ReceivedRequest& r) {
    EXPECT_EQ(r.headers.get("Content-Type"), "application/x-www-form-urlencoded");
    Jwt jwt = read_jwt(assertion_of(r.body));
    // The loopback endpoint checks the signature with the public half of the test key.
    if (!jwt.verified) return ScriptedResponse::json(400, R"({"error":"invalid_grant"})");
    EXPECT_EQ(jwt.claims["aud"], "https://oauth2.googleapis.com/token");
    int n = ++exchanges;
    return ScriptedResponse::json(200, R"({"access_token":"ya29.token-)" + std::to_string(n) +
                                           R"(","expires_in":3600,"token_type":"Bearer"})");
  };
  ScriptedHttpServer server({{.method = "POST", .target = "/token", .respond = respond},
                             {.method = "POST", .target = "/token", .respond = respond}});
  auto now = FROZEN;
  ServiceAccountTokenOptions options{.account = GoogleServiceAccount::from_json(
                                         account_info("https://oauth2.googleapis.com/token")),
                                     .token_endpoint = server.url("/token"),
                                     .timeout = 5s,
                                     .clock = [&] { return now; }};
  std::vector<std::string> tokens = run([&]() -> Task<std::vector<std::string>> {
    // Made on the loop it runs on: its connections belong to that loop.
    auto source = std::make_shared<ServiceAccountTokenSource>(options);
    qorv_clients::BearerTokenAuthorizer bearer({.source = source, .clock = [&] { return now; }});
    std::vector<std::string> out;
    out.push_back((co_await bearer.token()).reveal());
    out.push_back((co_await bearer.token()).reveal());
    now += 3599s;
    out.push_back((co_await bearer.token()).reveal());
    co_return out;
  }());
  EXPECT_EQ(tokens, (std::vector<std::string>{"ya29.token-1", "ya29.token-1", "ya29.token-2"}));
  EXPECT_EQ(exchanges.load(), 2);
  server.verify();
}

TEST(GoogleServiceAccountToken, AFailedExchangeIsARefreshErrorWithTheEndpointsWords) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/token",
        .response = ScriptedResponse::json(
            400, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})")},
       {.method = "POST",
        .target = "/token",
        .response = ScriptedResponse::json(200, R"({"token_type":"Bearer"})")}});
  ServiceAccountTokenOptions options{
      .account = GoogleServiceAccount::from_json(account_info(server.url("/token"))),
      .timeout = 5s};
  for (const char* words : {"Invalid JWT Signature.", "No access token"}) {
    std::exception_ptr e = qorv_testing::run_for(
        [&]() -> Task<void> {
          ServiceAccountTokenSource source(options);
          co_await source.fetch();
        },
        10s);
    auto error = provider_error(e);
    EXPECT_EQ(error.type_name(), "google.auth.exceptions.RefreshError");
    EXPECT_THAT(error.what(), ::testing::HasSubstr(words));
  }
  server.verify();
}

}  // namespace google_auth_test
