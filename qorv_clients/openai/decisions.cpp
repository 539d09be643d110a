#include "qorv_clients/openai/decisions.hpp"

namespace qorv_clients::openai {

qorv_core::Task<qorv_core::Json> decisions_create(Client& client, qorv_core::Json body,
                                                  RequestOptions options) {
  std::optional<qorv_core::Json> payload(std::move(body));
  Query no_query;
  co_return co_await client.request_json("POST", "/decisions", std::move(no_query),
                                         std::move(payload), std::move(options));
}

}  // namespace qorv_clients::openai
