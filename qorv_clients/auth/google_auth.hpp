// Google service-account credentials as a refreshing bearer-token source: the account record
// (a credentials file or its parsed contents), the RS256 JWT assertion it signs, and the
// token exchange at the record's token endpoint. Shared by every Google service client
// (Vertex AI, Sheets, Live); it knows nothing of any one of them.
//
//   qorv_clients::GoogleServiceAccount account =
//       qorv_clients::GoogleServiceAccount::from_file("/etc/app/service-account.json");
//   qorv_clients::ServiceAccountTokenOptions token_options{.account = account};
//   auto source = std::make_shared<qorv_clients::ServiceAccountTokenSource>(token_options);
//   qorv_clients::BearerTokenOptions bearer{.source = source};
//   auto authorizer = std::make_shared<qorv_clients::BearerTokenAuthorizer>(bearer);
//   qorv_core::Secret token = co_await authorizer->token();  // exchanged once, then cached
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_clients/auth.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_support/http/client.hpp"

namespace qorv_clients {

inline constexpr std::string_view GOOGLE_CLOUD_PLATFORM_SCOPE =
    "https://www.googleapis.com/auth/cloud-platform";
inline constexpr std::string_view GOOGLE_DEFAULT_TOKEN_URI = "https://oauth2.googleapis.com/token";
// Lifetime the assertion asks for; the endpoint's own expires_in decides the token's.
inline constexpr std::chrono::seconds GOOGLE_JWT_LIFETIME = std::chrono::hours(1);
// The type name of a failed exchange, as the authentication library raises it.
inline constexpr std::string_view GOOGLE_REFRESH_ERROR = "google.auth.exceptions.RefreshError";

struct GoogleServiceAccount {
  std::string client_email{};
  qorv_core::Secret private_key{};  // PEM
  std::optional<std::string> private_key_id{};
  std::string token_uri = std::string(GOOGLE_DEFAULT_TOKEN_URI);
  std::optional<std::string> project_id{};

  // A "service_account" record. A missing client_email or private_key, or a "type" other
  // than "service_account", is qorv_core::ValueError naming the field (never the key).
  static GoogleServiceAccount from_json(const qorv_core::Json& info);
  // The record in a credentials file; an unreadable file or one that is not JSON is
  // qorv_core::ValueError naming the path.
  static GoogleServiceAccount from_file(const std::string& path);
};

// The signed assertion: header {"alg":"RS256"}, claims iss, scope, aud (the token URI),
// exp (= iat + one hour), iat, in that order; base64url without padding.
qorv_core::Secret service_account_jwt(const GoogleServiceAccount& account, std::string_view scope,
                                      std::chrono::system_clock::time_point now);

struct ServiceAccountTokenOptions {
  GoogleServiceAccount account{};
  std::string scope = std::string(GOOGLE_CLOUD_PLATFORM_SCOPE);
  // Replaces the record's token_uri as the endpoint posted to (the claim keeps the record's).
  std::optional<std::string> token_endpoint{};
  std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(120);
  std::shared_ptr<qorv_support::http::Client> http{};
  // The time the assertion is issued at; none: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock{};
};

// Each fetch signs a fresh assertion and exchanges it by a form POST
// (grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer). A non-2xx answer, or one without
// access_token, is a ProviderError GOOGLE_REFRESH_ERROR; caching and refreshing under one
// lock are the BearerTokenAuthorizer's.
class ServiceAccountTokenSource final : public TokenSource {
 public:
  // The private key is parsed here: a bad key fails at construction, not at first use.
  explicit ServiceAccountTokenSource(ServiceAccountTokenOptions options);
  ~ServiceAccountTokenSource() override;

  qorv_core::Task<AccessToken> fetch() override;

  const GoogleServiceAccount& account() const noexcept { return options_.account; }

 private:
  struct Impl;
  ServiceAccountTokenOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorv_clients
