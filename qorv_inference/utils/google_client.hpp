// The Google Gen AI wire client of an invoker: its client parameters (the visible record:
// the caller's `model_kwargs` ("base_url"), "http_options" with the time-out in
// milliseconds, the authentication entries of google_auth) and the typed settings every
// client is built from, both made once at construction.
//
//   #include "qorv_clients/google_genai/client.hpp"
//   namespace utils = qorv_inference::utils;
//   utils::GoogleClientSetup setup = utils::google_client_setup(
//       std::nullopt, 30.0, {.api_key = qorv_core::Secret("key")});
//   // setup.client_params: {"http_options": {"timeout": 30000.0}, "api_key": <SecretStr>}
//   std::unique_ptr<qorv_clients::google_genai::Client> client =
//       utils::google_client(setup.settings, nullptr);
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "qorv_core/json.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_inference/utils/google.hpp"

namespace qorv_clients::google_genai {
class Client;
}  // namespace qorv_clients::google_genai
namespace qorv_support::http {
class Client;
}  // namespace qorv_support::http

namespace qorv_inference::utils {

// What each client of an invoker is made from; the key stays a Secret up to its header.
struct GoogleClientSettings {
  bool vertexai = false;
  // Gemini API; none: the client reads GOOGLE_API_KEY.
  std::optional<qorv_core::Secret> api_key{};
  // Vertex AI.
  std::shared_ptr<const GoogleServiceAccountCredentials> credentials{};
  std::string project{};
  // Empty: the client's default.
  std::string location{};
  // Empty: the service's own host.
  std::string base_url{};
  // None: unbounded (the attempt's deadline still bounds the call).
  std::optional<std::chrono::milliseconds> timeout{};
  // Parameters no client takes (an unknown name, a text option that is not a text, Vertex AI
  // without credentials): raised by every client build, so a call refuses them as it always
  // has, while construction does not.
  std::exception_ptr refusal{};
};

// The credentials arguments both invokers take (see google_auth).
struct GoogleCredentialArgs {
  std::optional<qorv_core::Secret> api_key = std::nullopt;
  std::optional<std::string> credentials_path = std::nullopt;
  std::optional<qorv_core::Json> credentials_info = std::nullopt;
  std::optional<std::string> project_id = std::nullopt;
  std::optional<std::string> location = std::nullopt;
};

struct GoogleClientSetup {
  // The caller's `model_kwargs`, "http_options" {"timeout": milliseconds or null}, then the
  // authentication entries (the key as a SecretStr, never in clear).
  qorv_core::Kwargs client_params{};
  GoogleClientSettings settings{};
};

// An invoker's intake: the optional-package check (the "google" extra), `model_kwargs` (a
// mapping or none, else TypeError), the time-out in seconds (none or 0: unbounded) and the
// credentials (google_auth's errors), then check_google_client_params on the record.
GoogleClientSetup google_client_setup(const std::optional<qorv_core::Json>& model_kwargs,
                                      std::optional<double> timeout,
                                      const GoogleCredentialArgs& credentials);

// A new client; the settings' refusal when they hold one; the client's own ValueError
// without a key or a project. `http` is the client's transport (none: its own).
std::unique_ptr<qorv_clients::google_genai::Client> google_client(
    const GoogleClientSettings& settings, std::shared_ptr<qorv_support::http::Client> http);

}  // namespace qorv_inference::utils
