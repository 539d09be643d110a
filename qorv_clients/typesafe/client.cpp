/*
 * Posts a set of questions as one JSON body and returns the answer object, repeating failed
 * attempts at once up to the configured number of retries. The constructor fixes the model,
 * credential, time-out and error table for the client's lifetime. The call assembles its body once
 * and sends a copy per attempt. The error table and the retry test depend on each other: the test
 * reads the class names that the table assigns.
 */
#include "qorv_clients/typesafe/client.hpp"

#include <chrono>
#include <cmath>

#include "qorv_clients/provider_error.hpp"
#include "qorv_clients/rest.hpp"
#include "qorv_core/exceptions.hpp"

namespace qorv_clients::typesafe {

using qorv_core::Json;
using qorv_core::Task;

namespace {

constexpr const char* ERRORS = "typesafe_sdk._core.errors.";

ErrorTable error_table() {
  ErrorTable table;
  // One class serves each failing status, so callers tell them apart by the code and not by the
  // name.
  table.status_type_name = [](int) { return std::string(ERRORS) + "TypeSafeAPIStatusError"; };
  table.timeout_type_name = std::string(ERRORS) + "TypeSafeAPITimeoutError";
  table.connection_type_name = std::string(ERRORS) + "TypeSafeAPIConnectionError";
  table.invalid_response_type_name = std::string(ERRORS) + "TypeSafeAPIResponseValidationError";
  // The vendor's status error carries the code as `status`.
  table.read_response = [](ProviderError& error, const ErrorResponse& response) {
    error.status = Json(response.status);
  };
  return table;
}

// Worth another attempt: the request may not have reached the model, or the service said so.
bool retryable(const ProviderError& error) {
  // Without a status code the name decides: time-out, connection and response validation errors
  // lack "Status" and are retried. Renaming the classes or the prefix can change this.
  if (!error.status_code) return error.type_name().find("Status") == std::string::npos;
  // So 408, 429 and 503 are retried, while 400 or 404 goes straight to the caller.
  return *error.status_code == 408 || *error.status_code == 429 || *error.status_code >= 500;
}

}  // namespace

Json question(std::string_view type, Json instructions, Json criteria) {
  // Each inner pair starts with a string, which makes the braces build an object and not an array
  // of arrays.
  return Json{{"type", std::string(type)},
              {"instructions", std::move(instructions)},
              {"criteria", std::move(criteria)}};
}

Client::Client(ClientOptions options)
    : base_url_(std::move(options.base_url)),
      model_(std::move(options.model)),
      retry_(options.retry),
      timeout_(options.timeout),
      shared_http_(static_cast<bool>(options.http_client)) {
  // Zero is allowed and means a single attempt.
  if (retry_.max_retries < 0) {
    throw qorv_core::ValueError("RetryPolicy.max_retries must be at least 0, not " +
                                std::to_string(retry_.max_retries) + ".");
  }
  rest::ClientOptions rest_options;
  rest_options.base_url = base_url_;
  if (timeout_) {
    // Seconds to whole milliseconds, rounded: 1.5 becomes 1500.
    rest_options.timeout = std::chrono::milliseconds(std::llround(*timeout_ * 1000.0));
  } else {
    // Set explicitly so that no default of rest::ClientOptions applies.
    rest_options.timeout = std::nullopt;
  }
  rest_options.headers.set("Accept", "application/json");
  rest_options.headers.set("Content-Type", "application/json");
  // An empty key adds no Authorization header at all.
  if (!options.api_key.empty()) {
    rest_options.credentials.push_back(
        {.header = "Authorization", .secret = std::move(options.api_key), .prefix = "Bearer "});
  }
  rest_options.errors = error_table();
  rest_options.http = std::move(options.http_client);
  rest_ = std::make_unique<rest::Client>(std::move(rest_options));
}

Client::~Client() = default;

Task<Json> Client::system_one(Json state, Json questions, Json options) {
  Json body = Json::object();
  body["model"] = model_;
  body["state"] = std::move(state);
  body["questions"] = std::move(questions);
  if (!options.is_null()) {
    for (auto& [key, value] : options.items()) {
      // Options are written over the fields set above, so a "model" option replaces the client's
      // model.
      if (key != "extra_body") body[key] = value;
    }
    const auto extra = options.find("extra_body");
    if (extra != options.end() && !extra->is_null()) {
      if (!extra->is_object()) {
        throw qorv_core::TypeError("extra_body must be a mapping, not " +
                                   std::string(extra->type_name()) + ".");
      }
      // Merged last, so its entries win: {"n": 1, "extra_body": {"n": 2}} sends n as 2.
      for (const auto& [key, value] : extra->items()) body[key] = value;
    }
  }
  // Retried at once: the invokers' own retry owns back-off and sets no retries here.
  for (int attempt = 0;; ++attempt) {
    try {
      // Copied, not moved, because a later attempt needs the body intact.
      std::optional<Json> payload(body);
      std::string path(SYSTEM_ONE_PATH);
      rest::Query no_query;
      Json answer = co_await rest_->request_json("POST", std::move(path), std::move(no_query),
                                                 std::move(payload));
      if (!answer.is_object()) {
        // Thrown inside the try, so it passes through the same retry test as a failed request.
        throw ProviderError(std::string(ERRORS) + "TypeSafeAPIResponseValidationError",
                            "The System One response is not a JSON object.");
      }
      co_return answer;
    } catch (const ProviderError& error) {
      // Attempts count from 0: with max_retries 2, attempts 0 and 1 may be repeated and attempt 2
      // rethrows. A cancellation is not a ProviderError, so it leaves the loop at once.
      if (attempt >= retry_.max_retries || !retryable(error)) throw;
    }
  }
}

Task<void> Client::aclose() {
  co_await rest_->close();
}

bool Client::is_closed() const noexcept {
  return rest_->is_closed();
}

}  // namespace qorv_clients::typesafe
