/*
 * Checks a JSON mapping of client arguments and turns it into Bedrock Runtime options.
 * check_client_kwargs raises on unknown names, wrong types and unusable texts. client_options_of
 * reads the mapping leniently, passing over a secret, endpoint or timeout of the wrong type, so
 * the check has to run first for such a mistake to be noticed.
 */
#include "qorv_clients/aws/client_kwargs.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include "qorv_clients/client_options.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/timeout_units.hpp"

namespace qorv_clients::aws {

namespace client_kwargs_detail {

constexpr const char* TEXT_ARGS[] = {"endpoint_url",      "aws_session_token",
                                     "aws_access_key_id", "aws_secret_access_key",
                                     "service_name",      "region_name"};

// Missing, null and non-string values all give none.
std::optional<qorv_core::Secret> secret_arg(const qorv_core::Json& kwargs, const char* key) {
  auto it = kwargs.find(key);
  if (it == kwargs.end() || !it->is_string()) return std::nullopt;
  return qorv_core::Secret(it->get<std::string>());
}

}  // namespace client_kwargs_detail

void check_client_kwargs(const qorv_core::Json& kwargs,
                         const std::optional<qorv_core::Secret>& access_key_id,
                         const std::optional<qorv_core::Secret>& secret_access_key) {
  for (auto it = kwargs.begin(); it != kwargs.end(); ++it) {
    const std::string& key = it.key();
    bool text = false;
    for (const char* name : client_kwargs_detail::TEXT_ARGS) text = text || key == name;
    if (text) {
      // Null is let through; secret_arg and the endpoint look-up treat it as absent.
      if (!it->is_string() && !it->is_null()) {
        throw qorv_core::TypeError("client() argument '" + key + "' must be a str.");
      }
      continue;
    }
    if (key == "timeout") {
      // The finite test is needed for NaN, since NaN <= 0 is false. 0.5 passes; 0, -1 and the text
      // "5" do not.
      if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() <= 0) {
        throw qorv_core::TypeError("client() argument 'timeout' must be a positive number.");
      }
      continue;
    }
    throw qorv_core::TypeError("client() got an unexpected keyword argument '" + key + "'");
  }
  using client_kwargs_detail::secret_arg;
  // Runs after the loop, so wrong types have been reported by now. The separate keys are checked
  // under their own names, then those in the mapping.
  check_secret_option("access_key_id", access_key_id);
  check_secret_option("secret_access_key", secret_access_key);
  for (const char* name : SECRET_CLIENT_KWARGS) check_secret_option(name, secret_arg(kwargs, name));
  if (auto it = kwargs.find("endpoint_url"); it != kwargs.end() && it->is_string()) {
    check_url_option("endpoint_url", it->get<std::string>());
  }
}

bedrock_runtime::ClientOptions client_options_of(
    const qorv_core::Json& kwargs, const std::optional<qorv_core::Secret>& access_key_id,
    const std::optional<qorv_core::Secret>& secret_access_key) {
  using client_kwargs_detail::secret_arg;
  bedrock_runtime::ClientOptions options;
  options.region_name =
      kwargs.value("region_name", std::string(bedrock_runtime::DEFAULT_REGION));
  // The separate argument wins over the mapping. Each half of the key pair is chosen on its own,
  // so an id given separately can be joined with a secret from the mapping.
  options.credentials.access_key_id =
      access_key_id ? access_key_id : secret_arg(kwargs, "aws_access_key_id");
  options.credentials.secret_access_key =
      secret_access_key ? secret_access_key : secret_arg(kwargs, "aws_secret_access_key");
  options.credentials.session_token = secret_arg(kwargs, "aws_session_token");
  if (auto it = kwargs.find("endpoint_url"); it != kwargs.end() && it->is_string()) {
    options.endpoint_url = it->get<std::string>();
  }
  // Without a "timeout" the options keep their default of 60 seconds.
  if (auto it = kwargs.find("timeout"); it != kwargs.end() && it->is_number()) {
    options.timeout = qorv_core::timeout_in<std::chrono::milliseconds>(it->get<double>());
  }
  return options;
}

}  // namespace qorv_clients::aws
