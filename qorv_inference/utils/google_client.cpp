/*
 * Turns an invoker's arguments and credentials into a client in two stages. google_client_setup
 * runs once: it merges the arguments into a visible record and hands a copy of the caller's part
 * to settings_of, which types it. A bad client argument found there does not stop this stage; it
 * is kept as an exception in the settings. google_client then runs for each client, rethrows that
 * exception first and fills the client options. On Vertex AI, clients made from one credentials
 * object and transport share a token authorizer, held in a process-wide cache behind a mutex.
 */
#include "qorv_inference/utils/google_client.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_clients/auth.hpp"
#include "qorv_clients/authorizer_token_source.hpp"
#include "qorv_clients/auth/google_auth.hpp"
#include "qorv_clients/google_genai/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_core/timeout_units.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/utils/google.hpp"

namespace qorv_inference::utils {

namespace google_client_detail {

// Null stands for a missing entry, a None and a value that is not JSON, so callers test one thing.
// The pointer is good only while `params` keeps the entry.
const qorv_core::Json* json_param(const qorv_core::Kwargs& params, std::string_view name) {
  const qorv_core::Value* value = params.find(name);
  if (!value || !value->is_json() || value->is_none()) return nullptr;
  return &value->json();
}

// Absence gives an empty string, which the settings treat as not given; only JSON of another kind,
// such as a number, throws.
std::string text_param(const qorv_core::Kwargs& params, std::string_view name) {
  const qorv_core::Json* value = json_param(params, name);
  if (!value) return {};
  if (!value->is_string()) {
    throw qorv_core::TypeError("The `" + std::string(name) + "` client argument must be a string.");
  }
  return value->get<std::string>();
}

// The one authorizer of each credentials object (and transport) alive: the credentials are
// built once per invoker, and so are their tokens, one exchange per expiry whatever the
// number of calls. An entry goes when its credentials are gone.
struct TokenCache {
  struct Entry {
    std::weak_ptr<const GoogleServiceAccountCredentials> credentials;
    std::weak_ptr<qorv_support::http::Client> http;
    // An empty weak pointer also reads as expired, so this flag tells an entry made without a
    // transport from one whose transport is gone.
    bool own_http = false;
    std::shared_ptr<qorv_clients::BearerTokenAuthorizer> authorizer;
  };
  std::mutex mutex;
  std::vector<Entry> entries;
};

std::shared_ptr<qorv_clients::TokenSource> shared_token(
    const std::shared_ptr<const GoogleServiceAccountCredentials>& credentials,
    const std::shared_ptr<qorv_support::http::Client>& http,
    qorv_clients::ServiceAccountTokenOptions token) {
  static TokenCache cache;
  // Held through the lookup and the insert, so two threads asking first for the same credentials
  // end up with one authorizer.
  const std::lock_guard<std::mutex> lock(cache.mutex);
  std::erase_if(cache.entries, [](const TokenCache::Entry& e) {
    return e.credentials.expired() || (!e.own_http && e.http.expired());
  });
  for (const TokenCache::Entry& e : cache.entries) {
    // Matches by object identity, not by content: two credentials objects with equal keys get an
    // entry each. A null `http` matches only entries made without a transport.
    if (e.credentials.lock() == credentials && e.own_http == !http &&
        (!http || e.http.lock() == http)) {
      return std::make_shared<qorv_clients::AuthorizerTokenSource>(e.authorizer);
    }
  }
  qorv_clients::BearerTokenOptions bearer;
  bearer.source = std::make_shared<qorv_clients::ServiceAccountTokenSource>(std::move(token));
  auto authorizer = std::make_shared<qorv_clients::BearerTokenAuthorizer>(std::move(bearer));
  cache.entries.push_back(
      {.credentials = credentials, .http = http, .own_http = !http, .authorizer = authorizer});
  return std::make_shared<qorv_clients::AuthorizerTokenSource>(std::move(authorizer));
}

// The settings a client of the record would read: the invoker's own entries (time-out,
// authentication) typed as given, the caller's `model_kwargs` where the record keeps them.
GoogleClientSettings settings_of(const qorv_core::Kwargs& given, const GoogleAuth& auth,
                                 std::optional<double> timeout) {
  static constexpr std::string_view KNOWN[] = {"api_key",  "vertexai",     "credentials", "project",
                                               "location", "http_options", "base_url"};
  GoogleClientSettings out;
  const qorv_core::Json* flag = json_param(given, "vertexai");
  // Only a JSON true counts from the caller: the string "true" or a 1 leaves the Gemini API
  // selected unless the credentials chose Vertex AI.
  out.vertexai = auth.vertexai() || (flag && flag->is_boolean() && flag->get<bool>());
  // 0 means no limit, like none, so it must not reach the client as a zero duration.
  if (timeout && *timeout != 0.0) {
    out.timeout = qorv_core::timeout_in<std::chrono::milliseconds>(*timeout);
  }
  // Names are checked before values. After a throw the fields not yet reached keep their defaults,
  // so the settings are complete only when `refusal` is empty.
  try {
    for (const auto& [name, value] : given) {
      if (std::find(std::begin(KNOWN), std::end(KNOWN), name) == std::end(KNOWN)) {
        throw qorv_core::TypeError("Client.__init__() got an unexpected keyword argument '" + name +
                                   "'");
      }
    }
    out.base_url = text_param(given, "base_url");
    if (out.vertexai) {
      // The authentication entries replace the caller's of the same names.
      out.project = auth.vertexai() ? auth.project.value_or("") : text_param(given, "project");
      out.location = auth.vertexai() ? auth.location.value_or("") : text_param(given, "location");
      if (auth.vertexai()) {
        out.credentials = auth.credentials;
      } else if (const qorv_core::Value* value = given.find("credentials")) {
        out.credentials = value->object<const GoogleServiceAccountCredentials>();
      }
      if (!out.credentials) {
        throw qorv_core::ValueError("Vertex AI needs service-account credentials.");
      }
    } else if (auth.api_key) {
      // A key from the credentials arguments wins over one in `model_kwargs`. With neither, the
      // optional stays empty and the client looks for the key itself.
      out.api_key = auth.api_key;
    } else if (const qorv_core::Value* key = given.find("api_key")) {
      if (auto secret = key->object<const qorv_core::Secret>()) {
        out.api_key = *secret;
      } else if (key->is_json() && key->json().is_string()) {
        out.api_key = qorv_core::Secret(key->json().get<std::string>());
      }
    }
  } catch (...) {
    out.refusal = std::current_exception();
  }
  return out;
}

}  // namespace google_client_detail

GoogleClientSetup google_client_setup(const std::optional<qorv_core::Json>& model_kwargs,
                                      std::optional<double> timeout,
                                      const GoogleCredentialArgs& credentials) {
  qorv_core::check_optional_packages("google.genai", {.extras = "google"});

  GoogleClientSetup out;
  if (model_kwargs && !model_kwargs->is_null()) {
    if (!model_kwargs->is_object()) throw qorv_core::TypeError("`model_kwargs` must be a mapping.");
    out.client_params = qorv_core::Kwargs::from_json(*model_kwargs);
  }
  // Copied before the record gains its own entries, so that settings_of sees just what the caller
  // passed and can refuse unknown names in it.
  const qorv_core::Kwargs given = out.client_params;
  // The record shows milliseconds as the service's own client option takes them.
  qorv_core::Json http_options = qorv_core::Json::object();
  // Replaces an "http_options" of the caller rather than merging with it. A time-out of 0.5 shows
  // as 500.0, and one of 0 or none as null.
  http_options["timeout"] =
      timeout && *timeout != 0.0
          ? qorv_core::Json(*timeout * static_cast<double>(constants::SECONDS_TO_MILLISECONDS))
          : qorv_core::Json(nullptr);
  out.client_params.set("http_options", std::move(http_options));
  const GoogleAuth auth =
      google_auth(credentials.api_key, credentials.credentials_path,
                  credentials.credentials_info.value_or(qorv_core::Json(nullptr)),
                  credentials.project_id, credentials.location);
  for (const auto& [name, value] : auth.to_kwargs()) out.client_params.set(name, value);
  check_google_client_params(out.client_params);
  out.settings = google_client_detail::settings_of(given, auth, timeout);
  return out;
}

std::unique_ptr<qorv_clients::google_genai::Client> google_client(
    const GoogleClientSettings& settings, std::shared_ptr<qorv_support::http::Client> http) {
  // Must come first: settings with a refusal may have `vertexai` set and no credentials, while the
  // code below dereferences them.
  if (settings.refusal) std::rethrow_exception(settings.refusal);
  qorv_clients::google_genai::ClientOptions options;
  options.http_client = http;
  options.timeout = settings.timeout;
  if (!settings.base_url.empty()) options.base_url = settings.base_url;
  if (settings.vertexai) {
    options.vertexai = true;
    options.project = settings.project;
    if (!settings.location.empty()) options.location = settings.location;
    const GoogleServiceAccountCredentials& credentials = *settings.credentials;
    qorv_clients::ServiceAccountTokenOptions token;
    token.account.client_email = credentials.client_email;
    token.account.private_key = credentials.private_key;
    token.account.private_key_id = credentials.private_key_id;
    token.account.project_id = credentials.project_id;
    if (!credentials.token_uri.empty()) token.account.token_uri = credentials.token_uri;
    // Cleared so that the scopes sent are exactly those of the credentials, joined by single
    // spaces: {"a", "b"} gives "a b".
    token.scope.clear();
    for (const std::string& scope : credentials.scopes) {
      if (!token.scope.empty()) token.scope += " ";
      token.scope += scope;
    }
    token.http = http;
    options.credentials =
        google_client_detail::shared_token(settings.credentials, http, std::move(token));
  } else {
    options.api_key = settings.api_key;
  }
  return std::make_unique<qorv_clients::google_genai::Client>(std::move(options));
}

}  // namespace qorv_inference::utils
