#include "qorv_clients/openai/embeddings.hpp"

namespace qorv_clients::openai {

qorv_core::Task<qorv_core::Json> embeddings_create(Client& client, qorv_core::Json body,
                                                   RequestOptions options) {
  std::optional<qorv_core::Json> payload(std::move(body));
  Query no_query;
  co_return co_await client.request_json("POST", "/embeddings", std::move(no_query),
                                         std::move(payload), std::move(options));
}

qorv_core::Task<std::string> embeddings_create_text(Client& client, qorv_core::Json body,
                                                    RequestOptions options) {
  qorv_support::http::Request request = client.request("POST", "/embeddings", {}, options);
  request.headers.set("Content-Type", "application/json");
  request.body = rest::write_json(body);
  qorv_support::http::Response response = co_await client.send(std::move(request));
  co_return std::move(response.body);
}

}  // namespace qorv_clients::openai
