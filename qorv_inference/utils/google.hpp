// Authentication arguments of a Google Gen AI client: a Gemini API key, or Vertex AI with
// service-account credentials, a project and a location.
//
//   namespace utils = qorv_inference::utils;
//   qorv_core::Kwargs params = utils::build_google_auth_params(
//       std::nullopt, "sa.json", qorv_core::Json(), std::nullopt, "us-central1");
//   // vertexai=true, credentials=<GoogleServiceAccountCredentials>, project=..., location=...
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/secret.hpp"

namespace qorv_inference::utils {

// Service-account credentials with the OAuth 2.0 scopes they are used for; obtaining and
// refreshing access tokens belongs to the Google client that takes them.
struct GoogleServiceAccountCredentials {
  std::string client_email;
  qorv_core::Secret private_key;
  std::optional<std::string> private_key_id;
  std::optional<std::string> project_id;
  std::string token_uri;
  std::vector<std::string> scopes;

  // From the contents of a service-account key file; ValueError naming the missing field.
  static GoogleServiceAccountCredentials from_service_account_info(const qorv_core::Json& info,
                                                                   std::vector<std::string> scopes);
  // From the file; FileNotFoundError when it cannot be read.
  static GoogleServiceAccountCredentials from_service_account_file(const std::string& path,
                                                                   std::vector<std::string> scopes);
};

// The authentication of a client, typed: a Gemini API key, or Vertex AI service-account
// credentials with a project and a location (none of them: the client reads GOOGLE_API_KEY).
struct GoogleAuth {
  std::optional<qorv_core::Secret> api_key{};
  // Set for Vertex AI; shared so its tokens are cached by identity.
  std::shared_ptr<const GoogleServiceAccountCredentials> credentials{};
  // Vertex AI only; none when neither the caller nor the credentials name one.
  std::optional<std::string> project{};
  std::optional<std::string> location{};

  bool vertexai() const noexcept { return credentials != nullptr; }
  // {api_key} for the Gemini API, {vertexai, credentials, project, location} for Vertex AI,
  // or empty.
  qorv_core::Kwargs to_kwargs() const;
};

// A null `credentials_info` is not given; an empty `project_id` is the credentials' own.
// ValueError when more than one kind of credentials is given.
GoogleAuth google_auth(const std::optional<qorv_core::Secret>& api_key,
                       const std::optional<std::string>& credentials_path,
                       const qorv_core::Json& credentials_info,
                       const std::optional<std::string>& project_id,
                       const std::optional<std::string>& location);

// google_auth(...).to_kwargs().
qorv_core::Kwargs build_google_auth_params(const std::optional<qorv_core::Secret>& api_key,
                                           const std::optional<std::string>& credentials_path,
                                           const qorv_core::Json& credentials_info,
                                           const std::optional<std::string>& project_id,
                                           const std::optional<std::string>& location);

// ValueError, naming the option, for client parameters no request could carry: a key with
// CR, LF or NUL, a "base_url" with user information or one the URL parser refuses. Run at
// an invoker's construction, since its client is made at each call, inside the retry.
void check_google_client_params(const qorv_core::Kwargs& params);

}  // namespace qorv_inference::utils
