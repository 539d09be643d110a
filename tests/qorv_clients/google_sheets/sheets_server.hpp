// A loopback Sheets service for tests: the token endpoint (it checks the assertion's
// signature with the test key's public half, its scope and audience), the spreadsheet's
// sheet properties and one worksheet's values.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_support/crypto/crypto.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace sheets_server {

// The key pair is the test certificate's: made at test time, never committed.
inline const std::string& test_key() { return qorv_testing::TlsCertificate::self_signed().key_pem; }

inline constexpr const char* kEmail = "reader@proj.iam.gserviceaccount.com";
inline constexpr const char* kToken = "ya29.sheets-token";

inline void check_assertion(const qorv_testing::ReceivedRequest& r) {
  namespace crypto = qorv_support::crypto;
  const std::string key = "assertion=";
  const auto at = r.body.find(key);
  ASSERT_NE(at, std::string::npos) << r.body;
  const std::string jwt = r.body.substr(at + key.size());
  const auto first = jwt.find('.');
  const auto second = jwt.find('.', first + 1);
  const qorv_core::Json claims =
      qorv_core::Json::parse(crypto::base64url_decode(jwt.substr(first + 1, second - first - 1)));
  EXPECT_EQ(claims["iss"], kEmail);
  EXPECT_EQ(claims["scope"], "https://www.googleapis.com/auth/spreadsheets.readonly");
  EXPECT_EQ(claims["aud"], "https://oauth2.googleapis.com/token");
  const auto public_key = crypto::RsaPublicKey::from_pem(test_key());
  EXPECT_TRUE(public_key.verify_rs256(jwt.substr(0, second),
                                      crypto::base64url_decode(jwt.substr(second + 1))));
}

// The exchanges of one worksheet read: token, sheet properties, the values of the range
// (percent-encoded), each answered from tests/fixtures/google_sheets/.
inline std::vector<qorv_testing::Exchange> worksheet_read(const std::string& sheet_id,
                                                          const std::string& spreadsheet_fixture,
                                                          const std::string& encoded_range,
                                                          const std::string& values_fixture) {
  using qorv_testing::ScriptedResponse;
  const auto bearer = [](const qorv_testing::ReceivedRequest& r) {
    EXPECT_EQ(r.headers.get("Authorization").value_or(""), std::string("Bearer ") + kToken);
  };
  const auto body = [](const std::string& name) {
    return qorv_testing::read_fixture("google_sheets/" + name);
  };
  return {{.method = "POST",
           .target = "/token",
           .check = check_assertion,
           .response = ScriptedResponse::json(200, body("token.json"))},
          {.method = "GET",
           .target = "/v4/spreadsheets/" + sheet_id + "?fields=sheets.properties",
           .check = bearer,
           .response = ScriptedResponse::json(200, body(spreadsheet_fixture))},
          {.method = "GET",
           .target = "/v4/spreadsheets/" + sheet_id + "/values/" + encoded_range,
           .check = bearer,
           .response = ScriptedResponse::json(200, body(values_fixture))}};
}

}  // namespace sheets_server
