/*
 * Turns an invoker's key, base URL, time-out and `model_kwargs` into two parallel records:
 * settings holding the real values, from which clients are built, and a JSON identity in which the
 * key and header texts appear only as fingerprints. The setup function fills both in one pass,
 * then builds throwaway options from the settings to have them checked before returning. Later,
 * the same conversion makes the options of a real client, and the plain-http warning reads the key
 * and URL from the same settings.
 */
#include "qorv_inference/invoker_core/openai_client_settings.hpp"

#include <utility>

#include "qorv_clients/client_options.hpp"
#include "qorv_clients/openai/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/client_management/connection_identity.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/invoker_core/client_option_readers.hpp"
#include "qorv_inference/schema/_helper.hpp"
#include "qorv_inference/utils/openai.hpp"
#include "qorv_inference/utils/plain_http.hpp"
#include "qorv_support/net/url.hpp"

namespace qorv_inference::invoker_core {

namespace openai_client_settings {

using qorv_core::Json;

// The client keyword names the invoker always sets itself.
bool is_fixed_option(std::string_view name) {
  return name == "api_key" || name == "base_url" || name == "timeout" || name == "max_retries";
}

// Replaces each text value by its fingerprint and keeps the header names, so {"X-Team": "a"} still
// shows "X-Team". A null or other non-mapping comes back unchanged.
Json fingerprinted_headers(const Json& headers) {
  if (!headers.is_object()) return headers;
  Json out = Json::object();
  for (const auto& [name, value] : headers.items()) {
    out[name] = value.is_string() ? Json(client_management::secret_fingerprint(
                                        qorv_core::Secret(value.get<std::string>())))
                                  : value;
  }
  return out;
}

}  // namespace openai_client_settings

OpenAIClientSetup openai_client_setup(const std::optional<qorv_core::Json>& model_kwargs,
                                      std::optional<qorv_core::Secret> api_key,
                                      std::string base_url, std::optional<double> timeout) {
  // User information in the URL is never sent; refused so it shows in no text form.
  utils::refuse_url_userinfo(base_url);
  namespace ocs = openai_client_settings;
  namespace readers = client_option_readers;
  using qorv_core::Json;
  OpenAIClientSetup setup;
  OpenAIClientSettings& settings = setup.settings;
  Json& kwargs = setup.client_kwargs;
  // Absent, null and empty `model_kwargs` give the same result: only the four entries set after
  // the loop.
  if (model_kwargs && !model_kwargs->is_null()) {
    if (!model_kwargs->is_object()) {
      throw qorv_core::TypeError("`model_kwargs` must be a mapping of client options.");
    }
    for (const auto& [name, value] : model_kwargs->items()) {
      // Skipped without an error: with {"timeout": 5} here and a `timeout` argument of 30.0, both
      // records end up with 30.0.
      if (ocs::is_fixed_option(name)) continue;  // a key given here is never kept in the clear
      if (name == "organization") {
        // An explicit null also leaves a null entry in `client_kwargs`, which an absent option
        // does not.
        settings.organization = readers::optional_text_option(name, value);
      } else if (name == "project") {
        settings.project = readers::optional_text_option(name, value);
      } else if (name == "default_headers") {
        settings.default_headers = readers::headers_option(value);
      } else if (name == "http_client") {
        readers::refuse_http_client_option();
      } else {
        throw qorv_core::ValueError("Unsupported client option " + qorv_core::py_repr(name) +
                                    " in `model_kwargs`; supported: 'organization', 'project', "
                                    "'default_headers'.");
      }
      // Any header may carry a credential: client_kwargs() shows each value's fingerprint,
      // which still tells two clients' headers apart.
      kwargs[name] = name == "default_headers" ? ocs::fingerprinted_headers(value) : value;
    }
  }
  // Must run before `api_key` is moved into the settings below; the same holds for the copy of
  // `base_url`.
  kwargs["api_key"] =
      api_key ? Json(client_management::secret_fingerprint(*api_key)) : Json(nullptr);
  kwargs["base_url"] = base_url;
  kwargs["timeout"] = timeout ? Json(*timeout) : Json(nullptr);
  // Recorded in the identity only; the settings have no such field.
  kwargs["max_retries"] = constants::INVOKER_PROPAGATED_MAX_RETRIES;
  settings.api_key = std::move(api_key);
  settings.base_url = std::move(base_url);
  settings.timeout = timeout;
  // A value that would split a request is the caller's invalid value: refused here, not at
  // the first call, where it would look like a failed connection.
  qorv_clients::openai::check_options(openai_client_options(settings, nullptr));
  return setup;
}

// Copies from `settings`, so one record can serve several clients; only the `http_client` pointer
// is moved. The setup check passes null for it.
qorv_clients::openai::ClientOptions openai_client_options(
    const OpenAIClientSettings& settings, std::shared_ptr<qorv_support::http::Client> http_client) {
  qorv_clients::openai::ClientOptions options;
  options.api_key = settings.api_key;
  options.base_url = settings.base_url;
  options.timeout = client_option_readers::client_timeout(settings.timeout);
  options.organization = settings.organization;
  options.project = settings.project;
  options.default_headers = client_option_readers::client_headers(settings.default_headers);
  options.http_client = std::move(http_client);
  return options;
}

void warn_if_credential_over_plain_http(const qorv_core::Logger& logger,
                                        const std::string& model_id_log,
                                        const OpenAIClientSettings& settings,
                                        qorv_clients::KeyVariable key_env) {
  // Only the presence of a key is kept, so the key itself is not passed to the logging helper.
  const bool credential = qorv_clients::find_api_key(settings.api_key, key_env).has_value();
  utils::warn_if_key_over_plain_http(logger, model_id_log, settings.base_url, credential);
}

}  // namespace qorv_inference::invoker_core
