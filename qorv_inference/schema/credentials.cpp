/*
 * Exchanges a stored refresh token for a short-lived access token and reuses that token until it
 * is close to expiry. Callers enter through get_access_token, which takes refresh_lock_, asks
 * _is_expiring and runs _refresh_access_token when no usable token is held. The refresh posts a
 * form, checks the status, the JSON shape and both reply fields, and then overwrites access_token_
 * and expires_at_ together. A refresh that throws before that point leaves the previous pair as it
 * was.
 */
#include "qorv_inference/schema/credentials.hpp"

#include <chrono>
#include <exception>
#include <memory>

#include "qorv_clients/form_grant.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/schema/_record.hpp"
#include "qorv_support/http/client.hpp"

namespace qorv_inference::schema {

using qorv_core::Json;
using qorv_core::Secret;

namespace {

// Text made up of whitespace alone comes back empty, which is how the refresh notices a blank
// error body. " a b\n" becomes "a b": inner spaces stay.
std::string trim(std::string_view text) {
  const char* ws = " \t\n\r\f\v";
  auto first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(ws);
  return std::string(text.substr(first, last - first + 1));
}

// Call this from inside a catch block. std::throw_with_nested attaches the exception being
// handled, so outside a handler the ValueError would carry no cause.
[[noreturn]] void fail_nested(const std::string& reason) {
  std::throw_with_nested(qorv_core::ValueError("Failed to refresh access token: " + reason));
}

}  // namespace

OAuthCredentials::OAuthCredentials(Secret client_id, Secret client_secret, Secret refresh_token,
                                   Endpoint endpoint)
    : client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      refresh_token_(std::move(refresh_token)),
      endpoint_(std::move(endpoint)) {}

OAuthCredentials::OAuthCredentials(std::string client_id, std::string client_secret,
                                   std::string refresh_token, Endpoint endpoint)
    : OAuthCredentials(Secret(std::move(client_id)), Secret(std::move(client_secret)),
                       Secret(std::move(refresh_token)), std::move(endpoint)) {}

// Null or a number is refused like any other non-text value, while an empty text passes. Keys
// other than these three are ignored here.
OAuthCredentials OAuthCredentials::from_json(const Json& j, Endpoint endpoint) {
  detail::require_mapping("OAuthCredentials", j);
  std::string id, secret, refresh;
  // Field errors never quote the value: these are credentials.
  for (auto [name, out] : {std::pair{"client_id", &id}, std::pair{"client_secret", &secret},
                           std::pair{"refresh_token", &refresh}}) {
    auto it = j.find(name);
    if (it == j.end()) detail::throw_field_error("OAuthCredentials", name, "Field required");
    if (!it->is_string()) {
      detail::throw_field_error("OAuthCredentials", name, "Input should be a valid string");
    }
    *out = it->get<std::string>();
  }
  // Copying is deleted and no move exists, so the result has to be returned as a fresh temporary;
  // a named local would not compile.
  return OAuthCredentials(std::move(id), std::move(secret), std::move(refresh),
                          std::move(endpoint));
}

// An injected clock replaces the system one. It must also count in seconds, since its value is
// added to expires_in and compared with expires_at_.
double OAuthCredentials::now() const {
  if (endpoint_.clock) return endpoint_.clock();
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// With expires_at_ at 1000 and the 300 second buffer, a call at 700 still uses the token (1000 >
// 1000 is false) and a call at 701 renews it.
bool OAuthCredentials::_is_expiring() const {
  if (!expires_at_) return true;
  return now() + EXPIRES_IN_BUFFER > *expires_at_;
}

qorv_core::Task<std::string> OAuthCredentials::get_access_token() {
  // The lock is taken before the check and held across the refresh, so a waiting caller tests the
  // token its predecessor just stored instead of posting again.
  auto guard = co_await refresh_lock_.scoped_lock();
  // A token granted for less than 300 seconds already counts as expiring, so the next call
  // refreshes again.
  if (!access_token_ || _is_expiring()) co_await _refresh_access_token();
  co_return access_token_->reveal();
}

// Writes the token state without locking, so the caller must hold refresh_lock_, as
// get_access_token does.
qorv_core::Task<void> OAuthCredentials::_refresh_access_token() {
  qorv_clients::FormFields fields = {{"client_id", client_id_},
                                     {"client_secret", client_secret_},
                                     {"refresh_token", refresh_token_},
                                     {"grant_type", Secret("refresh_token")}};
  // One client per refresh, closed on every path; no connection outlives the refresh.
  qorv_support::http::ClientOptions options;
  options.tls = endpoint_.tls;
  qorv_support::http::Response response =
      co_await qorv_clients::post_form_grant(endpoint_.token_url, std::move(fields), options);

  if (!response.is_success()) {
    std::string body = trim(response.body);
    if (body.empty()) body = "No response body";
    throw qorv_core::ValueError("Failed to refresh access token (status " +
                                std::to_string(response.status) + "): " + body);
  }

  Json payload;
  try {
    payload = qorv_core::json_loads(response.body);
  } catch (const qorv_core::Exception& e) {
    fail_nested(e.message());
  }
  if (!payload.is_object()) {
    throw qorv_core::ValueError(
        "Failed to refresh access token: the response body is not a JSON object");
  }
  // Token and expiry are read before either is stored, so they always change together.
  for (const char* field : {"access_token", "expires_in"}) {
    if (!payload.contains(field)) {
      try {
        // Thrown and caught on the spot so that fail_nested has a current exception to attach. The
        // type checks below do the same.
        throw qorv_core::KeyError(qorv_core::py_repr(field));
      } catch (const qorv_core::KeyError& e) {
        fail_nested(e.message());
      }
    }
  }
  const Json& token = payload["access_token"];
  const Json& expires_in = payload["expires_in"];
  // A numeric text such as "3600" is refused. This error prints the offending value; the one for
  // the token leaves it out.
  if (!expires_in.is_number()) {
    try {
      throw qorv_core::TypeError("expires_in must be a number, got " +
                                 qorv_core::py_repr(expires_in));
    } catch (const qorv_core::TypeError& e) {
      fail_nested(e.message());
    }
  }
  if (!token.is_string()) {
    try {
      throw qorv_core::TypeError("access_token must be a text");
    } catch (const qorv_core::TypeError& e) {
      fail_nested(e.message());
    }
  }
  // Counted from the reply's arrival: at 1000 with expires_in 3600 the expiry is 4600, and renewal
  // starts after 4300. It is computed before either store, so a clock that throws changes nothing.
  const double expires_at = now() + expires_in.get<double>();
  access_token_ = Secret(token.get<std::string>());
  expires_at_ = expires_at;
}

Json OAuthCredentials::to_json() const {
  return Json{{"client_id", client_id_},
              {"client_secret", client_secret_},
              {"refresh_token", refresh_token_}};
}

std::string OAuthCredentials::repr() const {
  return "OAuthCredentials(client_id=" + client_id_.repr() +
         ", client_secret=" + client_secret_.repr() + ", refresh_token=" + refresh_token_.repr() +
         ")";
}

std::string OAuthCredentials::str() const {
  return "client_id=" + client_id_.repr() + " client_secret=" + client_secret_.repr() +
         " refresh_token=" + refresh_token_.repr();
}

std::ostream& operator<<(std::ostream& os, const OAuthCredentials& v) {
  return os << v.str();
}

}  // namespace qorv_inference::schema
