// How every invoker on the OpenAI client (Responses, Azure, the Chat Completions family) turns
// its key, base URL and `model_kwargs` into the client's options and its connection identity.
//
//   #include "qorv_clients/openai/client.hpp"
//   namespace core = qorv_inference::invoker_core;
//   std::optional<qorv_core::Json> model_kwargs = qorv_core::Json{{"organization", "org-1"}};
//   core::OpenAIClientSetup setup = core::openai_client_setup(
//       model_kwargs, qorv_core::Secret("sk-1"), "https://api.openai.com/v1", 30.0);
//   core::warn_if_credential_over_plain_http(logger, "openai/gpt-4.1", setup.settings);
//   qorv_clients::openai::ClientOptions client =
//       core::openai_client_options(setup.settings, http_client);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_clients/key_variables.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_inference/utils/plain_http.hpp"

namespace qorv_clients::openai {
struct ClientOptions;
}  // namespace qorv_clients::openai
namespace qorv_support::http {
class Client;
}  // namespace qorv_support::http

namespace qorv_inference::invoker_core {

// The options a client is built from; the key stays a Secret up to the request header.
struct OpenAIClientSettings {
  std::optional<qorv_core::Secret> api_key{};
  std::string base_url{};
  std::optional<double> timeout{};
  std::optional<std::string> organization{};
  std::optional<std::string> project{};
  qorv_core::Json default_headers = qorv_core::empty_json_object();
};

struct OpenAIClientSetup {
  OpenAIClientSettings settings{};
  // The `model_kwargs` entries, then "api_key" (a fingerprint, never the key), "base_url",
  // "timeout" and "max_retries"; the identity a ClientManager compares.
  qorv_core::Json client_kwargs = qorv_core::empty_json_object();
};

// Reads `model_kwargs`: "organization" and "project" (texts or null), "default_headers" (a
// mapping of texts, or null); "api_key", "base_url", "timeout" and "max_retries" are replaced
// by the invoker's own. A value of the wrong type is a TypeError naming the option; any other
// name, "http_client" included (an injected transport is `ClientConfig.http_client`), is a
// ValueError naming it.
OpenAIClientSetup openai_client_setup(const std::optional<qorv_core::Json>& model_kwargs,
                                      std::optional<qorv_core::Secret> api_key,
                                      std::string base_url, std::optional<double> timeout);

// The client options of one client made from `settings`.
qorv_clients::openai::ClientOptions openai_client_options(
    const OpenAIClientSettings& settings, std::shared_ptr<qorv_support::http::Client> http_client);

// Logs one warning when a credential (the given key, else the one the client will read from
// `key_env`) would travel over plain http to a host that is not this machine.
void warn_if_credential_over_plain_http(const qorv_core::Logger& logger,
                                        const std::string& model_id_log,
                                        const OpenAIClientSettings& settings,
                                        qorv_clients::KeyVariable key_env = {});

using utils::is_loopback_url;
using utils::is_plain_http_url;

}  // namespace qorv_inference::invoker_core
