/*
 * Validates the settings for JWE bearer tokens and works out how many bytes the symmetric key must
 * have. Both ways in, direct construction and from_json, end in the constructor, which normalises
 * the claims, checks the lifetime and then calls infer_key_size. That method picks one of two size
 * tables by alg and stores the result for key_len(). No token is built here.
 */
#include "qorv_inference/lm_invoker/schema/datasaur.hpp"

#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/schema/_record.hpp"

namespace qorv_inference::lm_invoker::schema::datasaur {

using qorv_core::Json;
namespace record = qorv_inference::schema::detail;

namespace {
constexpr std::string_view TYPE_NAME = "DatasaurJWEConfig";
}  // namespace

// A GCM key is as long as its AES size: 128 bits are 16 bytes. The CBC-HS entries are double
// because one key holds an HMAC half and an AES half, so A128CBC-HS256 needs 16 + 16 = 32.
const std::map<std::string, std::size_t, std::less<>> JWE_ENCRYPTION_KEY_SIZES = {
    {"A128GCM", 16},       {"A192GCM", 24},       {"A256GCM", 32},
    {"A128CBC-HS256", 32}, {"A192CBC-HS384", 48}, {"A256CBC-HS512", 64}};
const std::map<std::string, std::size_t, std::less<>> JWE_KEY_WRAP_KEY_SIZES = {
    {"A128KW", 16},    {"A192KW", 24},    {"A256KW", 32},
    {"A128GCMKW", 16}, {"A192GCMKW", 24}, {"A256GCMKW", 32}};

DatasaurJWEConfig::DatasaurJWEConfig(qorv_core::Secret secret_, Json claims_, std::string issuer_,
                                     std::int64_t expires_in_seconds_, std::string alg_,
                                     std::string enc_)
    : secret(std::move(secret_)),
      claims(std::move(claims_)),
      issuer(std::move(issuer_)),
      expires_in_seconds(expires_in_seconds_),
      alg(std::move(alg_)),
      enc(std::move(enc_)) {
  // Null claims count as none given. This has to precede the object check, which would otherwise
  // reject them.
  if (claims.is_null()) claims = Json::object();
  if (!claims.is_object()) {
    record::throw_field_error(
        TYPE_NAME, "claims",
        "Input should be a valid dictionary, got " + qorv_core::py_repr(claims));
  }
  if (expires_in_seconds <= 0) {
    record::throw_field_error(
        TYPE_NAME, "expires_in_seconds",
        "Input should be greater than 0, got " + qorv_core::py_repr_int(expires_in_seconds));
  }
  infer_key_size();
}

DatasaurJWEConfig DatasaurJWEConfig::from_json(const Json& j) {
  record::require_mapping(TYPE_NAME, j);
  std::string secret_text;
  record::read_text(TYPE_NAME, j, "secret", secret_text, /*required=*/true);
  Json claims = Json::object();
  record::read_mapping(TYPE_NAME, j, "claims", claims, false);
  // The defaults here repeat those in the constructor's declaration, so a change to one needs the
  // same change in the other.
  std::string issuer = "agentkit";
  record::read_text(TYPE_NAME, j, "issuer", issuer, false);
  std::int64_t expires = 3600;
  record::read_count(TYPE_NAME, j, "expires_in_seconds", expires);
  std::string alg = "dir";
  record::read_text(TYPE_NAME, j, "alg", alg, false);
  std::string enc = "A256GCM";
  record::read_text(TYPE_NAME, j, "enc", enc, false);
  return DatasaurJWEConfig(qorv_core::Secret(std::move(secret_text)), std::move(claims),
                           std::move(issuer), expires, std::move(alg), std::move(enc));
}

// With alg "dir" the shared key encrypts the content, so enc sets the size; otherwise it wraps a
// content key and alg alone decides: A128KW with A256GCM gives 16, not 32. Call it again after
// changing alg or enc, since key_len() returns the stored value. A throw leaves the previous size
// in place.
DatasaurJWEConfig& DatasaurJWEConfig::infer_key_size() {
  const auto& table = alg == "dir" ? JWE_ENCRYPTION_KEY_SIZES : JWE_KEY_WRAP_KEY_SIZES;
  auto it = table.find(alg == "dir" ? enc : alg);
  if (it == table.end()) {
    throw qorv_core::ValueError("Unsupported JWE configuration: alg=" + qorv_core::py_repr(alg) +
                                ", enc=" + qorv_core::py_repr(enc) + ".");
  }
  _key_len = it->second;
  return *this;
}

std::string DatasaurJWEConfig::repr() const {
  return "DatasaurJWEConfig(secret=" + std::string(qorv_core::Secret::MASK) +
         ", claims=" + qorv_core::py_repr(claims) + ", issuer=" + qorv_core::py_repr(issuer) +
         ", expires_in_seconds=" + qorv_core::py_repr_int(expires_in_seconds) +
         ", alg=" + qorv_core::py_repr(alg) + ", enc=" + qorv_core::py_repr(enc) + ")";
}

std::ostream& operator<<(std::ostream& out, const DatasaurJWEConfig& config) {
  return out << config.repr();
}

}  // namespace qorv_inference::lm_invoker::schema::datasaur
