#include "qorv_clients/auth/google_auth.hpp"

#include <fstream>
#include <sstream>

#include "qorv_clients/form_grant.hpp"
#include "qorv_clients/provider_error.hpp"
#include "qorv_clients/rest.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_support/crypto/crypto.hpp"
#include "qorv_support/crypto/jws.hpp"

namespace qorv_clients {

using qorv_core::Json;
using qorv_core::Task;
namespace crypto = qorv_support::crypto;

namespace {

constexpr std::string_view JWT_BEARER_GRANT = "urn:ietf:params:oauth:grant-type:jwt-bearer";

std::string text_field(const Json& info, const char* name, bool required) {
  auto it = info.find(name);
  if (it == info.end() || it->is_null()) {
    if (required) {
      throw qorv_core::ValueError("The service account info is missing the `" + std::string(name) +
                                  "` field.");
    }
    return {};
  }
  if (!it->is_string()) {
    throw qorv_core::ValueError("The `" + std::string(name) +
                                "` field of the service account info must be a string.");
  }
  return it->get<std::string>();
}

ErrorTable refresh_errors() {
  ErrorTable table;
  table.status_type_name = [](int) { return std::string(GOOGLE_REFRESH_ERROR); };
  table.invalid_response_type_name = std::string(GOOGLE_REFRESH_ERROR);
  // The endpoint's words as the authentication library shows them: "code: description".
  table.read_response = [](ProviderError& error, const ErrorResponse& response) {
    if (!response.body || !response.body->is_object()) return;
    const Json& body = *response.body;
    auto code = body.find("error");
    auto description = body.find("error_description");
    if (code == body.end() || !code->is_string()) return;
    std::string message = code->get<std::string>();
    if (description != body.end() && description->is_string()) {
      message += ": " + description->get<std::string>();
    }
    error.code = *code;
    error.set_message(std::move(message));
  };
  return table;
}

std::int64_t seconds_of(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string sign(const crypto::RsaPrivateKey& key, const GoogleServiceAccount& account,
                 std::string_view scope, std::chrono::system_clock::time_point now) {
  // The header names nothing but the algorithm, as the authentication library writes it.
  const std::string header = R"({"alg":"RS256"})";
  const std::int64_t iat = seconds_of(now);
  Json claims = {{"iss", account.client_email},
                 {"scope", std::string(scope)},
                 {"aud", account.token_uri},
                 {"exp", iat + GOOGLE_JWT_LIFETIME.count()},
                 {"iat", iat}};
  return crypto::jws_rs256(header, rest::write_json(claims), key);
}

crypto::RsaPrivateKey parse_key(const qorv_core::Secret& pem) {
  try {
    return crypto::RsaPrivateKey::from_pem(pem.reveal());
  } catch (const crypto::Error&) {
    // The library's words would be about the bytes; say which field is wrong instead.
    throw qorv_core::ValueError("The `private_key` of the service account is not a valid RSA key.");
  }
}

}  // namespace

GoogleServiceAccount GoogleServiceAccount::from_json(const Json& info) {
  if (!info.is_object()) throw qorv_core::ValueError("The service account info must be a mapping.");
  std::string type = text_field(info, "type", false);
  if (!type.empty() && type != "service_account") {
    throw qorv_core::ValueError("The credentials are not of a service account (type '" + type +
                                "').");
  }
  GoogleServiceAccount account;
  account.client_email = text_field(info, "client_email", true);
  account.private_key = qorv_core::Secret(text_field(info, "private_key", true));
  if (info.contains("private_key_id") && !info["private_key_id"].is_null()) {
    account.private_key_id = text_field(info, "private_key_id", false);
  }
  std::string token_uri = text_field(info, "token_uri", false);
  if (!token_uri.empty()) account.token_uri = std::move(token_uri);
  if (info.contains("project_id") && !info["project_id"].is_null()) {
    account.project_id = text_field(info, "project_id", false);
  }
  return account;
}

GoogleServiceAccount GoogleServiceAccount::from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw qorv_core::ValueError("File " + path + " was not found.");
  std::ostringstream text;
  text << in.rdbuf();
  std::optional<Json> info = rest::read_json(text.str());
  if (!info) throw qorv_core::ValueError("File " + path + " is not a valid JSON file.");
  return from_json(*info);
}

qorv_core::Secret service_account_jwt(const GoogleServiceAccount& account, std::string_view scope,
                                      std::chrono::system_clock::time_point now) {
  return qorv_core::Secret(sign(parse_key(account.private_key), account, scope, now));
}

struct ServiceAccountTokenSource::Impl {
  Impl(crypto::RsaPrivateKey k, rest::ClientOptions options)
      : key(std::move(k)), client(std::move(options)) {}
  crypto::RsaPrivateKey key;
  rest::Client client;
};

ServiceAccountTokenSource::ServiceAccountTokenSource(ServiceAccountTokenOptions options)
    : options_(std::move(options)) {
  crypto::RsaPrivateKey key = parse_key(options_.account.private_key);
  rest::ClientOptions rest_options;
  rest_options.base_url = options_.token_endpoint.value_or(options_.account.token_uri);
  rest_options.timeout = options_.timeout;
  rest_options.errors = refresh_errors();
  rest_options.http = options_.http;
  rest_options.headers = {{"Accept", "application/json"}};
  impl_ = std::make_unique<Impl>(std::move(key), std::move(rest_options));
}

ServiceAccountTokenSource::~ServiceAccountTokenSource() = default;

Task<AccessToken> ServiceAccountTokenSource::fetch() {
  const auto now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  FormFields fields = {
      {"grant_type", qorv_core::Secret(std::string(JWT_BEARER_GRANT))},
      {"assertion", qorv_core::Secret(sign(impl_->key, options_.account, options_.scope, now))}};
  qorv_support::http::Response response =
      co_await post_form_grant(impl_->client, std::move(fields));
  Json body = rest::response_json(impl_->client.transport().errors(), response);
  auto token = body.is_object() ? body.find("access_token") : body.end();
  if (!body.is_object() || token == body.end() || !token->is_string()) {
    ProviderError error(std::string(GOOGLE_REFRESH_ERROR), "No access token in response.");
    throw error;
  }
  AccessToken out{.token = qorv_core::Secret(token->get<std::string>())};
  auto expires = body.find("expires_in");
  if (expires != body.end() && expires->is_number()) {
    out.expiry = now + std::chrono::seconds(expires->get<std::int64_t>());
  }
  co_return out;
}

}  // namespace qorv_clients
