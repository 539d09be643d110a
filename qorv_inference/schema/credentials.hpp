// OAuthCredentials: an MCP connector's OAuth client and refresh token, turned into a
// short-lived access token on demand.
//
//   namespace schema = qorv_inference::schema;
//   auto creds = std::make_shared<schema::OAuthCredentials>(client_id, client_secret, refresh_token);
//   std::string token = co_await creds->get_access_token();   // refreshes at most once
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "qorv_core/async_sync.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_support/net/tls.hpp"

namespace qorv_inference::schema {

inline constexpr std::string_view GOOGLE_OAUTH_TOKEN_URL = "https://oauth2.googleapis.com/token";
// A token counts as expiring once less than this many seconds remain.
inline constexpr double EXPIRES_IN_BUFFER = 300;

// Where the refresh goes; the defaults are Google's endpoint and the system's trust roots.
struct OAuthEndpoint {
  std::string token_url = std::string(GOOGLE_OAUTH_TOKEN_URL);
  qorv_support::net::TlsOptions tls{};
  // Wall-clock seconds since the Unix epoch.
  std::function<double()> clock{};
};

class OAuthCredentials {
 public:
  using Endpoint = OAuthEndpoint;

  OAuthCredentials(qorv_core::Secret client_id, qorv_core::Secret client_secret,
                   qorv_core::Secret refresh_token, Endpoint endpoint = {});
  OAuthCredentials(std::string client_id, std::string client_secret, std::string refresh_token,
                   Endpoint endpoint = {});
  // Reads "client_id", "client_secret" and "refresh_token" (all required text).
  static OAuthCredentials from_json(const qorv_core::Json& j, Endpoint endpoint = {});
  OAuthCredentials(const OAuthCredentials&) = delete;
  OAuthCredentials& operator=(const OAuthCredentials&) = delete;

  const qorv_core::Secret& client_id() const noexcept { return client_id_; }
  const qorv_core::Secret& client_secret() const noexcept { return client_secret_; }
  const qorv_core::Secret& refresh_token() const noexcept { return refresh_token_; }

  // The current access token, refreshed first when none is held or it expires within
  // EXPIRES_IN_BUFFER seconds. Concurrent callers share one refresh.
  qorv_core::Task<std::string> get_access_token();

  // True when the held token must be renewed. Call under the refresh lock.
  bool _is_expiring() const;
  // The state of the last refresh, for inspection.
  const std::optional<qorv_core::Secret>& access_token() const noexcept { return access_token_; }
  std::optional<double> expires_at() const noexcept { return expires_at_; }

  // The three fields, masked.
  qorv_core::Json to_json() const;
  std::string repr() const;
  std::string str() const;

 private:
  qorv_core::Task<void> _refresh_access_token();
  double now() const;

  qorv_core::Secret client_id_;
  qorv_core::Secret client_secret_;
  qorv_core::Secret refresh_token_;
  Endpoint endpoint_;
  std::optional<qorv_core::Secret> access_token_;
  std::optional<double> expires_at_;
  qorv_core::AsyncMutex refresh_lock_{};
};

inline void to_json(qorv_core::Json& j, const OAuthCredentials& v) {
  j = v.to_json();
}
std::ostream& operator<<(std::ostream& os, const OAuthCredentials& v);

}  // namespace qorv_inference::schema
