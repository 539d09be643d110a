#include "qorv_clients/auth/jwe.hpp"

#include <openssl/rand.h>

#include <array>
#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_support/crypto/crypto.hpp"

namespace qorv_clients {

using qorv_core::Json;
using qorv_core::Task;
namespace crypto = qorv_support::crypto;

namespace {

struct SizeRow {
  std::string_view name;
  std::size_t bytes;
};

constexpr std::array<SizeRow, 6> ENCRYPTION_KEY_SIZES = {{{"A128GCM", 16},
                                                          {"A192GCM", 24},
                                                          {"A256GCM", 32},
                                                          {"A128CBC-HS256", 32},
                                                          {"A192CBC-HS384", 48},
                                                          {"A256CBC-HS512", 64}}};
constexpr std::array<SizeRow, 6> KEY_WRAP_KEY_SIZES = {{{"A128KW", 16},
                                                        {"A192KW", 24},
                                                        {"A256KW", 32},
                                                        {"A128GCMKW", 16},
                                                        {"A192GCMKW", 24},
                                                        {"A256GCMKW", 32}}};

template <std::size_t N>
std::optional<std::size_t> lookup(const std::array<SizeRow, N>& table, std::string_view name) {
  for (const SizeRow& row : table) {
    if (row.name == name) return row.bytes;
  }
  return std::nullopt;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw qorv_core::RuntimeError("The random number generator failed.");
  }
  return out;
}

bool is_gcm(std::string_view enc) {
  return enc.ends_with("GCM");
}
bool is_gcm_key_wrap(std::string_view alg) {
  return alg.ends_with("GCMKW");
}

std::string take_or_draw(const std::optional<std::string>& fixed, std::size_t n) {
  return fixed ? *fixed : random_bytes(n);
}

}  // namespace

std::optional<std::size_t> jwe_encryption_key_size(std::string_view enc) {
  return lookup(ENCRYPTION_KEY_SIZES, enc);
}

std::optional<std::size_t> jwe_key_wrap_key_size(std::string_view alg) {
  return lookup(KEY_WRAP_KEY_SIZES, alg);
}

std::optional<std::size_t> jwe_key_size(std::string_view alg, std::string_view enc) {
  return alg == "dir" ? jwe_encryption_key_size(enc) : jwe_key_wrap_key_size(alg);
}

std::string jwe_derive_key(std::string_view secret, std::size_t key_len) {
  std::string key(secret.substr(0, key_len));
  key.resize(key_len, '\0');
  return key;
}

std::string jwe_encrypt_compact(std::string_view alg, std::string_view enc, std::string_view key,
                                std::string_view plaintext, const JweRandomness& fixed) {
  const std::optional<std::size_t> cek_size = jwe_encryption_key_size(enc);
  if (!cek_size) {
    throw qorv_core::ValueError("Unsupported content encryption algorithm " +
                                qorv_core::py_repr(enc) + ".");
  }
  Json header = Json::object();
  header["alg"] = alg;
  header["enc"] = enc;
  std::string cek;
  std::string encrypted_key;
  if (alg == "dir") {
    if (key.size() != *cek_size) {
      throw qorv_core::ValueError("The key of " + qorv_core::py_repr(enc) + " must be " +
                                  std::to_string(*cek_size) + " bytes.");
    }
    cek = std::string(key);
  } else {
    const std::optional<std::size_t> kek_size = jwe_key_wrap_key_size(alg);
    if (!kek_size) {
      throw qorv_core::ValueError("Unsupported key management algorithm " +
                                  qorv_core::py_repr(alg) + ".");
    }
    if (key.size() != *kek_size) {
      throw qorv_core::ValueError("The key of " + qorv_core::py_repr(alg) + " must be " +
                                  std::to_string(*kek_size) + " bytes.");
    }
    cek = take_or_draw(fixed.cek, *cek_size);
    if (is_gcm_key_wrap(alg)) {
      const std::string wrap_iv = take_or_draw(fixed.wrap_iv, 12);
      crypto::Sealed wrapped = crypto::aes_gcm_encrypt(key, wrap_iv, cek);
      encrypted_key = std::move(wrapped.ciphertext);
      header["iv"] = crypto::base64url_encode(wrap_iv);
      header["tag"] = crypto::base64url_encode(wrapped.tag);
    } else {
      encrypted_key = crypto::aes_key_wrap(key, cek);
    }
  }
  const std::string protected_header = crypto::base64url_encode(header.dump());
  const std::string iv = take_or_draw(fixed.iv, is_gcm(enc) ? 12 : 16);
  // The AAD is the ASCII of the encoded protected header (RFC 7516 section 5.1, step 14).
  crypto::Sealed sealed = is_gcm(enc)
                              ? crypto::aes_gcm_encrypt(cek, iv, plaintext, protected_header)
                              : crypto::aes_cbc_hmac_encrypt(cek, iv, plaintext, protected_header);
  return protected_header + "." + crypto::base64url_encode(encrypted_key) + "." +
         crypto::base64url_encode(iv) + "." + crypto::base64url_encode(sealed.ciphertext) + "." +
         crypto::base64url_encode(sealed.tag);
}

JweTokenAuthorizer::JweTokenAuthorizer(JweTokenOptions options) : options_(std::move(options)) {
  const std::optional<std::size_t> size = jwe_key_size(options_.alg, options_.enc);
  if (!size) {
    throw qorv_core::ValueError(
        "Unsupported JWE configuration: alg=" + qorv_core::py_repr(options_.alg) +
        ", enc=" + qorv_core::py_repr(options_.enc) + ".");
  }
  key_len_ = *size;
}

Json JweTokenAuthorizer::claims_now() const {
  const auto now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  const std::int64_t issued_at =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  Json claims = options_.claims.is_object() ? options_.claims : Json::object();
  claims["iat"] = issued_at;
  claims["iss"] = options_.issuer;
  claims["exp"] = issued_at + options_.expires_in_seconds;
  return claims;
}

std::string JweTokenAuthorizer::mint() const {
  const std::string payload = claims_now().dump();
  const std::string key = jwe_derive_key(options_.secret.reveal(), key_len_);
  return jwe_encrypt_compact(options_.alg, options_.enc, key, payload);
}

void JweTokenAuthorizer::on_mint_failure(std::exception_ptr failure) const {
  std::rethrow_exception(failure);
}

Task<void> JweTokenAuthorizer::authorize(AuthRequest& request) {
  std::string token;
  try {
    token = mint();
  } catch (...) {
    on_mint_failure(std::current_exception());
  }
  request.set_header(options_.header, options_.prefix + token);
  co_return;
}

}  // namespace qorv_clients
