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
#include "qorv_core/exceptions.hpp"
#include "qorv_core/timeout_units.hpp"
#include "qorv_inference/utils/google.hpp"

namespace qorv_inference::utils {

namespace google_client_detail {

const qorv_core::Json* json_param(const qorv_core::Kwargs& params, std::string_view name) {
  const qorv_core::Value* value = params.find(name);
  if (!value || !value->is_json() || value->is_none()) return nullptr;
  return &value->json();
}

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
  const std::lock_guard<std::mutex> lock(cache.mutex);
  std::erase_if(cache.entries, [](const TokenCache::Entry& e) {
    return e.credentials.expired() || (!e.own_http && e.http.expired());
  });
  for (const TokenCache::Entry& e : cache.entries) {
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

}  // namespace google_client_detail

bool google_params_vertexai(const qorv_core::Kwargs& params) {
  const qorv_core::Json* flag = google_client_detail::json_param(params, "vertexai");
  return flag && flag->is_boolean() && flag->get<bool>();
}

std::unique_ptr<qorv_clients::google_genai::Client> google_client(
    const qorv_core::Kwargs& params, std::shared_ptr<qorv_support::http::Client> http) {
  using google_client_detail::json_param;
  using google_client_detail::text_param;
  static constexpr std::string_view KNOWN[] = {"api_key",  "vertexai",     "credentials", "project",
                                               "location", "http_options", "base_url"};
  for (const auto& [name, value] : params) {
    if (std::find(std::begin(KNOWN), std::end(KNOWN), name) == std::end(KNOWN)) {
      throw qorv_core::TypeError("Client.__init__() got an unexpected keyword argument '" + name +
                                 "'");
    }
  }
  qorv_clients::google_genai::ClientOptions options;
  options.http_client = http;
  if (const qorv_core::Json* options_json = json_param(params, "http_options")) {
    const qorv_core::Json& timeout = options_json->value("timeout", qorv_core::Json(nullptr));
    if (timeout.is_number()) {
      // Milliseconds, as the record holds them.
      options.timeout = qorv_core::timeout_in<std::chrono::milliseconds>(
          std::chrono::duration<double, std::milli>(timeout.get<double>()));
    }
  }
  std::string base_url = text_param(params, "base_url");
  if (!base_url.empty()) options.base_url = std::move(base_url);
  if (google_params_vertexai(params)) {
    options.vertexai = true;
    options.project = text_param(params, "project");
    std::string location = text_param(params, "location");
    if (!location.empty()) options.location = std::move(location);
    const qorv_core::Value* value = params.find("credentials");
    auto credentials = value ? value->object<const GoogleServiceAccountCredentials>() : nullptr;
    if (!credentials) throw qorv_core::ValueError("Vertex AI needs service-account credentials.");
    qorv_clients::ServiceAccountTokenOptions token;
    token.account.client_email = credentials->client_email;
    token.account.private_key = credentials->private_key;
    token.account.private_key_id = credentials->private_key_id;
    token.account.project_id = credentials->project_id;
    if (!credentials->token_uri.empty()) token.account.token_uri = credentials->token_uri;
    token.scope.clear();
    for (const std::string& scope : credentials->scopes) {
      if (!token.scope.empty()) token.scope += " ";
      token.scope += scope;
    }
    token.http = http;
    options.credentials = google_client_detail::shared_token(credentials, http, std::move(token));
  } else if (const qorv_core::Value* key = params.find("api_key")) {
    if (auto secret = key->object<const qorv_core::Secret>()) {
      options.api_key = *secret;
    } else if (key->is_json() && key->json().is_string()) {
      options.api_key = qorv_core::Secret(key->json().get<std::string>());
    }
  }
  return std::make_unique<qorv_clients::google_genai::Client>(std::move(options));
}

}  // namespace qorv_inference::utils
