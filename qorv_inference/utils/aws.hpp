// The client keyword arguments of the Bedrock invokers: checked at construction, shown with a
// `sha256:` fingerprint in place of each key and session token, the values kept apart for the
// client each call makes.
//
//   #include "qorv_clients/aws/bedrock_runtime.hpp"
//   qorv_core::Json kwargs = {{"region_name", "eu-west-1"}, {"aws_session_token", "tok"}};
//   qorv_inference::utils::AwsClientKwargs client_kwargs(kwargs, std::nullopt, std::nullopt);
//   const qorv_core::Json& shown = client_kwargs.shown();  // "aws_session_token": "sha256:..."
//   qorv_clients::aws::bedrock_runtime::ClientOptions options = client_kwargs.client_options();
#pragma once

#include <optional>

#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"

namespace qorv_clients::aws::bedrock_runtime {
struct ClientOptions;
}  // namespace qorv_clients::aws::bedrock_runtime

namespace qorv_inference::utils {

class AwsClientKwargs {
 public:
  AwsClientKwargs() = default;
  // qorv_clients::aws::check_client_kwargs on `kwargs` and the given keys (TypeError for an
  // argument no client takes, ValueError for a value no request can carry).
  AwsClientKwargs(qorv_core::Json kwargs, std::optional<qorv_core::Secret> access_key_id,
                  std::optional<qorv_core::Secret> secret_access_key);

  // The mapping, each of "aws_access_key_id", "aws_secret_access_key" and "aws_session_token"
  // given as a text shown as its fingerprint.
  const qorv_core::Json& shown() const noexcept { return shown_; }
  // The options of one call's client: the mapping's arguments with its keys in clear; the
  // keys given to the constructor win over the mapping's.
  qorv_clients::aws::bedrock_runtime::ClientOptions client_options() const;

 private:
  qorv_core::Json shown_ = qorv_core::empty_json_object();
  std::optional<qorv_core::Secret> access_key_id_;
  std::optional<qorv_core::Secret> secret_access_key_;
  std::optional<qorv_core::Secret> kwargs_access_key_id_;
  std::optional<qorv_core::Secret> kwargs_secret_access_key_;
  std::optional<qorv_core::Secret> session_token_;
};

}  // namespace qorv_inference::utils
