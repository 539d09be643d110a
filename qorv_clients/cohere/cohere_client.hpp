// CohereClient: Cohere's v2 embed call over the kit's JSON client, with Cohere's error names.
//
//   qorv_clients::cohere::CohereClientOptions options{.api_key = qorv_core::Secret("key")};
//   qorv_clients::cohere::CohereClient client(std::move(options));
//   qorv_core::Json body = {{"model", "embed-v4.0"}, {"texts", {"a"}}};
//   std::string answer = co_await client.embed(std::move(body));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_clients/json_client.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"

namespace qorv_clients::cohere {

inline constexpr std::string_view COHERE_DEFAULT_URL = "https://api.cohere.com";
inline constexpr std::string_view EMBED_PATH = "/v2/embed";

struct CohereClientOptions {
  // None: COHERE_API_KEY; neither: no Authorization header (the service answers 401).
  std::optional<qorv_core::Secret> api_key{};
  std::string base_url = std::string(COHERE_DEFAULT_URL);
  // Seconds bounding each wait; none: unbounded.
  std::optional<double> timeout{};
  // Sent on every request, after the client's own (a credential header excepted).
  qorv_support::http::Headers headers{};
};

// Status to the Cohere SDK's class names: 400 BadRequestError, 401 UnauthorizedError, 403
// ForbiddenError, 404 NotFoundError, 422 UnprocessableEntityError, 429 TooManyRequestsError,
// 498 InvalidTokenError, 499 ClientClosedRequestError, 500 InternalServerError, 501
// NotImplementedError, 503 ServiceUnavailableError, 504 GatewayTimeoutError; any other
// "cohere.core.api_error.ApiError".
ErrorTable cohere_error_table();

class CohereClient {
 public:
  explicit CohereClient(CohereClientOptions options);
  ~CohereClient();

  // POST /v2/embed; the 2xx body as received.
  qorv_core::Task<std::string> embed(qorv_core::Json body);
  const ErrorTable& errors() const noexcept { return json_->errors(); }
  const std::string& base_url() const noexcept { return json_->base_url(); }

 private:
  std::unique_ptr<JsonClient> json_;
};

}  // namespace qorv_clients::cohere
