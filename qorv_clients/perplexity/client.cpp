#include "qorv_clients/perplexity/client.hpp"

#include <chrono>
#include <cmath>

#include "qorv_clients/rest.hpp"

namespace qorv_clients::perplexity {

using qorv_core::Json;
using qorv_core::Task;

Client::Client(ClientOptions options)
    : base_url_(std::move(options.base_url)), timeout_(options.timeout) {
  rest::ClientOptions rest_options;
  rest_options.base_url = base_url_;
  if (timeout_) {
    rest_options.timeout = std::chrono::milliseconds(std::llround(*timeout_ * 1000.0));
  } else {
    rest_options.timeout = std::nullopt;
  }
  rest_options.headers.set("Accept", "application/json");
  rest_options.headers.set("Content-Type", "application/json");
  if (!options.api_key.empty()) {
    rest_options.credentials.push_back(
        {.header = "Authorization", .secret = std::move(options.api_key), .prefix = "Bearer "});
  }
  rest_options.http = std::move(options.http_client);
  rest_ = std::make_unique<rest::Client>(std::move(rest_options));
}

Client::~Client() = default;

Task<Json> Client::post_decisions(Json body) {
  std::optional<Json> payload(std::move(body));
  std::string path(DECISIONS_PATH);
  rest::Query no_query;
  co_return co_await rest_->request_json("POST", std::move(path), std::move(no_query),
                                         std::move(payload));
}

Task<void> Client::aclose() {
  co_await rest_->close();
}

bool Client::is_closed() const noexcept {
  return rest_->is_closed();
}

}  // namespace qorv_clients::perplexity
