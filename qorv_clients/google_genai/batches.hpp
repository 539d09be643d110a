// The Gemini API's batch jobs with inline requests: create (models/{model}:batchGenerateContent),
// get, list, cancel and delete. A job is a long-running operation named "batches/{id}" whose
// metadata carries its state (BATCH_STATE_...) and, once it has succeeded, the inline
// responses in request order. Not offered on Vertex AI (its batches read Cloud Storage).
//
//   qorv_core::Json requests = {{{"request", body}, {"metadata", {{"key", "q1"}}}}};
//   qorv_core::Json job =
//       co_await qorv_clients::google_genai::batches_create(client, "gemini-2.5-flash", requests);
//   qorv_core::Json again = co_await qorv_clients::google_genai::batches_get(client, job["name"]);
#pragma once

#include <optional>
#include <string>

#include "qorv_clients/google_genai/client.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"

namespace qorv_clients::google_genai {

// `requests`: [{"request": generateContent body, "metadata": {"key": id}}, ...].
qorv_core::Task<qorv_core::Json> batches_create(Client& client, std::string model,
                                                qorv_core::Json requests,
                                                std::optional<std::string> display_name);
inline qorv_core::Task<qorv_core::Json> batches_create(Client& client, std::string model,
                                                       qorv_core::Json requests) {
  return batches_create(client, std::move(model), std::move(requests), std::nullopt);
}
// `name` is "batches/{id}".
qorv_core::Task<qorv_core::Json> batches_get(Client& client, std::string name);
// One page: {"operations": [...], "nextPageToken": ...}.
qorv_core::Task<qorv_core::Json> batches_list(Client& client,
                                              std::optional<std::string> page_token);
inline qorv_core::Task<qorv_core::Json> batches_list(Client& client) {
  return batches_list(client, std::nullopt);
}
qorv_core::Task<void> batches_cancel(Client& client, std::string name);
qorv_core::Task<void> batches_delete(Client& client, std::string name);

}  // namespace qorv_clients::google_genai
