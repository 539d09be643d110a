#include "qorv_clients/cohere/cohere_client.hpp"

#include <chrono>
#include <cmath>

#include "qorv_clients/client_options.hpp"
#include "qorv_core/timeout_units.hpp"

namespace qorv_clients::cohere {

ErrorTable cohere_error_table() {
  ErrorTable table;
  table.status_type_name = [](int status) -> std::string {
    switch (status) {
      case 400:
        return "cohere.errors.bad_request_error.BadRequestError";
      case 401:
        return "cohere.errors.unauthorized_error.UnauthorizedError";
      case 403:
        return "cohere.errors.forbidden_error.ForbiddenError";
      case 404:
        return "cohere.errors.not_found_error.NotFoundError";
      case 422:
        return "cohere.errors.unprocessable_entity_error.UnprocessableEntityError";
      case 429:
        return "cohere.errors.too_many_requests_error.TooManyRequestsError";
      case 498:
        return "cohere.errors.invalid_token_error.InvalidTokenError";
      case 499:
        return "cohere.errors.client_closed_request_error.ClientClosedRequestError";
      case 500:
        return "cohere.errors.internal_server_error.InternalServerError";
      case 501:
        return "cohere.errors.not_implemented_error.NotImplementedError";
      case 503:
        return "cohere.errors.service_unavailable_error.ServiceUnavailableError";
      case 504:
        return "cohere.errors.gateway_timeout_error.GatewayTimeoutError";
      default:
        return "cohere.core.api_error.ApiError";
    }
  };
  return table;
}

CohereClient::CohereClient(CohereClientOptions options) {
  std::optional<qorv_core::Secret> key = find_api_key(std::move(options.api_key), "COHERE_API_KEY");
  check_client_texts(key, options.base_url, {}, options.headers);
  JsonClientOptions json;
  json.base_url = std::move(options.base_url);
  if (options.timeout)
    json.timeout = qorv_core::timeout_in<std::chrono::milliseconds>(*options.timeout);
  json.headers.set("Content-Type", "application/json");
  json.headers.set("Accept", "application/json");
  for (const auto& [name, value] : options.headers) json.headers.set(name, value);
  if (key && !key->empty()) {
    json.credentials.push_back(
        {.header = "Authorization", .secret = std::move(*key), .prefix = "Bearer "});
  }
  json.errors = cohere_error_table();
  json_ = std::make_unique<JsonClient>(std::move(json));
}

CohereClient::~CohereClient() = default;

qorv_core::Task<std::string> CohereClient::embed(qorv_core::Json body) {
  co_return co_await json_->post_text(std::string(EMBED_PATH), std::move(body));
}

}  // namespace qorv_clients::cohere
