/*
 * Checks compact JWS signing against fixed tokens: known header, payload and key go in, and the
 * whole three-part string must come out byte for byte. The HMAC key is decoded from base64url text
 * and the RSA key is read from a PEM fixture, while both expected tokens share one encoded
 * payload.
 */
#include "qorv_support/crypto/jws.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/testing/paths.hpp"

namespace jws_test {

namespace crypto = qorv_support::crypto;

// Binary mode hands the bytes over untranslated. A file that can't be opened yields an empty
// string here, not an error.
std::string fixture(const std::string& name) {
  std::ifstream in(qorv_testing::fixtures_dir() + "/crypto/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// RFC 7515 appendices A.1 (HS256) and A.2 (RS256): both algorithms are deterministic, so
// the RFC's header, payload and key give the RFC's token.
TEST(Jws, CompactTokensMatchRfc7515Examples) {
  // The CRLF and the space after it are part of the signed bytes, so reflowing this literal would
  // change the encoded payload and both signatures.
  const std::string payload =
      "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}";
  const std::string payload_b64 =
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0"
      "cnVlfQ";
  const std::string hmac_key = crypto::base64url_decode(
      "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  EXPECT_EQ(crypto::jws_hs256("{\"typ\":\"JWT\",\r\n \"alg\":\"HS256\"}", payload, hmac_key),
            "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9." + payload_b64 +
                ".dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");

  const auto key = crypto::RsaPrivateKey::from_pem(fixture("rfc7515_a2_key.pem"));
  const std::string signature =
      "cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_O8W"
      "2Fp5jujGbds9uJdbF9CUAr7t1dnZcAcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkS"
      "jtQBMHlb1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--xi12jzDwusC-eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnv"
      "Wh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_IoypGlUPQGe77Rw";
  EXPECT_EQ(crypto::jws_rs256(R"({"alg":"RS256"})", payload, key),
            "eyJhbGciOiJSUzI1NiJ9." + payload_b64 + "." + signature);
}

}  // namespace jws_test
