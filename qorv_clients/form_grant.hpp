// The token request of an OAuth 2.0 grant: one POST of a form to the token endpoint, shared
// by every grant (a service account's signed assertion, a refresh token).
//
//   qorv_clients::FormFields fields = {{"refresh_token", refresh}, {"grant_type", grant}};
//   qorv_support::http::Response answer =
//       co_await qorv_clients::post_form_grant(client, std::move(fields));  // 2xx only
//
// The endpoint is the whole URL: no path is joined onto it. The body is the fields in order,
// application/x-www-form-urlencoded; their values are secrets, revealed only into the body.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_support/http/client.hpp"

namespace qorv_clients {

namespace rest {
class Client;
}

using FormFields = std::vector<std::pair<std::string, qorv_core::Secret>>;

// One value of a form body: RFC 3986's unreserved bytes as they are, a space as "+", every
// other byte as %XX.
std::string form_escape(std::string_view text);
// `name=value` pairs joined by "&", each side form-escaped.
std::string form_urlencode(const FormFields& fields);

// `fields` as the request's body, its content type set after the headers it already has.
void set_form_body(qorv_support::http::Request& request, const FormFields& fields);

// Through a provider client whose base URL is the token endpoint (posted to as it is): its
// headers, time-out and error table (a non-2xx answer is the table's status error).
qorv_core::Task<qorv_support::http::Response> post_form_grant(rest::Client& client,
                                                              FormFields fields);

// Through an HTTP client of its own, made for this one request and closed on every path, so
// no connection outlives the grant: the answer whatever its status, and a transport failure
// as the HTTP client raises it.
qorv_core::Task<qorv_support::http::Response> post_form_grant(
    std::string token_url, FormFields fields, qorv_support::http::ClientOptions options);

}  // namespace qorv_clients
