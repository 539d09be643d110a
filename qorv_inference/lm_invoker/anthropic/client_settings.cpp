/*
 * Reads the invoker's key, time-out and `model_kwargs` into two parallel results: typed settings
 * from which clients are built, and a JSON record of the same options in which the key shows as a
 * fingerprint. client_setup fills both from the arguments first and then lets the `model_kwargs`
 * entries override them. client_options later copies the settings into a client's option
 * structure, so one setup can serve several clients.
 */
#include "qorv_inference/lm_invoker/anthropic/client_settings.hpp"

#include <utility>

#include "qorv_clients/anthropic/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/client_management/connection_identity.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/lm_invoker/client_option_readers.hpp"
#include "qorv_inference/lm_invoker/schema/anthropic.hpp"
#include "qorv_inference/utils/openai.hpp"

namespace qorv_inference::lm_invoker::anthropic {

using qorv_core::Json;
using Key = lm_invoker::schema::anthropic::Key;
using namespace lm_invoker::client_option_readers;

namespace {

Json fingerprint_of(const std::optional<qorv_core::Secret>& key) {
  return key ? Json(client_management::secret_fingerprint(*key)) : Json(nullptr);
}

}  // namespace

// Example: a time-out argument of 30.0 with {"timeout": 60} in `model_kwargs` first puts 30.0 in
// both results, then replaces it with 60 in both. An option added here must update the settings
// and reach the shared assignment at the loop's end, or the two drift apart.
ClientSetup client_setup(const std::optional<Json>& model_kwargs,
                         std::optional<qorv_core::Secret> api_key, std::optional<double> timeout) {
  ClientSetup setup;
  ClientSettings& settings = setup.settings;
  Json& kwargs = setup.client_kwargs;
  settings.api_key = std::move(api_key);
  settings.timeout = timeout;
  settings.max_retries = constants::INVOKER_PROPAGATED_MAX_RETRIES;
  kwargs[Key::API_KEY] = fingerprint_of(settings.api_key);
  kwargs[Key::TIMEOUT] = timeout ? Json(*timeout) : Json(nullptr);
  kwargs[Key::MAX_RETRIES] = settings.max_retries;
  // Absent options and a JSON null both mean that the defaults above stand.
  if (!model_kwargs || model_kwargs->is_null()) return setup;
  if (!model_kwargs->is_object()) {
    throw qorv_core::TypeError("`model_kwargs` must be a mapping of client options.");
  }
  for (const auto& [name, value] : model_kwargs->items()) {
    if (name == Key::API_KEY) {
      // Null: the client reads ANTHROPIC_API_KEY.
      settings.api_key = value.is_null() ? std::nullopt
                                         : std::optional<qorv_core::Secret>(
                                               qorv_core::Secret(text_option(name, value)));
      kwargs[name] = fingerprint_of(settings.api_key);  // never kept in the clear
      // Skips the assignment at the end of the loop, which would overwrite the fingerprint with
      // the plain key.
      continue;
    }
    if (name == Key::TIMEOUT) {
      settings.timeout = timeout_option(value);
    } else if (name == Key::MAX_RETRIES) {
      settings.max_retries = retries_option(value);
    } else if (name == "base_url") {
      if (value.is_null()) {
        settings.base_url = std::nullopt;  // the provider's own
      } else {
        settings.base_url = text_option(name, value);
        // User information in the URL is never sent; refused so it shows in no text form.
        utils::refuse_url_userinfo(*settings.base_url);
      }
    } else if (name == "default_headers") {
      settings.default_headers = headers_option(value);
    } else if (name == "http_client") {
      refuse_http_client_option();
    } else {
      throw qorv_core::ValueError("Unsupported client option " + qorv_core::py_repr(name) +
                                  " in `model_kwargs`; supported: 'api_key', 'base_url', "
                                  "'default_headers', 'max_retries', 'timeout'.");
    }
    // The value is recorded as the caller gave it, once its reader has accepted it.
    kwargs[name] = value;
  }
  return setup;
}

}  // namespace qorv_inference::lm_invoker::anthropic

namespace qorv_inference::lm_invoker::anthropic {

qorv_clients::anthropic::ClientOptions client_options(
    const ClientSettings& settings, std::shared_ptr<qorv_support::http::Client> http_client) {
  qorv_clients::anthropic::ClientOptions options;
  options.api_key = settings.api_key;
  // Unset leaves the base URL that ClientOptions starts with; assigning an empty text instead
  // would replace it.
  if (settings.base_url) options.base_url = *settings.base_url;
  options.timeout = client_timeout(settings.timeout);
  options.max_retries = settings.max_retries;
  options.default_headers = client_headers(settings.default_headers);
  options.http_client = std::move(http_client);
  return options;
}

}  // namespace qorv_inference::lm_invoker::anthropic
