// The JSON-over-HTTP client owned by the embedding invokers that speak a plain embeddings
// endpoint (vLLM, Jina AI): one per invoker, built at construction, kept for its life; and the
// reading of embeddings answers that the providers share.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_inference/utils/plain_http.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/schema/type_alias.hpp"

namespace qorv_clients::rest {
class Client;
}  // namespace qorv_clients::rest

namespace qorv_inference::em_invoker::detail {

class JsonEmbeddingsClient {
 public:
  // `base_url` is used as given; with a non-empty key every request carries
  // "Authorization: Bearer <key>". `timeout` in seconds bounds each wait; none: unbounded.
  JsonEmbeddingsClient(std::string base_url, std::optional<qorv_core::Secret> api_key,
                       std::optional<double> timeout);
  ~JsonEmbeddingsClient();
  JsonEmbeddingsClient(const JsonEmbeddingsClient&) = delete;
  JsonEmbeddingsClient& operator=(const JsonEmbeddingsClient&) = delete;

  // POST <base URL>/embeddings with `body`; the parsed JSON of a 2xx answer. A status
  // error, a transport failure and a body that is not JSON are ProviderErrors named as a
  // plain HTTP client names them ("httpx.HTTPStatusError", ...), with the response kept.
  qorv_core::Task<qorv_core::Json> post_embeddings(qorv_core::Json body);

  const std::string& base_url() const noexcept { return base_url_; }

 private:
  std::string base_url_;
  std::unique_ptr<qorv_clients::rest::Client> client_;
};

// A JSON list of numbers as a vector; none for any other value.
std::optional<schema::Vector> vector_of(const qorv_core::Json& value);

// The entries of an answer's "data" list, put in the order of their "index" when every entry
// carries one (the i-th vector is then always the i-th input's), else as listed.
std::vector<const qorv_core::Json*> in_index_order(const qorv_core::Json& data);

using utils::warn_if_key_over_plain_http;

}  // namespace qorv_inference::em_invoker::detail
