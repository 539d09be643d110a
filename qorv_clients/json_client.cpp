#include "qorv_clients/json_client.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_core/timeout.hpp"
#include "qorv_support/json/release.hpp"

namespace qorv_clients {

using qorv_core::Json;
using qorv_core::Task;

namespace {

// Worth another attempt: the request may not have reached the service, or it said so.
bool retryable(const ProviderError& error) {
  if (!error.status_code) return true;
  const int status = *error.status_code;
  return status == 408 || status == 409 || status == 429 || status >= 500;
}

// The pause before retry number `retry` (1-based): the server's Retry-After when it gives
// whole seconds, else the retry configuration's back-off with its jitter.
std::chrono::steady_clock::duration pause_before(int retry, const ProviderError& error) {
  thread_local std::mt19937 random{std::random_device{}()};
  double seconds = qorv_core::RetryPolicy::backoff_seconds(retry) *
                   (0.5 + 0.5 * std::uniform_real_distribution<double>(0.0, 1.0)(random));
  const auto hint = error.response ? error.response->headers.get("retry-after") : std::nullopt;
  if (hint) {
    const std::string text(*hint);
    char* end = nullptr;
    const double given = std::strtod(text.c_str(), &end);
    if (end != text.c_str() && *end == '\0' && std::isfinite(given) && given >= 0) {
      seconds = std::min(given, qorv_core::RETRY_AFTER_CAP_SECONDS);
    }
  }
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

}  // namespace

JsonClient::JsonClient(JsonClientOptions options) : max_retries_(options.max_retries) {
  if (has_url_userinfo(options.base_url)) {
    // The URL itself is never repeated: the user information may be a password.
    throw qorv_core::ValueError(
        "The base URL must not carry user information (\"user:password@\"); it is never sent.");
  }
  if (max_retries_ < 0) {
    throw qorv_core::ValueError("max_retries must be at least 0, not " +
                                std::to_string(max_retries_) + ".");
  }
  limiter_ = std::make_unique<RequestLimiter>(options.max_connections);
  if (!options.http && options.max_keepalive_connections) {
    qorv_support::http::ClientOptions http_options;
    http_options.timeout = std::nullopt;  // each request carries the client's own
    http_options.max_idle_per_origin = *options.max_keepalive_connections;
    own_http_ = std::make_shared<qorv_support::http::Client>(std::move(http_options));
    options.http = own_http_;
  }
  rest::ClientOptions rest_options;
  rest_options.base_url = std::move(options.base_url);
  rest_options.timeout = options.timeout;
  rest_options.headers = std::move(options.headers);
  rest_options.credentials = std::move(options.credentials);
  rest_options.errors = std::move(options.errors);
  rest_options.http = std::move(options.http);
  rest_ = std::make_unique<rest::Client>(std::move(rest_options));
}

JsonClient::~JsonClient() {
  rest_.reset();
  if (own_http_) own_http_->close_now();
}

Task<qorv_support::http::Response> JsonClient::send(std::string path, Json body,
                                                    rest::RequestOptions options) {
  qorv_support::http::Request request = rest_->request("POST", path, {}, options);
  request.headers.set("Content-Type", "application/json");
  request.body = rest::write_json(body);
  qorv_support::json::release(body);
  for (int attempt = 0;; ++attempt) {
    std::chrono::steady_clock::duration pause{};
    {
      RequestLimiter::Slot slot = co_await limiter_->acquire();
      try {
        // The last attempt may give the request away; an earlier one sends a copy.
        qorv_support::http::Request attempt_request =
            attempt < max_retries_ ? request : std::move(request);
        qorv_support::http::Response response = co_await rest_->send(std::move(attempt_request));
        co_return response;
      } catch (const ProviderError& error) {
        if (attempt >= max_retries_ || !retryable(error)) throw;
        pause = pause_before(attempt + 1, error);
      }
    }
    // Outside the handler, and without the connection slot: a waiting retry holds none.
    co_await qorv_core::sleep_for(pause);
  }
}

Task<Json> JsonClient::post(std::string path, Json body, rest::RequestOptions options) {
  qorv_support::http::Response response =
      co_await send(std::move(path), std::move(body), std::move(options));
  co_return rest::response_json(rest_->transport().errors(), response);
}

Task<std::string> JsonClient::post_text(std::string path, Json body, rest::RequestOptions options) {
  qorv_support::http::Response response =
      co_await send(std::move(path), std::move(body), std::move(options));
  co_return std::move(response.body);
}

Json JsonClient::parse(const std::string& body) const {
  qorv_support::http::Response response;
  response.status = 200;
  response.body = body;
  return rest::response_json(rest_->transport().errors(), response);
}

Task<void> JsonClient::close() {
  co_await rest_->close();
  if (own_http_ && !own_http_->is_closed()) co_await own_http_->close();
}

bool JsonClient::is_closed() const noexcept {
  return rest_->is_closed();
}

const std::string& JsonClient::base_url() const noexcept {
  return rest_->base_url();
}

std::size_t JsonClient::in_flight() const noexcept {
  return limiter_->in_use();
}

const ErrorTable& JsonClient::errors() const noexcept {
  return rest_->transport().errors();
}

}  // namespace qorv_clients
