// The Google Gen AI wire client of an invoker's client parameters: the caller's
// `model_kwargs` ("base_url"), "http_options" (the time-out in milliseconds) and the
// authentication entries of build_google_auth_params.
//
//   qorv_core::Kwargs params;
//   params.set("api_key", qorv_core::Json("key"));
//   std::unique_ptr<qorv_clients::google_genai::Client> client =
//       qorv_inference::utils::google_client(params, nullptr);
#pragma once

#include <memory>

#include "qorv_clients/google_genai/client.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_support/http/client.hpp"

namespace qorv_inference::utils {

// True when the parameters hold "vertexai" set to true.
bool google_params_vertexai(const qorv_core::Kwargs& params);

// A new client; TypeError naming a parameter the client does not take, ValueError for Vertex
// AI without service-account credentials. `http` is the client's transport (none: its own).
std::unique_ptr<qorv_clients::google_genai::Client> google_client(
    const qorv_core::Kwargs& params, std::shared_ptr<qorv_support::http::Client> http);

}  // namespace qorv_inference::utils
