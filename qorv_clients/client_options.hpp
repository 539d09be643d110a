// What every provider client does with its options before its REST client exists: the API
// key from the caller or the environment, the checks of option texts that end up in a
// header or the URL, the REST options they all carry the same way, and the per-call options
// a provider's library takes beside a call's parameters.
//
//   std::optional<qorv_core::Secret> key = qorv_clients::find_api_key(given, "COHERE_API_KEY");
//   qorv_clients::CallOptions call = qorv_clients::take_call_options(params, &refuse);
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_clients/key_variables.hpp"
#include "qorv_clients/provider_error.hpp"
#include "qorv_clients/rest.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_support/http/headers.hpp"

namespace qorv_clients {

// The one key lookup: the caller's key, else the provider's variable `env` (a row of
// KEY_VARIABLES; none: no variable); none when neither holds one. With `empty_is_none` an
// empty key or variable counts as not set (the invokers' rule); without it only an absent one
// does (the wire clients' rule, as the official clients read their variable).
std::optional<qorv_core::Secret> find_api_key(std::optional<qorv_core::Secret> given,
                                              KeyVariable env, bool empty_is_none = true);

// find_api_key with the invokers' rule; qorv_core::ValueError "If `api_key` is not provided,
// the `<env>` environment variable must be set." when neither holds a key.
qorv_core::Secret require_api_key(std::optional<qorv_core::Secret> given, KeyVariable env);

// find_api_key with the wire clients' rule, the caller's key moved out; neither: ProviderError
// `error_type` saying how to set it.
qorv_core::Secret resolve_api_key(std::optional<qorv_core::Secret>& given, KeyVariable env,
                                  std::string error_type);

// A provider's own text option that is sent as a header value: its name in backticks.
struct HeaderTextOption {
  std::string_view name;
  const std::optional<std::string>* value;
};

// CR, LF or NUL in the key, the base URL, a provider text option or a default header (and a
// bad header name), and a base URL with white space, user information ("user:password@") or
// one the URL parser refuses (no scheme the client speaks, a bad host or port), is
// qorv_core::ValueError naming the option (`url_option`, the base URL's name), before
// anything is sent: the caller's invalid value, which no retry could mend. No message repeats
// the key or the URL.
void check_client_texts(const std::optional<qorv_core::Secret>& api_key,
                        const std::string& base_url, std::initializer_list<HeaderTextOption> texts,
                        const qorv_support::http::Headers& default_headers,
                        std::string_view url_option = "base_url");

// The URL rules of check_client_texts alone, for a URL option `name`.
void check_url_option(std::string_view name, const std::string& url);
// The key rule of check_client_texts alone, for a credential option `name`.
void check_secret_option(std::string_view name, const std::optional<qorv_core::Secret>& secret);

// Whether `url`'s authority carries user information ("user:password@host"). It would never
// be sent (the client sends no URL credentials), and URLs are printed in places.
bool has_url_userinfo(std::string_view url);

// Every environment variable a provider reads a credential from: KEY_VARIABLES, the table the
// key lookup reads, as the catalog's guard that keeps a credential out of model ids reads it.
std::span<const std::string_view> credential_env_vars();
bool is_credential_env_var(std::string_view name);

// A copy of a `default_headers` mapping (header names to texts) with every value masked:
// any header may carry a credential (Cookie, a vendor's token), so none is shown. Anything
// that is not a mapping is masked whole; null stays null.
qorv_core::Json masked_header_values(const qorv_core::Json& headers);

// `max_retries` below zero is qorv_core::ValueError.
void check_max_retries(int max_retries);

// The per-call options a provider's library takes beside a call's parameters.
struct CallOptions {
  // Added after the client's headers.
  qorv_support::http::Headers extra_headers{};
  rest::Query extra_query{};
  // Merged into the JSON body, its entries replacing the body's own; null: nothing.
  qorv_core::Json extra_body = qorv_core::null_json();
  // Seconds, rounded up to the millisecond.
  std::optional<std::chrono::milliseconds> timeout{};
};

// How a family words a refused per-call option: called with the option's name, the shape it
// takes ("a mapping", ...) and the value given; it must throw.
using RefuseCallOption = void (*)(std::string_view name, std::string_view shape,
                                  const qorv_core::Json& value);

// Takes "extra_headers" (a mapping of header names to texts), "extra_query" (a mapping of
// parameter names to values; a value that is not a text is sent as its JSON text),
// "extra_body" (a mapping) and "timeout" (positive seconds) out of a call's keyword mapping;
// null reads as not given. A keyword of another shape goes to `refuse`; nothing else of
// `params` is touched.
CallOptions take_call_options(qorv_core::Json& params, RefuseCallOption refuse);
// The "extra_body" rule alone, for a family that reads no other per-call option: null, or a
// mapping (returned as given).
qorv_core::Json read_extra_body(const qorv_core::Json& value, RefuseCallOption refuse);
// Whether `value` is a number of seconds a time-out takes: finite and above zero.
bool is_positive_seconds(const qorv_core::Json& value);

// The REST options every provider client's options give alike (base URL, time-out, the
// caller's headers, shared transport, body limits); the provider adds its headers and
// credentials.
// The table is shared, not copied: a client made per call holds none of its own.
template <class Options>
rest::ClientOptions common_rest_options(Options& options,
                                        std::shared_ptr<const ErrorTable> errors,
                                        std::string base_url) {
  rest::ClientOptions out;
  out.base_url = std::move(base_url);
  out.timeout = options.timeout;
  out.default_headers = std::move(options.default_headers);
  out.shared_errors = std::move(errors);
  out.http = std::move(options.http_client);
  out.max_body_size = options.max_body_size;
  out.max_decompression_ratio = options.max_decompression_ratio;
  return out;
}
// With the options' own base URL.
template <class Options>
rest::ClientOptions common_rest_options(Options& options,
                                        std::shared_ptr<const ErrorTable> errors) {
  std::string base_url = std::move(options.base_url);
  return common_rest_options(options, std::move(errors), std::move(base_url));
}

}  // namespace qorv_clients
