/*
 * Sends embedding requests as JSON over one shared JsonClient and gives failures the Voyage
 * library's error names. The constructor turns the options into that client's settings, error
 * table included, and each call then only picks a path and hands its body over.
 */
#include "qorv_clients/voyage/voyage_client.hpp"

#include <chrono>
#include <cmath>

#include "qorv_clients/client_options.hpp"
#include "qorv_core/timeout_units.hpp"

namespace qorv_clients::voyage {

ErrorTable voyage_error_table() {
  ErrorTable table;
  // The lambda captures nothing, so the table stays valid after this function returns.
  table.status_type_name = [](int status) -> std::string {
    switch (status) {
      case 400:
        return "voyageai.error.InvalidRequestError";
      case 401:
        return "voyageai.error.AuthenticationError";
      // The client library lumps these with every other status as APIError, which reads as
      // a server fault and is retried; they are refusals a retry meets again, named so the
      // status decides (permission and not-found).
      case 403:
        return "voyageai.error.PermissionDeniedError";
      case 404:
        return "voyageai.error.NotFoundError";
      case 422:
        return "voyageai.error.MalformedRequestError";
      case 429:
        return "voyageai.error.RateLimitError";
      case 500:
        return "voyageai.error.ServerError";
      case 502:
      case 503:
      case 504:
        return "voyageai.error.ServiceUnavailableError";
      // Any status not listed lands here, so 501 reads as APIError while its neighbours 500 and
      // 502 have their own names.
      default:
        return "voyageai.error.APIError";
    }
  };
  table.timeout_type_name = "voyageai.error.Timeout";
  table.connection_type_name = "voyageai.error.APIConnectionError";
  return table;
}

VoyageClient::VoyageClient(VoyageClientOptions options) {
  // Must come first: the key and base URL are moved out of the options further down.
  check_client_texts(options.api_key, options.base_url, {}, options.headers);
  JsonClientOptions json;
  json.base_url = std::move(options.base_url);
  // Seconds become milliseconds, 1.5 giving 1500; with no value the JsonClientOptions default
  // stays.
  if (options.timeout) {
    json.timeout = qorv_core::timeout_in<std::chrono::milliseconds>(*options.timeout);
  }
  json.headers.set("Content-Type", "application/json");
  json.headers.set("Accept", "application/json");
  // Caller headers are set after the two defaults above, so keep this order.
  for (const auto& [name, value] : options.headers) json.headers.set(name, value);
  json.credentials.push_back(
      {.header = "Authorization", .secret = std::move(options.api_key), .prefix = "Bearer "});
  json.errors = voyage_error_table();
  json.max_retries = options.max_retries;
  json_ = std::make_unique<JsonClient>(std::move(json));
}

VoyageClient::~VoyageClient() = default;

// The body is taken by value, so the coroutine owns it; the client must outlive the task, which
// reaches json_ through it.
qorv_core::Task<std::string> VoyageClient::embed(qorv_core::Json body) {
  co_return co_await json_->post_text("/embeddings", std::move(body));
}
qorv_core::Task<std::string> VoyageClient::multimodal_embed(qorv_core::Json body) {
  co_return co_await json_->post_text("/multimodalembeddings", std::move(body));
}
qorv_core::Task<std::string> VoyageClient::contextualized_embed(qorv_core::Json body) {
  co_return co_await json_->post_text("/contextualizedembeddings", std::move(body));
}

}  // namespace qorv_clients::voyage
