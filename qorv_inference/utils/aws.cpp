/*
 * Keeps the secrets of a Bedrock client's arguments apart from the mapping that may be shown. The
 * constructor checks the mapping, then swaps its key and token texts for fingerprints and holds
 * the clear values in members; client_options() joins the two again for each client.
 */
#include "qorv_inference/utils/aws.hpp"

#include <string>
#include <utility>

#include "qorv_clients/aws/client_kwargs.hpp"
#include "qorv_inference/client_management/connection_identity.hpp"

namespace qorv_inference::utils {

namespace {

// The secret entry `name` of `kwargs`, taken out of the shown mapping: its fingerprint stays.
std::optional<qorv_core::Secret> take_secret(qorv_core::Json& kwargs, const char* name) {
  auto it = kwargs.find(name);
  // A missing or non-text entry, such as null, stays in the mapping as given and yields no secret.
  if (it == kwargs.end() || !it->is_string()) return std::nullopt;
  qorv_core::Secret secret(it->get<std::string>());
  *it = client_management::secret_fingerprint(secret);
  return secret;
}

}  // namespace

AwsClientKwargs::AwsClientKwargs(qorv_core::Json kwargs,
                                 std::optional<qorv_core::Secret> access_key_id,
                                 std::optional<qorv_core::Secret> secret_access_key)
    : access_key_id_(std::move(access_key_id)), secret_access_key_(std::move(secret_access_key)) {
  // Must run before take_secret, which overwrites the clear values with fingerprints.
  qorv_clients::aws::check_client_kwargs(kwargs, access_key_id_, secret_access_key_);
  kwargs_access_key_id_ = take_secret(kwargs, "aws_access_key_id");
  kwargs_secret_access_key_ = take_secret(kwargs, "aws_secret_access_key");
  session_token_ = take_secret(kwargs, "aws_session_token");
  shown_ = std::move(kwargs);
}

qorv_clients::aws::bedrock_runtime::ClientOptions AwsClientKwargs::client_options() const {
  qorv_core::Json kwargs = shown_;
  // The copy holds fingerprints where secrets were, and these must not reach the client as keys.
  for (const char* name : qorv_clients::aws::SECRET_CLIENT_KWARGS) kwargs.erase(name);
  // Each key falls back to the mapping's on its own.
  qorv_clients::aws::bedrock_runtime::ClientOptions options = qorv_clients::aws::client_options_of(
      kwargs, access_key_id_ ? access_key_id_ : kwargs_access_key_id_,
      secret_access_key_ ? secret_access_key_ : kwargs_secret_access_key_);
  options.credentials.session_token = session_token_;
  return options;
}

}  // namespace qorv_inference::utils
