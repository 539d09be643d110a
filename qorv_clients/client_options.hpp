// What every provider client does with its options before its REST client exists: the API
// key from the caller or the environment, the checks of option texts that end up in a
// header or the URL, and the REST options they all carry the same way.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qorv_clients/provider_error.hpp"
#include "qorv_clients/rest.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_support/http/headers.hpp"

namespace qorv_clients {

// The caller's key (moved out), else the environment variable `env`; neither: ProviderError
// `error_type` saying how to set it.
qorv_core::Secret resolve_api_key(std::optional<qorv_core::Secret>& given, std::string_view env,
                                  std::string error_type);

// A provider's own text option that is sent as a header value: its name in backticks.
struct HeaderTextOption {
  std::string_view name;
  const std::optional<std::string>* value;
};

// CR, LF or NUL in the key, the base URL, a provider text option or a default header (and a
// bad header name) is qorv_core::ValueError naming the option, before anything is sent.
void check_client_texts(const std::optional<qorv_core::Secret>& api_key,
                        const std::string& base_url, std::initializer_list<HeaderTextOption> texts,
                        const qorv_support::http::Headers& default_headers);

// `max_retries` below zero is qorv_core::ValueError.
void check_max_retries(int max_retries);

// The REST options every provider client's options give alike (base URL, time-out, the
// caller's headers, shared transport, body limits); the provider adds its headers and
// credentials.
template <class Options>
rest::ClientOptions common_rest_options(Options& options, const ErrorTable& errors) {
  rest::ClientOptions out;
  out.base_url = std::move(options.base_url);
  out.timeout = options.timeout;
  out.default_headers = std::move(options.default_headers);
  out.errors = errors;
  out.http = std::move(options.http_client);
  out.max_body_size = options.max_body_size;
  out.max_decompression_ratio = options.max_decompression_ratio;
  return out;
}

}  // namespace qorv_clients
