// JWS compact serialization (RFC 7515 section 7.1) of a header and a payload the caller
// has written as JSON text: base64url(header) "." base64url(payload) "." base64url(signature),
// signed with RS256 or HS256.
//
//   namespace crypto = qorv_support::crypto;
//   std::string token = crypto::jws_hs256(R"({"alg":"HS256"})", R"({"sub":"me"})", "secret");
//   auto key = crypto::RsaPrivateKey::from_pem(pem);
//   std::string jwt = crypto::jws_rs256(R"({"alg":"RS256"})", R"({"iss":"me"})", key);
#pragma once

#include <string>
#include <string_view>

#include "qorv_support/crypto/crypto.hpp"

namespace qorv_support::crypto {

// The header should name the algorithm ("alg"); its text goes out as given.
std::string jws_rs256(std::string_view header, std::string_view payload, const RsaPrivateKey& key);
std::string jws_hs256(std::string_view header, std::string_view payload, std::string_view key);

}  // namespace qorv_support::crypto
