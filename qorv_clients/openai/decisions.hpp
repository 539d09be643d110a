// The OpenAI Decisions API: typed questions about a state, answered in one request.
//
// The published API description has no decisions endpoint, so the form is this project's
// choice, the one the other OpenAI calls follow: POST <base URL>/decisions with a JSON body
// {"model", "input", "questions", further options}, "Authorization: Bearer <key>", and the
// OpenAI error body {"error": {"message", "type", "code"}} named by the OpenAI error table.
//
//   qorv_core::Json body = {{"model", "m"}, {"input", input}, {"questions", questions}};
//   qorv_core::Json answer = co_await qorv_clients::openai::decisions_create(client, std::move(body));
#pragma once

#include "qorv_clients/openai/client.hpp"

namespace qorv_clients::openai {

// The decisions object ({"answers": [...], "usage": {...}}).
qorv_core::Task<qorv_core::Json> decisions_create(Client& client, qorv_core::Json body,
                                                  RequestOptions options);
inline qorv_core::Task<qorv_core::Json> decisions_create(Client& client, qorv_core::Json body) {
  return decisions_create(client, std::move(body), RequestOptions{});
}

}  // namespace qorv_clients::openai
