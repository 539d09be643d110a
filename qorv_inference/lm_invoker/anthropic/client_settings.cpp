#include "qorv_inference/lm_invoker/anthropic/client_settings.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <utility>

#include "qorv_clients/anthropic/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/client_management/connection_identity.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/lm_invoker/schema/anthropic.hpp"
#include "qorv_inference/utils/openai.hpp"

namespace qorv_inference::lm_invoker::anthropic {

using qorv_core::Json;
using Key = lm_invoker::schema::anthropic::Key;

namespace {

std::string text_option(const std::string& name, const Json& value) {
  if (!value.is_string()) {
    throw qorv_core::TypeError("`model_kwargs` option " + qorv_core::py_repr(name) +
                               " must be a text.");
  }
  return value.get<std::string>();
}

std::optional<double> timeout_option(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() <= 0) {
    throw qorv_core::TypeError("`model_kwargs` option 'timeout' must be a positive number of "
                               "seconds or null.");
  }
  return value.get<double>();
}

int retries_option(const Json& value) {
  if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
      value.get<std::int64_t>() > 100) {
    throw qorv_core::TypeError("`model_kwargs` option 'max_retries' must be a whole number "
                               "from 0 to 100.");
  }
  return value.get<int>();
}

Json headers_option(const Json& value) {
  if (value.is_null()) return Json::object();
  if (!value.is_object()) {
    throw qorv_core::TypeError("`model_kwargs` option 'default_headers' must be a mapping.");
  }
  for (const auto& [header, text] : value.items()) {
    if (!text.is_string()) {
      throw qorv_core::TypeError("Header " + qorv_core::py_repr(header) +
                                 " in `default_headers` must be a text.");
    }
  }
  return value;
}

Json fingerprint_of(const std::optional<qorv_core::Secret>& key) {
  return key ? Json(client_management::secret_fingerprint(*key)) : Json(nullptr);
}

}  // namespace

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
  if (!model_kwargs || model_kwargs->is_null()) return setup;
  if (!model_kwargs->is_object()) {
    throw qorv_core::TypeError("`model_kwargs` must be a mapping of client options.");
  }
  for (const auto& [name, value] : model_kwargs->items()) {
    if (name == Key::API_KEY) {
      settings.api_key = qorv_core::Secret(text_option(name, value));
      kwargs[name] = fingerprint_of(settings.api_key);  // never kept in the clear
      continue;
    }
    if (name == Key::TIMEOUT) {
      settings.timeout = timeout_option(value);
    } else if (name == Key::MAX_RETRIES) {
      settings.max_retries = retries_option(value);
    } else if (name == "base_url") {
      settings.base_url = text_option(name, value);
      // User information in the URL is never sent; refused so it shows in no text form.
      utils::refuse_url_userinfo(*settings.base_url);
    } else if (name == "default_headers") {
      settings.default_headers = headers_option(value);
    } else if (name == "http_client") {
      throw qorv_core::ValueError(
          "`http_client` cannot be given in `model_kwargs`; pass the transport as "
          "`ClientConfig.http_client` with the persistent lifecycle, which leaves its "
          "lifetime to the caller.");
    } else {
      throw qorv_core::ValueError("Unsupported client option " + qorv_core::py_repr(name) +
                                  " in `model_kwargs`; supported: 'api_key', 'base_url', "
                                  "'default_headers', 'max_retries', 'timeout'.");
    }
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
  if (settings.base_url) options.base_url = *settings.base_url;
  if (settings.timeout) {
    options.timeout = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::llround(*settings.timeout * 1000.0)));
  } else {
    options.timeout = std::nullopt;
  }
  options.max_retries = settings.max_retries;
  for (const auto& [name, value] : settings.default_headers.items()) {
    options.default_headers.set(name, value.get<std::string>());
  }
  options.http_client = std::move(http_client);
  return options;
}

}  // namespace qorv_inference::lm_invoker::anthropic
