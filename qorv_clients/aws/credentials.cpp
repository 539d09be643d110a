/*
 * Picks the one way a client authenticates, from the caller's values and the environment. The
 * sources are tried in turn and the first that holds something returns at once, so a bearer token
 * in the environment wins even over access keys the caller gave. Both halves of an access key pair
 * must come from the same source: one half alone raises rather than falling through to the next
 * source.
 */
#include "qorv_clients/aws/credentials.hpp"

#include <string>

#include "qorv_clients/client_options.hpp"
#include "qorv_clients/provider_error.hpp"

namespace qorv_clients::aws {

namespace {

std::optional<qorv_core::Secret> present(const std::optional<qorv_core::Secret>& value) {
  if (value && !value->reveal().empty()) return value;
  return std::nullopt;
}

std::optional<qorv_core::Secret> env(KeyVariable name) {
  return find_api_key(std::nullopt, name);
}

[[noreturn]] void partial(const char* where, std::string_view missing) {
  throw ProviderError(
      "botocore.exceptions.PartialCredentialsError",
      std::string("Partial credentials found in ") + where + ", missing: " + std::string(missing));
}

}  // namespace

ResolvedAuth resolve_auth(const CredentialSources& given) {
  ResolvedAuth out;
  if (auto bearer = present(given.bearer_token)) {
    out.bearer_token = std::move(bearer);
    return out;
  }
  if (auto bearer = env(BEARER_TOKEN_ENV)) {
    out.bearer_token = std::move(bearer);
    return out;
  }
  auto key_id = present(given.access_key_id);
  auto secret = present(given.secret_access_key);
  if (key_id || secret) {
    if (!key_id) partial("explicit", "aws_access_key_id");
    if (!secret) partial("explicit", "aws_secret_access_key");
    // The session token is optional and comes from the caller alone here: one in the environment
    // would belong to other keys, so it is not mixed in.
    out.credentials = Credentials{.access_key_id = std::move(*key_id),
                                  .secret_access_key = std::move(*secret),
                                  .session_token = present(given.session_token)};
    return out;
  }
  key_id = env(ACCESS_KEY_ID_ENV);
  secret = env(SECRET_ACCESS_KEY_ENV);
  if (key_id || secret) {
    if (!key_id) partial("env", ACCESS_KEY_ID_ENV);
    if (!secret) partial("env", SECRET_ACCESS_KEY_ENV);
    out.credentials = Credentials{.access_key_id = std::move(*key_id),
                                  .secret_access_key = std::move(*secret),
                                  .session_token = env(SESSION_TOKEN_ENV)};
    return out;
  }
  throw ProviderError("botocore.exceptions.NoCredentialsError", "Unable to locate credentials");
}

}  // namespace qorv_clients::aws
