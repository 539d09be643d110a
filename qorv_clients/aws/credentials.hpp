// Where the AWS layer's credentials come from, in this order: a Bedrock API key
// (the caller's, else AWS_BEARER_TOKEN_BEDROCK), sent as a bearer token and preferred over
// access keys; access keys given by the caller; else AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN. Nothing else is read: no shared config or
// credentials file, no profile, SSO, web identity, container or instance metadata.
//
//   qorv_clients::aws::CredentialSources given{.access_key_id = key_id, .secret_access_key = key};
//   qorv_clients::aws::ResolvedAuth auth = qorv_clients::aws::resolve_auth(given);
//   if (auth.bearer_token) use_bearer(*auth.bearer_token);
#pragma once

#include <optional>
#include <string_view>

#include "qorv_clients/aws/sigv4.hpp"
#include "qorv_core/secret.hpp"

namespace qorv_clients::aws {

inline constexpr std::string_view ACCESS_KEY_ID_ENV = "AWS_ACCESS_KEY_ID";
inline constexpr std::string_view SECRET_ACCESS_KEY_ENV = "AWS_SECRET_ACCESS_KEY";
inline constexpr std::string_view SESSION_TOKEN_ENV = "AWS_SESSION_TOKEN";
inline constexpr std::string_view BEARER_TOKEN_ENV = "AWS_BEARER_TOKEN_BEDROCK";

struct CredentialSources {
  std::optional<qorv_core::Secret> access_key_id{};
  std::optional<qorv_core::Secret> secret_access_key{};
  std::optional<qorv_core::Secret> session_token{};
  std::optional<qorv_core::Secret> bearer_token{};
};

// One of the two is set.
struct ResolvedAuth {
  std::optional<Credentials> credentials{};
  std::optional<qorv_core::Secret> bearer_token{};
};

// An empty value counts as absent. A key id without its secret (or the reverse) is
// ProviderError "botocore.exceptions.PartialCredentialsError"; nothing found at all is
// "botocore.exceptions.NoCredentialsError" ("Unable to locate credentials").
ResolvedAuth resolve_auth(const CredentialSources& given);

}  // namespace qorv_clients::aws
