// Anthropic Message Batches calls: create (requests sent inline), retrieve, list (one page),
// cancel, and the results: the batch's `results_url` read as JSON Lines. JSON in, JSON out,
// no retries; failures are the client's ProviderError.
//
//   qorv_core::Json params = {{"requests", {{{"custom_id", "a"}, {"params", message_params}}}},
//                             {"betas", {"files-api-2025-04-14"}}};
//   qorv_core::Json batch = co_await qorv_clients::anthropic::batches_create(client, params);
//   std::vector<qorv_core::Json> lines =
//       co_await qorv_clients::anthropic::batches_results(client, batch["id"]);
#pragma once

#include <string>
#include <vector>

#include "qorv_clients/anthropic/client.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"

namespace qorv_clients::anthropic {

// POST /v1/messages/batches; `params` holds "requests" and the per-call keywords of
// take_call_options ("betas", "extra_headers", "extra_query", "extra_body", "timeout").
qorv_core::Task<qorv_core::Json> batches_create(Client& client, qorv_core::Json params);
// GET /v1/messages/batches/{id}
qorv_core::Task<qorv_core::Json> batches_retrieve(Client& client, std::string batch_id,
                                                  CallOptions call);
inline qorv_core::Task<qorv_core::Json> batches_retrieve(Client& client, std::string batch_id) {
  return batches_retrieve(client, std::move(batch_id), CallOptions{});
}
// GET /v1/messages/batches: the first page at the provider's default size ("data",
// "has_more", "first_id", "last_id").
qorv_core::Task<qorv_core::Json> batches_list(Client& client, CallOptions call);
inline qorv_core::Task<qorv_core::Json> batches_list(Client& client) {
  return batches_list(client, CallOptions{});
}
// POST /v1/messages/batches/{id}/cancel: the batch as the provider answers.
qorv_core::Task<qorv_core::Json> batches_cancel(Client& client, std::string batch_id,
                                                CallOptions call);
inline qorv_core::Task<qorv_core::Json> batches_cancel(Client& client, std::string batch_id) {
  return batches_cancel(client, std::move(batch_id), CallOptions{});
}
// Retrieves the batch and reads its `results_url` (with the client's credentials) as JSON
// Lines: one JSON value per line ({"custom_id", "result": {"type", "message" | "error"}}),
// in the provider's order. A batch without `results_url` (not ended yet) is an
// "anthropic.AnthropicError" naming its status; so is a results URL on another origin than
// the base URL, to which the key is never sent. A line that is not JSON is an
// "anthropic.APIError".
qorv_core::Task<std::vector<qorv_core::Json>> batches_results(Client& client, std::string batch_id,
                                                              CallOptions call);
inline qorv_core::Task<std::vector<qorv_core::Json>> batches_results(Client& client,
                                                                     std::string batch_id) {
  return batches_results(client, std::move(batch_id), CallOptions{});
}
// The JSON lines of a results body (blank lines skipped); the error above for a bad line.
std::vector<qorv_core::Json> parse_results(std::string_view body);

}  // namespace qorv_clients::anthropic
