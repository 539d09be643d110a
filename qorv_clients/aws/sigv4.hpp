// AWS Signature Version 4 as a request authorizer: each attempt is signed as it leaves, over
// the Host and Content-Length the HTTP client writes and the body's SHA-256, so a retried
// request carries a fresh date and signature. The pieces (canonical URI and query, canonical
// request, string to sign, signing key) are free functions so tests can check each one.
//
//   qorv_clients::aws::Credentials keys{.access_key_id = qorv_core::Secret("AKID"),
//                                       .secret_access_key = qorv_core::Secret("secret")};
//   qorv_clients::aws::SigV4Options sigv4{.credentials = keys, .region = "us-east-1",
//                                         .service = "bedrock"};
//   auto signer = std::make_shared<qorv_clients::aws::SigV4Authorizer>(std::move(sigv4));
//   // Given as rest::ClientOptions::authorizer, it signs every request of the client.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_clients/auth.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"

namespace qorv_clients::aws {

struct Credentials {
  qorv_core::Secret access_key_id{};
  qorv_core::Secret secret_access_key{};
  // Temporary credentials: sent, and signed, as x-amz-security-token.
  std::optional<qorv_core::Secret> session_token{};
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::string_view ALGORITHM = "AWS4-HMAC-SHA256";

// The path as on the request line (already percent-encoded once) encoded once more, keeping
// "/" and the unreserved characters: "%3A" becomes "%253A". An empty path is "/".
std::string canonical_uri(std::string_view path);
// The query as on the request line (names and values already encoded once): its pairs
// sorted by name, then value, a missing "=" read as an empty value.
std::string canonical_query(std::string_view query);

// "20150830T123600Z" and its date "20150830".
std::string amz_date(std::chrono::system_clock::time_point time);

// What a signature covers, as sent.
struct SigningInput {
  std::string method{};
  std::string target{};  // path and query as on the request line
  // The signed headers, any case; values are trimmed and inner runs of blanks folded.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string payload_sha256{};  // lower-case hex
  std::string amz_date{};        // x-amz-date
};

struct Signature {
  std::string canonical_request{};
  std::string string_to_sign{};
  std::string signed_headers{};  // "host;x-amz-date"
  std::string signature{};       // lower-case hex
  std::string authorization{};   // the Authorization header value
};

Signature sign(const SigningInput& input, const Credentials& credentials, std::string_view region,
               std::string_view service);

struct SigV4Options {
  Credentials credentials{};
  std::string region{};
  // The signing name: "bedrock" for both the bedrock-runtime and the bedrock hosts.
  std::string service{};
  // The signing time; none: the system clock.
  Clock clock{};
};

// Sets x-amz-date, x-amz-security-token (session credentials) and Authorization. It signs
// host, content-type and every x-amz-* header of the request.
class SigV4Authorizer final : public Authorizer {
 public:
  // qorv_core::ValueError without a region or service.
  explicit SigV4Authorizer(SigV4Options options);

  qorv_core::Task<void> authorize(AuthRequest& request) override;
  std::vector<qorv_core::Secret> secrets() const override;

 private:
  SigV4Options options_;
  // The signing key of `key_date_` ("20150830"), kept across requests.
  std::mutex key_mutex_;
  std::string key_date_;
  std::string key_;
};

}  // namespace qorv_clients::aws
