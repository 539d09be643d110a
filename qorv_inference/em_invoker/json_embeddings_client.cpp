#include "qorv_inference/em_invoker/json_embeddings_client.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "qorv_clients/rest.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/schema/_helper.hpp"
#include "qorv_inference/utils/openai.hpp"

namespace qorv_inference::em_invoker::detail {

JsonEmbeddingsClient::JsonEmbeddingsClient(std::string base_url,
                                           std::optional<qorv_core::Secret> api_key,
                                           std::optional<double> timeout)
    : base_url_(std::move(base_url)) {
  utils::refuse_url_userinfo(base_url_);
  qorv_clients::rest::ClientOptions options;
  options.base_url = base_url_;
  if (timeout) {
    options.timeout = std::chrono::milliseconds(std::llround(*timeout * 1000.0));
  } else {
    options.timeout = std::nullopt;
  }
  options.headers.set("Content-Type", "application/json");
  options.headers.set("Accept", "application/json");
  if (api_key && !api_key->empty()) {
    options.credentials.push_back(
        {.header = "Authorization", .secret = std::move(*api_key), .prefix = "Bearer "});
  }
  client_ = std::make_unique<qorv_clients::rest::Client>(std::move(options));
}

JsonEmbeddingsClient::~JsonEmbeddingsClient() = default;

qorv_core::Task<qorv_core::Json> JsonEmbeddingsClient::post_embeddings(qorv_core::Json body) {
  std::optional<qorv_core::Json> payload(std::move(body));
  std::string path(constants::EMBEDDING_ENDPOINT);
  qorv_clients::rest::Query no_query;
  co_return co_await client_->request_json("POST", std::move(path), std::move(no_query),
                                           std::move(payload));
}

std::optional<schema::Vector> vector_of(const qorv_core::Json& value) {
  if (!value.is_array()) return std::nullopt;
  schema::Vector out;
  out.reserve(value.size());
  for (const auto& x : value) {
    if (!x.is_number()) return std::nullopt;
    out.push_back(x.get<double>());
  }
  return out;
}

std::vector<const qorv_core::Json*> in_index_order(const qorv_core::Json& data) {
  std::vector<const qorv_core::Json*> entries;
  if (!data.is_array()) return entries;
  entries.reserve(data.size());
  for (const auto& entry : data) entries.push_back(&entry);
  const bool indexed = std::all_of(entries.begin(), entries.end(), [](const qorv_core::Json* e) {
    return e->is_object() && e->contains("index") && e->at("index").is_number_integer();
  });
  if (indexed) {
    std::stable_sort(entries.begin(), entries.end(), [](const qorv_core::Json* a, const qorv_core::Json* b) {
      return a->at("index").get<std::int64_t>() < b->at("index").get<std::int64_t>();
    });
  }
  return entries;
}


}  // namespace qorv_inference::em_invoker::detail
