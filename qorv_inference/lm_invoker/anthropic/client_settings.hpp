// How the Anthropic invoker turns its key, retry time-out and `model_kwargs` into the options
// of every client it makes, and into the client keywords that identify its connection.
//
//   namespace anthropic = qorv_inference::lm_invoker::anthropic;
//   anthropic::ClientSetup setup = anthropic::client_setup(options.model_kwargs, key, 30.0);
//   const qorv_core::Json& identity = setup.client_kwargs;  // the key only as its fingerprint
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"

namespace qorv_clients::anthropic {
struct ClientOptions;
}  // namespace qorv_clients::anthropic
namespace qorv_support::http {
class Client;
}  // namespace qorv_support::http

namespace qorv_inference::lm_invoker::anthropic {

// The options a client is built from; the key stays a Secret up to the request header.
struct ClientSettings {
  // None: the client reads ANTHROPIC_API_KEY.
  std::optional<qorv_core::Secret> api_key{};
  // None: the provider's own.
  std::optional<std::string> base_url{};
  std::optional<double> timeout{};
  int max_retries = 0;
  qorv_core::Json default_headers = qorv_core::empty_json_object();
};

struct ClientSetup {
  ClientSettings settings{};
  // "api_key" (a fingerprint or null), "timeout", "max_retries", then the `model_kwargs`
  // entries in their order, an entry of the same name replacing the value (a key given there
  // shows only as its fingerprint).
  qorv_core::Json client_kwargs = qorv_core::empty_json_object();
};

// Reads `model_kwargs`: "api_key" (a text), "base_url" (a text), "timeout" (seconds, a
// number or null), "max_retries" (a count), "default_headers" (a mapping of texts). A value of
// the wrong type is a TypeError naming the option; "http_client" and any other name are a
// ValueError naming it.
ClientSetup client_setup(const std::optional<qorv_core::Json>& model_kwargs,
                         std::optional<qorv_core::Secret> api_key, std::optional<double> timeout);

// The options of one client made from `settings` over `http_client` (none: its own).
qorv_clients::anthropic::ClientOptions client_options(
    const ClientSettings& settings, std::shared_ptr<qorv_support::http::Client> http_client);

}  // namespace qorv_inference::lm_invoker::anthropic
