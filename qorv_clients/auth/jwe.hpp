// Compact JSON Web Encryption (RFC 7516) under a symmetric key, for APIs that take a JWE as
// their bearer token: "dir", AES key wrap ("A128KW" ... "A256KW") and AES-GCM key wrap
// ("A128GCMKW" ... "A256GCMKW") over the content encryptions "A128GCM" ... "A256GCM" and
// "A128CBC-HS256" ... "A256CBC-HS512" (RFC 7518). Content keys and IVs come from OpenSSL's
// CSPRNG for every token; a minting authorizer makes a fresh token for every attempt.
//
//   qorv_clients::JweTokenOptions jwe{.secret = qorv_core::Secret(shared_secret)};
//   auto authorizer = std::make_shared<qorv_clients::JweTokenAuthorizer>(std::move(jwe));
//   std::string token = authorizer->mint();  // Authorization: Bearer <token> on each attempt
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_clients/auth.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"

namespace qorv_clients {

// Key bytes of a content encryption used with "dir"; none for a name outside the table.
std::optional<std::size_t> jwe_encryption_key_size(std::string_view enc);
// Key bytes of a key-management algorithm other than "dir"; none outside the table.
std::optional<std::size_t> jwe_key_wrap_key_size(std::string_view alg);
// The symmetric key for (alg, enc): the content key size for "dir" (exact comparison), else
// the key-wrap key size; none when the pair has none.
std::optional<std::size_t> jwe_key_size(std::string_view alg, std::string_view enc);

// The first `key_len` bytes of the secret's bytes, padded with zero bytes when shorter. Bytes,
// not characters: a multi-byte character may be cut.
std::string jwe_derive_key(std::string_view secret, std::size_t key_len);

// What encryption draws at random; given by tests to reproduce known answers.
struct JweRandomness {
  std::optional<std::string> cek{};      // content key (key-wrap algorithms only)
  std::optional<std::string> iv{};       // content IV: 96 bits for GCM, 128 for CBC
  std::optional<std::string> wrap_iv{};  // 96-bit IV of an AES-GCM key wrap
};

// The compact serialisation of `plaintext` under the protected header {"alg", "enc"} (plus
// "iv" and "tag" for the GCM key wraps), encrypted with `key`: the content key itself for
// "dir", else the key-encryption key of a fresh content key sized by `enc`.
// qorv_core::ValueError for an algorithm or a key size the tables do not have.
std::string jwe_encrypt_compact(std::string_view alg, std::string_view enc, std::string_view key,
                                std::string_view plaintext, const JweRandomness& fixed = {});

struct JweTokenOptions {
  qorv_core::Secret secret{};
  // Extra claims; "iat", "iss" and "exp" are set over them.
  qorv_core::Json claims = qorv_core::empty_json_object();
  std::string issuer = "agentkit";
  std::int64_t expires_in_seconds = 3600;
  std::string alg = "dir";
  std::string enc = "A256GCM";
  std::string header = "Authorization";
  std::string prefix = "Bearer ";
  // The time "iat" is read from; none: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock{};
};

// Mints a token for every attempt and sets it as a credential header.
class JweTokenAuthorizer : public Authorizer {
 public:
  // qorv_core::ValueError when the pair (alg, enc) has no key size.
  explicit JweTokenAuthorizer(JweTokenOptions options);

  qorv_core::Task<void> authorize(AuthRequest& request) override;
  // A new token: claims, then "iat" (whole seconds), "iss" and "exp" = "iat" + lifetime.
  // Failures are the caller's to name (a claim that is no JSON, an `enc` outside the tables).
  std::string mint() const;
  // The claims a token minted now would carry.
  qorv_core::Json claims_now() const;

  std::size_t key_len() const noexcept { return key_len_; }

 protected:
  // Turns a minting failure into the error a caller sees; rethrows it unchanged here.
  [[noreturn]] virtual void on_mint_failure(std::exception_ptr failure) const;

 private:
  JweTokenOptions options_;
  std::size_t key_len_ = 0;
};

}  // namespace qorv_clients
