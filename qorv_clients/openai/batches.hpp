// OpenAI Batch API calls: create, retrieve, list (first page), cancel.
//
//   namespace openai = qorv_clients::openai;
//   openai::BatchCreate create{.input_file_id = file_id,
//                                            .endpoint = "/v1/responses",
//                                            .completion_window = "24h"};
//   qorv_core::Json batch = co_await openai::batches_create(client, std::move(create));
#pragma once

#include <string>

#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"

namespace qorv_clients::openai {

class Client;

struct BatchCreate {
  std::string input_file_id{};
  std::string endpoint{};
  std::string completion_window{};
};

// POST /batches
qorv_core::Task<qorv_core::Json> batches_create(Client& client, BatchCreate request);
// GET /batches/{id}
qorv_core::Task<qorv_core::Json> batches_retrieve(Client& client, std::string batch_id);
// GET /batches: the first page, at the provider's default size.
qorv_core::Task<qorv_core::Json> batches_list(Client& client);
// POST /batches/{id}/cancel
qorv_core::Task<qorv_core::Json> batches_cancel(Client& client, std::string batch_id);

}  // namespace qorv_clients::openai
