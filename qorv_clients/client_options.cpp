#include "qorv_clients/client_options.hpp"

#include <cstdlib>

#include "qorv_core/exceptions.hpp"
#include "qorv_support/http/client.hpp"

namespace qorv_clients {

qorv_core::Secret resolve_api_key(std::optional<qorv_core::Secret>& given, std::string_view env,
                                  std::string error_type) {
  if (given) return std::move(*given);
  if (const char* value = std::getenv(std::string(env).c_str())) {
    return qorv_core::Secret(value);
  }
  throw ProviderError(
      std::move(error_type),
      "The api_key client option must be set either by passing api_key to the client or by "
      "setting the " + std::string(env) + " environment variable");
}

void check_client_texts(const std::optional<qorv_core::Secret>& api_key,
                        const std::string& base_url, std::initializer_list<HeaderTextOption> texts,
                        const qorv_support::http::Headers& default_headers) {
  try {
    if (api_key) qorv_support::http::check_field_value("`api_key`", api_key->reveal());
    qorv_support::http::check_url_text("`base_url`", base_url);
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

}  // namespace qorv_clients
