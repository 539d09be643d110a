// The OpenAI Embeddings API: POST /embeddings, one request for all inputs.
//
//   qorv_core::Json body = {{"model", "text-embedding-3-small"}, {"input", {"a", "b"}}};
//   qorv_core::Json answer = co_await qorv_clients::openai::embeddings_create(client,
//   std::move(body));
//   // answer["data"][i]["embedding"], answer["data"][i]["index"], answer["usage"]
#pragma once

#include "qorv_clients/openai/client.hpp"

namespace qorv_clients::openai {

// The response object ("object": "list", "data", "model", "usage").
qorv_core::Task<qorv_core::Json> embeddings_create(Client& client, qorv_core::Json body,
                                                   RequestOptions options);
inline qorv_core::Task<qorv_core::Json> embeddings_create(Client& client, qorv_core::Json body) {
  return embeddings_create(client, std::move(body), RequestOptions{});
}
// The same request; the 2xx body as received, for a caller that reads its vectors itself.
qorv_core::Task<std::string> embeddings_create_text(Client& client, qorv_core::Json body,
                                                    RequestOptions options);
inline qorv_core::Task<std::string> embeddings_create_text(Client& client, qorv_core::Json body) {
  return embeddings_create_text(client, std::move(body), RequestOptions{});
}

}  // namespace qorv_clients::openai
