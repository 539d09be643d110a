#include "qorv_clients/jwe.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "qorv_core/exceptions.hpp"
#include "qorv_support/crypto/crypto.hpp"
#include "tests/testing/chunk_fixtures.hpp"

namespace jwe_test {
namespace {

using qorv_core::Json;
namespace crypto = qorv_support::crypto;

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<std::string> split(const std::string& token) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// Our own reading of a token, used only beside the golden bytes an independent encoder made.
std::string open(const std::string& token, const std::string& key) {
  auto parts = split(token);
  Json header = Json::parse(crypto::base64url_decode(parts[0]));
  const std::string alg = header["alg"], enc = header["enc"];
  std::string cek = key;
  if (alg.ends_with("GCMKW")) {
    cek = crypto::aes_gcm_decrypt(key, crypto::base64url_decode(header["iv"].get<std::string>()),
                                  crypto::base64url_decode(parts[1]), "",
                                  crypto::base64url_decode(header["tag"].get<std::string>()));
  } else if (alg != "dir") {
    cek = crypto::aes_key_unwrap(key, crypto::base64url_decode(parts[1]));
  }
  const std::string iv = crypto::base64url_decode(parts[2]);
  const std::string ct = crypto::base64url_decode(parts[3]);
  const std::string tag = crypto::base64url_decode(parts[4]);
  return enc.ends_with("GCM") ? crypto::aes_gcm_decrypt(cek, iv, ct, parts[0], tag)
                              : crypto::aes_cbc_hmac_decrypt(cek, iv, ct, parts[0], tag);
}

TEST(Jwe, MintsTheBytesOfAnIndependentEncoderForEveryAlgorithmPair) {
  // Built with Python's `cryptography` and decrypted by joserfc (tests/tools/gen_auth_jwe_golden.py).
  Json golden = qorv_testing::fixture_json("jwe/tokens.json");
  ASSERT_EQ(golden["rows"].size(), 42u);
  const std::string secret = golden["secret"];
  for (const Json& row : golden["rows"]) {
    const std::string alg = row["alg"], enc = row["enc"];
    SCOPED_TRACE(alg + " " + enc);
    const std::size_t key_len = row["key_len"].get<std::size_t>();
    EXPECT_EQ(qorv_clients::jwe_key_size(alg, enc), key_len);
    const std::string key = qorv_clients::jwe_derive_key(secret, key_len);
    EXPECT_EQ(crypto::to_hex(key), row["key"].get<std::string>());
    qorv_clients::JweRandomness fixed;
    if (!row["cek"].get<std::string>().empty()) fixed.cek = unhex(row["cek"]);
    fixed.iv = unhex(row["iv"]);
    if (!row["wrap_iv"].get<std::string>().empty()) fixed.wrap_iv = unhex(row["wrap_iv"]);
    EXPECT_EQ(qorv_clients::jwe_encrypt_compact(alg, enc, key,
                                                golden["plaintext"].get<std::string>(), fixed),
              row["token"].get<std::string>());

    // Drawn at random: fresh content key and IVs every time, sized as the pair asks.
    const std::string a = qorv_clients::jwe_encrypt_compact(alg, enc, key, "x");
    const std::string b = qorv_clients::jwe_encrypt_compact(alg, enc, key, "x");
    EXPECT_NE(split(a)[2], split(b)[2]);
    EXPECT_EQ(crypto::base64url_decode(split(a)[2]).size(), enc.ends_with("GCM") ? 12u : 16u);
    EXPECT_EQ(split(a)[1].empty(), alg == "dir");
    if (alg != "dir") {
      EXPECT_NE(split(a)[1], split(b)[1]);
    }
    EXPECT_EQ(open(a, key), "x");
  }
}

TEST(Jwe, EveryKnownAnswerTokenDecryptsWithTheNpmJosePackage) {
  // tests/tools/gen_auth_jwe_jose_check.mjs: the committed results of a third implementation.
  Json golden = qorv_testing::fixture_json("jwe/tokens.json");
  Json opened = qorv_testing::fixture_json("jwe/jose_decrypted.json");
  ASSERT_EQ(opened.size(), golden["rows"].size());
  for (std::size_t i = 0; i < opened.size(); ++i) {
    EXPECT_EQ(opened[i]["alg"], golden["rows"][i]["alg"]);
    EXPECT_EQ(opened[i]["enc"], golden["rows"][i]["enc"]);
    EXPECT_EQ(opened[i]["plaintext"], golden["plaintext"]);
  }
}

TEST(Jwe, ReproducesRfc7516AppendixA3) {
  const std::string kek = crypto::base64url_decode("GawgguFyGrWKav7AX4VKUg");
  const unsigned char cek[] = {4,   211, 31,  197, 84,  157, 252, 254, 11, 100, 157,
                               250, 63,  170, 106, 206, 107, 124, 212, 45, 111, 107,
                               9,   219, 200, 177, 0,   240, 143, 156, 44, 207};
  qorv_clients::JweRandomness fixed;
  fixed.cek = std::string(reinterpret_cast<const char*>(cek), sizeof cek);
  fixed.iv = crypto::base64url_decode("AxY8DCtDaGlsbGljb3RoZQ");
  EXPECT_EQ(qorv_clients::jwe_encrypt_compact("A128KW", "A128CBC-HS256", kek,
                                              "Live long and prosper.", fixed),
            "eyJhbGciOiJBMTI4S1ciLCJlbmMiOiJBMTI4Q0JDLUhTMjU2In0."
            "6KB707dM9YTIgHtLvtgWQ8mKwboJW3of9locizkDTHzBC2IlrT1oOQ."
            "AxY8DCtDaGlsbGljb3RoZQ."
            "KDlTtXchhZTGufMYmOYGS4HffxPSUrfmqCHXaI9wOGY."
            "U0m_YmjN04DJvceFICbCVQ");
}

TEST(Jwe, DerivesTheKeyByBytes) {
  struct Case {
    std::string secret;
    std::size_t key_len;
    std::string key;
  };
  const std::string forty(40, 'k');
  const Case cases[] = {
      {forty, 32, std::string(32, 'k')},
      {"abcde", 32, "abcde" + std::string(27, '\0')},
      // "é" is two bytes: the key keeps only its first.
      {"0123456789abcd\xc3\xa9", 15, "0123456789abcd\xc3"},
      {"", 16, std::string(16, '\0')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qorv_clients::jwe_derive_key(c.secret, c.key_len), c.key);
  }
}

TEST(Jwe, KeySizesFollowTheAlgorithmTables) {
  EXPECT_EQ(qorv_clients::jwe_key_size("dir", "A256GCM"), 32u);
  EXPECT_EQ(qorv_clients::jwe_key_size("dir", "A128CBC-HS256"), 32u);
  EXPECT_EQ(qorv_clients::jwe_key_size("dir", "A256CBC-HS512"), 64u);
  EXPECT_EQ(qorv_clients::jwe_key_size("dir", "A128GCM"), 16u);
  EXPECT_EQ(qorv_clients::jwe_key_size("A128KW", "not-an-enc"), 16u);
  EXPECT_EQ(qorv_clients::jwe_key_size("dir", "A128KW"), std::nullopt);
  EXPECT_EQ(qorv_clients::jwe_key_size("DIR", "A256GCM"), std::nullopt);
  try {
    qorv_clients::JweTokenAuthorizer authorizer(
        {.secret = qorv_core::Secret("s"), .enc = "A128KW"});
    ADD_FAILURE();
  } catch (const qorv_core::ValueError& e) {
    EXPECT_STREQ(e.what(), "Unsupported JWE configuration: alg='dir', enc='A128KW'.");
  }
  // A key wrap accepts any `enc` at construction; minting then fails.
  qorv_clients::JweTokenAuthorizer late(
      {.secret = qorv_core::Secret("s"), .alg = "A128KW", .enc = "A999GCM"});
  EXPECT_THROW(late.mint(), qorv_core::ValueError);
}

TEST(Jwe, EachTokenCarriesTheClaimsOfItsMoment) {
  std::int64_t now = 1766000000;
  qorv_clients::JweTokenAuthorizer authorizer({.secret = qorv_core::Secret("abc"),
                                               .claims = Json{{"exp", 1}, {"tenant", "t-1"}},
                                               .expires_in_seconds = 60,
                                               .alg = "A256GCMKW",
                                               .clock = [&now] {
                                                 return std::chrono::system_clock::time_point(
                                                     std::chrono::seconds(now));
                                               }});
  const std::string key = qorv_clients::jwe_derive_key("abc", 32);
  Json first = Json::parse(open(authorizer.mint(), key));
  now += 5;
  Json second = Json::parse(open(authorizer.mint(), key));
  EXPECT_EQ(
      first,
      Json({{"exp", 1766000060}, {"tenant", "t-1"}, {"iat", 1766000000}, {"iss", "agentkit"}}));
  EXPECT_EQ(second["iat"], 1766000005);
  EXPECT_EQ(second["exp"], 1766000065);
}

}  // namespace
}  // namespace jwe_test
