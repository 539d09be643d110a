/*
 * Both signers share one input builder and differ only in the primitive that signs it; the
 * signature covers the encoded text, dot included, not the raw JSON.
 */
#include "qorv_support/crypto/jws.hpp"

namespace qorv_support::crypto {
namespace {

// The dot stays even when the payload is empty: `{}` with no payload gives "e30.".
std::string signing_input(std::string_view header, std::string_view payload) {
  return base64url_encode(header) + "." + base64url_encode(payload);
}

}  // namespace

std::string jws_rs256(std::string_view header, std::string_view payload, const RsaPrivateKey& key) {
  std::string input = signing_input(header, payload);
  const std::string signature = key.sign_rs256(input);
  return input + "." + base64url_encode(signature);
}

std::string jws_hs256(std::string_view header, std::string_view payload, std::string_view key) {
  std::string input = signing_input(header, payload);
  const std::string signature = hmac(Hash::SHA256, key, input);
  return input + "." + base64url_encode(signature);
}

}  // namespace qorv_support::crypto
