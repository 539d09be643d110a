// The cryptographic primitives request signing and token minting need, over OpenSSL: SHA-2
// digests and HMACs, RS256 signatures, base64url, AES key wrap, AES-GCM and the JWE
// AES-CBC + HMAC-SHA-2 content encryption. Bytes in and out as std::string; keys are the
// caller's (hold them in a qorv_core::Secret above this layer).
//
//   std::string mac = qorv_support::crypto::hmac(qorv_support::crypto::Hash::SHA256, key, text);
//   std::string hex = qorv_support::crypto::to_hex(mac);
//   auto signer = qorv_support::crypto::RsaPrivateKey::from_pem(pem);
//   std::string jws = input + "." +
//   qorv_support::crypto::base64url_encode(signer.sign_rs256(input));
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qorv_support::crypto {

// A failed operation: a bad key, a malformed input, a tag or integrity check that fails.
// The message never holds key bytes.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Hash { SHA256, SHA384, SHA512 };

// Digest length in bytes: 32, 48 or 64.
std::size_t digest_size(Hash hash) noexcept;

std::string digest(Hash hash, std::string_view data);
inline std::string sha256(std::string_view data) {
  return digest(Hash::SHA256, data);
}

// A digest over data given piece by piece (a streamed body).
class Hasher {
 public:
  explicit Hasher(Hash hash);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  void update(std::string_view data);
  // The digest; the hasher is spent afterwards.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string hmac(Hash hash, std::string_view key, std::string_view data);

// Lower-case hexadecimal.
std::string to_hex(std::string_view bytes);
// Equal contents, compared in time that does not depend on where they differ.
bool equal_constant_time(std::string_view a, std::string_view b) noexcept;

// Base64 with the standard alphabet and padding (RFC 4648 section 4).
std::string base64_encode(std::string_view bytes);
// Base64 with the URL-safe alphabet and no padding (RFC 7515 section 2). Decoding refuses
// padding, other characters and a length no encoding has.
std::string base64url_encode(std::string_view bytes);
std::string base64url_decode(std::string_view text);

// RSASSA-PKCS1-v1_5 with SHA-256 (JWS "RS256").
class RsaPrivateKey {
 public:
  // A PKCS#8 ("BEGIN PRIVATE KEY") or PKCS#1 ("BEGIN RSA PRIVATE KEY") PEM.
  static RsaPrivateKey from_pem(std::string_view pem);
  ~RsaPrivateKey();
  RsaPrivateKey(RsaPrivateKey&&) noexcept;
  RsaPrivateKey& operator=(RsaPrivateKey&&) noexcept;

  std::string sign_rs256(std::string_view data) const;
  // The public half as DER SubjectPublicKeyInfo (what a key fingerprint hashes).
  std::string public_key_der() const;

 private:
  struct Key;
  explicit RsaPrivateKey(std::unique_ptr<Key> key);
  std::unique_ptr<Key> key_;
};

class RsaPublicKey {
 public:
  // A "BEGIN PUBLIC KEY" PEM, or a private key's PEM (its public half).
  static RsaPublicKey from_pem(std::string_view pem);
  ~RsaPublicKey();
  RsaPublicKey(RsaPublicKey&&) noexcept;
  RsaPublicKey& operator=(RsaPublicKey&&) noexcept;

  bool verify_rs256(std::string_view data, std::string_view signature) const;

 private:
  struct Key;
  explicit RsaPublicKey(std::unique_ptr<Key> key);
  std::unique_ptr<Key> key_;
};

// AES key wrap with the default initial value (RFC 3394; JWE "A128KW", "A192KW", "A256KW"):
// a 16, 24 or 32 byte `kek`, a key of 16 bytes or more in steps of 8.
std::string aes_key_wrap(std::string_view kek, std::string_view key);
// Error when the integrity check fails (a wrong key or a damaged input).
std::string aes_key_unwrap(std::string_view kek, std::string_view wrapped);

struct Sealed {
  std::string ciphertext{};
  std::string tag{};
};

// AES-GCM with a 16, 24 or 32 byte key and a 128-bit tag (JWE "A128GCM" ... "A256GCM").
Sealed aes_gcm_encrypt(std::string_view key, std::string_view iv, std::string_view plaintext,
                       std::string_view aad = {});
// Error when the tag does not match.
std::string aes_gcm_decrypt(std::string_view key, std::string_view iv, std::string_view ciphertext,
                            std::string_view aad, std::string_view tag);

// AES-CBC with PKCS#7 padding then HMAC-SHA-2 over aad, iv, ciphertext and aad's bit length
// (RFC 7518 section 5.2): a 32, 48 or 64 byte key is A128CBC-HS256, A192CBC-HS384 or
// A256CBC-HS512, its first half the MAC key; a 16-byte iv; the tag is half the key's length.
Sealed aes_cbc_hmac_encrypt(std::string_view key, std::string_view iv, std::string_view plaintext,
                            std::string_view aad);
// The tag is checked before anything is decrypted; Error when it does not match.
std::string aes_cbc_hmac_decrypt(std::string_view key, std::string_view iv,
                                 std::string_view ciphertext, std::string_view aad,
                                 std::string_view tag);

}  // namespace qorv_support::crypto
