#include "qorv_clients/client_options.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/timeout_units.hpp"
#include "qorv_support/http/client.hpp"
#include "qorv_support/net/url.hpp"

namespace qorv_clients {

using qorv_core::Json;

namespace {

// The message names the option and the parser's reason, never the URL (it may hold a key).
void check_url_shape(std::string_view name, const std::string& url) {
  const std::string option = "The `" + std::string(name) + "` option ";
  if (url.find_first_of(" \t\v\f") != std::string::npos) {
    throw qorv_core::ValueError(option + "holds white space, which a URL cannot carry.");
  }
  if (has_url_userinfo(url)) {
    throw qorv_core::ValueError(option +
                                "must not carry user information (\"user:password@\"); it is "
                                "never sent. Pass credentials as their own options.");
  }
  try {
    (void)qorv_support::net::parse_endpoint(url);
  } catch (const qorv_support::net::UrlError& e) {
    throw qorv_core::ValueError(
        option + "is no URL a request can be sent to: " + std::string(e.what()) + ".");
  }
}

}  // namespace

bool has_url_userinfo(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string_view rest = url.substr(scheme_end + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  return authority.find('@') != std::string_view::npos;
}

void check_url_option(std::string_view name, const std::string& url) {
  try {
    qorv_support::http::check_url_text("`" + std::string(name) + "`", url);
  } catch (const qorv_support::http::InvalidRequestValue& e) {
    throw qorv_core::ValueError(e.what());
  }
  check_url_shape(name, url);
}

void check_secret_option(std::string_view name, const std::optional<qorv_core::Secret>& secret) {
  if (!secret) return;
  try {
    qorv_support::http::check_field_value("`" + std::string(name) + "`", secret->reveal());
  } catch (const qorv_support::http::InvalidRequestValue& e) {
    throw qorv_core::ValueError(e.what());
  }
}

std::span<const std::string_view> credential_env_vars() {
  return KEY_VARIABLES;
}

bool is_credential_env_var(std::string_view name) {
  const auto& names = credential_env_vars();
  return std::find(names.begin(), names.end(), name) != names.end();
}

Json masked_header_values(const Json& headers) {
  if (headers.is_null()) return headers;
  if (!headers.is_object()) return Json(qorv_core::Secret::MASK);
  Json out = Json::object();
  for (const auto& [name, value] : headers.items()) {
    out[name] = value.is_null() ? value : Json(qorv_core::Secret::MASK);
  }
  return out;
}

std::optional<qorv_core::Secret> find_api_key(std::optional<qorv_core::Secret> given,
                                              KeyVariable env, bool empty_is_none) {
  if (given && !(empty_is_none && given->empty())) return given;
  if (env.empty()) return std::nullopt;
  const char* value = std::getenv(std::string(env.name()).c_str());
  if (value == nullptr || (empty_is_none && *value == '\0')) return std::nullopt;
  return qorv_core::Secret(value);
}

qorv_core::Secret require_api_key(std::optional<qorv_core::Secret> given, KeyVariable env) {
  if (auto key = find_api_key(std::move(given), env)) return std::move(*key);
  throw qorv_core::ValueError("If `api_key` is not provided, the `" + std::string(env.name()) +
                              "` environment variable must be set.");
}

qorv_core::Secret resolve_api_key(std::optional<qorv_core::Secret>& given, KeyVariable env,
                                  std::string error_type) {
  std::optional<qorv_core::Secret> key = find_api_key(std::move(given), env, false);
  given.reset();
  if (key) return std::move(*key);
  throw ProviderError(
      std::move(error_type),
      "The api_key client option must be set either by passing api_key to the client or by "
      "setting the " +
          std::string(env.name()) + " environment variable");
}

void check_client_texts(const std::optional<qorv_core::Secret>& api_key,
                        const std::string& base_url, std::initializer_list<HeaderTextOption> texts,
                        const qorv_support::http::Headers& default_headers,
                        std::string_view url_option) {
  check_secret_option("api_key", api_key);
  check_url_option(url_option, base_url);
  try {
    for (const HeaderTextOption& text : texts) {
      if (*text.value) {
        qorv_support::http::check_field_value("`" + std::string(text.name) + "`", **text.value);
      }
    }
    for (const auto& [name, value] : default_headers) {
      qorv_support::http::check_header(name, value);
    }
  } catch (const qorv_support::http::InvalidRequestValue& e) {
    throw qorv_core::ValueError(e.what());
  }
}

void check_max_retries(int max_retries) {
  if (max_retries < 0) {
    throw qorv_core::ValueError("The `max_retries` option must not be negative.");
  }
}

bool is_positive_seconds(const Json& value) {
  return value.is_number() && std::isfinite(value.get<double>()) && value.get<double>() > 0;
}

Json read_extra_body(const Json& value, RefuseCallOption refuse) {
  if (!value.is_null() && !value.is_object()) refuse("extra_body", "a mapping", value);
  return value;
}

CallOptions take_call_options(Json& params, RefuseCallOption refuse) {
  CallOptions call;
  if (!params.is_object()) return call;
  if (auto it = params.find("extra_headers"); it != params.end()) {
    if (!it->is_null()) {
      constexpr std::string_view shape = "a mapping of header names to texts";
      if (!it->is_object()) refuse("extra_headers", shape, *it);
      for (const auto& [name, value] : it->items()) {
        if (!value.is_string()) refuse("extra_headers", shape, *it);
        call.extra_headers.set(name, value.get<std::string>());
      }
    }
    params.erase(it);
  }
  if (auto it = params.find("extra_query"); it != params.end()) {
    if (!it->is_null()) {
      if (!it->is_object()) refuse("extra_query", "a mapping of parameter names to values", *it);
      for (const auto& [name, value] : it->items()) {
        call.extra_query.emplace_back(name,
                                      value.is_string() ? value.get<std::string>() : value.dump());
      }
    }
    params.erase(it);
  }
  if (auto it = params.find("extra_body"); it != params.end()) {
    call.extra_body = read_extra_body(*it, refuse);
    params.erase(it);
  }
  if (auto it = params.find("timeout"); it != params.end()) {
    if (!it->is_null()) {
      if (!is_positive_seconds(*it)) refuse("timeout", "a positive number of seconds", *it);
      call.timeout = qorv_core::timeout_in<std::chrono::milliseconds>(it->get<double>());
    }
    params.erase(it);
  }
  return call;
}

}  // namespace qorv_clients
