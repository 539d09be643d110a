// Wire vocabulary of Datasaur's deployment and AgentKit APIs, and the settings of the JWE
// bearer tokens the AgentKit API takes (key sizes of its algorithm pairs included).
//
//   auto jwe = qorv_inference::lm_invoker::schema::datasaur::DatasaurJWEConfig::from_json({{"secret", shared_secret}, {"enc", "A128GCM"}});
//   std::size_t bytes = jwe.key_len();  // 16
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_inference/lm_invoker/schema/namespace.hpp"

namespace qorv_inference::lm_invoker::schema::datasaur {

// Defines valid keys in Datasaur.
struct Key {
  Key() = delete;
  static constexpr std::string_view ALG = "alg";
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view BASE_URL = "base_url";
  static constexpr std::string_view CONTEXTS = "contexts";
  static constexpr std::string_view ENC = "enc";
  static constexpr std::string_view EXP = "exp";
  static constexpr std::string_view IAT = "iat";
  static constexpr std::string_view ISS = "iss";
  static constexpr std::string_view MAX_RETRIES = "max_retries";
  static constexpr std::string_view NAME = "name";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view URL = "url";
  static constexpr std::string_view USAGE = "usage";
};

// Defines valid input types in Datasaur.
struct InputType {
  InputType() = delete;
  static constexpr std::string_view URL = "url";
};

// Key bytes per content encryption, used with "dir"; per key-management algorithm otherwise.
extern const std::map<std::string, std::size_t, std::less<>> JWE_ENCRYPTION_KEY_SIZES;
extern const std::map<std::string, std::size_t, std::less<>> JWE_KEY_WRAP_KEY_SIZES;

// JWE authentication configuration for Datasaur invoker.
class DatasaurJWEConfig {
 public:
  // The shared secret for JWE token generation.
  qorv_core::Secret secret{};
  qorv_core::Json claims = qorv_core::empty_json_object();
  std::string issuer = "agentkit";
  std::int64_t expires_in_seconds = 3600;
  std::string alg = "dir";
  std::string enc = "A256GCM";

  // Validates the fields and derives the key size; ValueError naming the field, or
  // "Unsupported JWE configuration: alg='...', enc='...'." for a pair without a key size.
  explicit DatasaurJWEConfig(qorv_core::Secret secret,
                             qorv_core::Json claims = qorv_core::empty_json_object(),
                             std::string issuer = "agentkit",
                             std::int64_t expires_in_seconds = 3600, std::string alg = "dir",
                             std::string enc = "A256GCM");
  // From a mapping of the six fields ("secret" required); other keys are ignored.
  static DatasaurJWEConfig from_json(const qorv_core::Json& j);

  // Byte length of the symmetric key, derived once at validation.
  std::size_t key_len() const noexcept { return _key_len; }
  DatasaurJWEConfig& infer_key_size();

  // The secret shows masked.
  std::string repr() const;

 private:
  std::size_t _key_len = 0;
};

std::ostream& operator<<(std::ostream& out, const DatasaurJWEConfig& config);

}  // namespace qorv_inference::lm_invoker::schema::datasaur
