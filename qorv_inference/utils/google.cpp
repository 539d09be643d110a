/*
 * Builds the authentication arguments of a Google client from at most one of an API key, a
 * service-account file or a service-account mapping. google_auth chooses the kind; a file is
 * parsed and then goes through the same field checks as a mapping given directly.
 * GoogleAuth::to_kwargs() flattens the typed result into keyword arguments, and
 * build_google_auth_params does both steps in one call. check_google_client_params stands apart
 * and tests parameters that are already assembled.
 */
#include "qorv_inference/utils/google.hpp"

#include <fstream>
#include <sstream>

#include "qorv_clients/client_options.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_inference/constants.hpp"

namespace qorv_inference::utils {

using qorv_core::Json;

namespace {

std::vector<std::string> google_scopes() {
  std::vector<std::string> out;
  for (auto s : constants::GOOGLE_SCOPES) out.emplace_back(s);
  return out;
}

// An absent field and one that is not text raise the same error, which names the field.
std::string required_text(const Json& info, const char* key) {
  const auto it = info.find(key);
  if (it == info.end() || !it->is_string()) {
    throw qorv_core::ValueError(
        std::string("Service account info was not in the expected format, missing fields ") + key +
        ".");
  }
  return it->get<std::string>();
}

// A value of another type counts as absent and raises no error.
std::optional<std::string> optional_text(const Json& info, const char* key) {
  const auto it = info.find(key);
  if (it == info.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

GoogleServiceAccountCredentials GoogleServiceAccountCredentials::from_service_account_info(
    const Json& info, std::vector<std::string> scopes) {
  if (!info.is_object()) {
    throw qorv_core::ValueError("Service account info was not in the expected format.");
  }
  GoogleServiceAccountCredentials c;
  // Fields are read in this order and the first bad one throws, so with both token_uri and
  // private_key missing the error names only token_uri.
  c.client_email = required_text(info, "client_email");
  c.token_uri = required_text(info, "token_uri");
  c.private_key = qorv_core::Secret(required_text(info, "private_key"));
  c.private_key_id = optional_text(info, "private_key_id");
  c.project_id = optional_text(info, "project_id");
  c.scopes = std::move(scopes);
  return c;
}

GoogleServiceAccountCredentials GoogleServiceAccountCredentials::from_service_account_file(
    const std::string& path, std::vector<std::string> scopes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw qorv_core::FileNotFoundError("File " + path + " was not found.");
  std::stringstream text;
  text << in.rdbuf();
  Json info;
  try {
    info = qorv_core::json_loads(text.str());
  } catch (const qorv_core::JSONDecodeError&) {
    // Replaces the parser's error with one that names the file.
    throw qorv_core::ValueError("File " + path + " is not a valid json file.");
  }
  // Only files are checked for their "type"; a mapping passed directly to
  // from_service_account_info needs no such entry. A missing type compares unequal to the text and
  // is refused too.
  if (!info.is_object() || optional_text(info, "type") != "service_account") {
    throw qorv_core::ValueError("File " + path + " is not a service account credentials file.");
  }
  return from_service_account_info(info, std::move(scopes));
}

GoogleAuth google_auth(const std::optional<qorv_core::Secret>& api_key,
                       const std::optional<std::string>& credentials_path,
                       const Json& credentials_info, const std::optional<std::string>& project_id,
                       const std::optional<std::string>& location) {
  // Only null means that credentials_info is not given: an empty object counts, so an API key
  // together with {} makes 2 and throws.
  const int given =
      (api_key ? 1 : 0) + (credentials_path ? 1 : 0) + (credentials_info.is_null() ? 0 : 1);
  if (given > 1) {
    throw qorv_core::ValueError(
        "Only one of `api_key`, `credentials_path`, or `credentials_info` may be provided. Use "
        "`api_key` for Google Gen AI and service account credentials (file path or dict)for "
        "Google Vertex AI.");
  }
  GoogleAuth out;
  if (api_key) {
    out.api_key = *api_key;
    // With an API key the project and location are dropped, as they apply to Vertex AI only.
    return out;
  }
  // With no credentials at all the result is empty, even if a project or location was passed.
  if (!credentials_path && credentials_info.is_null()) return out;
  auto credentials = credentials_path ? GoogleServiceAccountCredentials::from_service_account_file(
                                            *credentials_path, google_scopes())
                                      : GoogleServiceAccountCredentials::from_service_account_info(
                                            credentials_info, google_scopes());
  // An empty project_id falls back like a missing one: "" with credentials for "p1" gives "p1".
  // This must be read before the credentials are moved from below.
  out.project = project_id && !project_id->empty() ? project_id : credentials.project_id;
  out.location = location;
  out.credentials = std::make_shared<const GoogleServiceAccountCredentials>(std::move(credentials));
  return out;
}

qorv_core::Kwargs GoogleAuth::to_kwargs() const {
  qorv_core::Kwargs out;
  if (api_key) {
    out.set("api_key", *api_key);
    return out;
  }
  if (!credentials) return out;
  out.set("vertexai", Json(true));
  out.set("credentials", credentials);
  // Project and location are set even when unknown, as null, so the Vertex AI form has the same
  // four names each time.
  out.set("project", project ? Json(*project) : Json());
  out.set("location", location ? Json(*location) : Json());
  return out;
}

qorv_core::Kwargs build_google_auth_params(const std::optional<qorv_core::Secret>& api_key,
                                           const std::optional<std::string>& credentials_path,
                                           const Json& credentials_info,
                                           const std::optional<std::string>& project_id,
                                           const std::optional<std::string>& location) {
  return google_auth(api_key, credentials_path, credentials_info, project_id, location).to_kwargs();
}

void check_google_client_params(const qorv_core::Kwargs& params) {
  if (const qorv_core::Value* key = params.find("api_key")) {
    // The key may be a Secret or plain JSON text; both go through the same check, and a value of
    // another kind is skipped.
    if (auto secret = key->object<const qorv_core::Secret>()) {
      qorv_clients::check_secret_option("api_key", *secret);
    } else if (key->is_json() && key->json().is_string()) {
      qorv_clients::check_secret_option("api_key",
                                        qorv_core::Secret(key->json().get<std::string>()));
    }
  }
  // An empty base_url is passed over, not refused.
  if (const qorv_core::Value* url = params.find("base_url");
      url && url->is_json() && url->json().is_string() && !url->json().get<std::string>().empty()) {
    qorv_clients::check_url_option("base_url", url->json().get<std::string>());
  }
}

}  // namespace qorv_inference::utils
