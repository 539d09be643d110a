// The keyword arguments of an AWS client creation, as the Bedrock invokers take them from
// `model_kwargs`: checked as a Python call would check them, and turned into the runtime
// client's options.
//
//   qorv_core::Json kwargs = {{"region_name", "eu-west-1"}, {"timeout", 20}};
//   qorv_clients::aws::check_client_kwargs(kwargs);
//   qorv_clients::aws::bedrock_runtime::ClientOptions options =
//       qorv_clients::aws::client_options_of(kwargs, std::nullopt, std::nullopt);
#pragma once

#include <optional>

#include "qorv_clients/aws/bedrock_runtime.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"

namespace qorv_clients::aws {

// "endpoint_url", "aws_session_token", "aws_access_key_id", "aws_secret_access_key",
// "service_name", "region_name" (texts or null) and "timeout" (positive seconds); any other
// name, or a value of the wrong type, is qorv_core::TypeError naming it. A key (the given
// ones, or the mapping's) with CR, LF or NUL, and an "endpoint_url" with user information or
// one no request can go to, is qorv_core::ValueError naming the option: the caller's value,
// refused at construction, since the client is made at each call, inside the retry.
void check_client_kwargs(const qorv_core::Json& kwargs,
                         const std::optional<qorv_core::Secret>& access_key_id = std::nullopt,
                         const std::optional<qorv_core::Secret>& secret_access_key = std::nullopt);

// The entries of `kwargs` that hold credentials.
inline constexpr const char* SECRET_CLIENT_KWARGS[] = {"aws_access_key_id", "aws_secret_access_key",
                                                       "aws_session_token"};

// The client of checked `kwargs`; the given keys win over the mapping's.
bedrock_runtime::ClientOptions client_options_of(
    const qorv_core::Json& kwargs, const std::optional<qorv_core::Secret>& access_key_id,
    const std::optional<qorv_core::Secret>& secret_access_key);

}  // namespace qorv_clients::aws
