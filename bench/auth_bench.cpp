// The credentials the kit mints itself, beside the same token made by hand on OpenSSL and
// nlohmann in the same run: a JWE bearer token ("dir", A256GCM, as Datasaur's token mode
// sends one per attempt) and the RS256 service-account assertion (one per Google token
// exchange). The raw floors write the same header and claims and encrypt or sign the same
// way, with none of the kit's checks.
//
// Client folder under test: qorv_clients/auth (jwe, google_auth).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "qorv_clients/auth/google_auth.hpp"
#include "qorv_clients/auth/jwe.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace {

const auto NOW = std::chrono::system_clock::time_point(std::chrono::seconds(1766000000));
constexpr std::string_view SECRET = "a shared secret of at least thirty-two bytes";
constexpr std::string_view SCOPE = "https://www.googleapis.com/auth/cloud-platform";
constexpr std::string_view EMAIL = "robot@proj-1.iam.gserviceaccount.com";
constexpr std::string_view TOKEN_URI = "https://oauth2.googleapis.com/token";

const std::string& key_pem() { return qorv_testing::TlsCertificate::self_signed().key_pem; }

std::string b64url(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

void ok(int status) {
  if (status != 1) throw std::runtime_error("OpenSSL call failed");
}

void BM_JweMint(benchmark::State& state) {
  qorv_clients::JweTokenAuthorizer minter(
      {.secret = qorv_core::Secret(std::string(SECRET)), .clock = [] { return NOW; }});
  for (auto _ : state) benchmark::DoNotOptimize(minter.mint());
}

// The same token: {"alg":"dir","enc":"A256GCM"}, the claims iat, iss, exp, a fresh 96-bit IV.
void BM_RawJweMint(benchmark::State& state) {
  const std::string key = std::string(SECRET.substr(0, 32));
  const std::int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(NOW.time_since_epoch()).count();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  for (auto _ : state) {
    const std::string header = b64url(nlohmann::json{{"alg", "dir"}, {"enc", "A256GCM"}}.dump());
    const std::string claims =
        nlohmann::json{{"iat", iat}, {"iss", "agentkit"}, {"exp", iat + 3600}}.dump();
    unsigned char iv[12];
    ok(RAND_bytes(iv, sizeof iv));
    ok(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                          reinterpret_cast<const unsigned char*>(key.data()), iv));
    int n = 0;
    ok(EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(header.data()),
                         static_cast<int>(header.size())));
    std::string cipher(claims.size() + 16, '\0');
    ok(EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &n,
                         reinterpret_cast<const unsigned char*>(claims.data()),
                         static_cast<int>(claims.size())));
    int tail = 0;
    ok(EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + n, &tail));
    cipher.resize(static_cast<std::size_t>(n + tail));
    unsigned char tag[16];
    ok(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, sizeof tag, tag));
    std::string token = header + ".." + b64url({reinterpret_cast<char*>(iv), sizeof iv}) + "." +
                        b64url(cipher) + "." + b64url({reinterpret_cast<char*>(tag), sizeof tag});
    benchmark::DoNotOptimize(token);
  }
}

void BM_ServiceAccountAssertion(benchmark::State& state) {
  qorv_clients::GoogleServiceAccount account;
  account.client_email = std::string(EMAIL);
  account.private_key = qorv_core::Secret(key_pem());
  for (auto _ : state) {
    benchmark::DoNotOptimize(qorv_clients::service_account_jwt(account, SCOPE, NOW));
  }
}

// The same assertion: {"alg":"RS256"}, claims iss, scope, aud, exp, iat, signed
// with the PEM key read once per call, as the kit reads it.
void BM_RawServiceAccountAssertion(benchmark::State& state) {
  const std::int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(NOW.time_since_epoch()).count();
  for (auto _ : state) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(key_pem().data(), static_cast<int>(key_pem().size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!pkey) throw std::runtime_error("the test key is no PEM private key");
    nlohmann::ordered_json claims = {{"iss", EMAIL}, {"scope", SCOPE}, {"aud", TOKEN_URI},
                                     {"exp", iat + 3600}, {"iat", iat}};
    const std::string input =
        b64url(nlohmann::ordered_json{{"alg", "RS256"}}.dump()) + "." +
        b64url(claims.dump());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    ok(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()));
    std::size_t size = 0;
    ok(EVP_DigestSign(md.get(), nullptr, &size,
                      reinterpret_cast<const unsigned char*>(input.data()), input.size()));
    std::string signature(size, '\0');
    ok(EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                      reinterpret_cast<const unsigned char*>(input.data()), input.size()));
    signature.resize(size);
    std::string token = input + "." + b64url(signature);
    benchmark::DoNotOptimize(token);
  }
}

BENCHMARK(BM_JweMint);
BENCHMARK(BM_RawJweMint);
BENCHMARK(BM_ServiceAccountAssertion);
BENCHMARK(BM_RawServiceAccountAssertion);

}  // namespace

BENCHMARK_MAIN();
