// VoyageClient: Voyage AI's three embedding calls over the kit's JSON client, with the Voyage
// client's error names.
//
//   qorv_clients::voyage::VoyageClientOptions options{.api_key = qorv_core::Secret("key")};
//   qorv_clients::voyage::VoyageClient client(std::move(options));
//   qorv_core::Json body = {{"input", {"a"}}, {"model", "voyage-3.5"}};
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

namespace qorv_clients::voyage {

inline constexpr std::string_view VOYAGE_DEFAULT_URL = "https://api.voyageai.com/v1";

struct VoyageClientOptions {
  qorv_core::Secret api_key{};
  std::string base_url = std::string(VOYAGE_DEFAULT_URL);
  // Seconds bounding each wait; none: unbounded.
  std::optional<double> timeout{};
  int max_retries = 0;
  // Sent on every request, after the client's own (a credential header excepted).
  qorv_support::http::Headers headers{};
};

// Status to the Voyage client's class names: 400 InvalidRequestError, 401
// AuthenticationError, 422 MalformedRequestError, 429 RateLimitError, 500 ServerError, 502,
// 503 and 504 ServiceUnavailableError, others APIError; a time-out "voyageai.error.Timeout",
// another transport failure "voyageai.error.APIConnectionError".
ErrorTable voyage_error_table();

class VoyageClient {
 public:
  explicit VoyageClient(VoyageClientOptions options);
  ~VoyageClient();

  // POST /embeddings, /multimodalembeddings, /contextualizedembeddings; the 2xx body as received.
  qorv_core::Task<std::string> embed(qorv_core::Json body);
  qorv_core::Task<std::string> multimodal_embed(qorv_core::Json body);
  qorv_core::Task<std::string> contextualized_embed(qorv_core::Json body);
  const ErrorTable& errors() const noexcept { return json_->errors(); }

 private:
  std::unique_ptr<JsonClient> json_;
};

}  // namespace qorv_clients::voyage
