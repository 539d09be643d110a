// OpenAI Vector Stores API calls: stores (create, list, delete) and their files (attach,
// status).
//
//   #include "qorv_clients/openai/client.hpp"
//   qorv_clients::openai::Client& c = client;
//   qorv_core::Json options = {{"name", "docs"}};
//   qorv_core::Json store = co_await qorv_clients::openai::vector_stores_create(c, options);
//   qorv_core::Json attached = co_await qorv_clients::openai::vector_stores_files_create(
//       c, store["id"].get<std::string>(), "file-abc123", qorv_core::Json::object());
#pragma once

#include <string>

#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"

namespace qorv_clients::openai {

class Client;

// POST /vector_stores with the caller's fields.
qorv_core::Task<qorv_core::Json> vector_stores_create(Client& client, qorv_core::Json options);
// GET /vector_stores: the first page.
qorv_core::Task<qorv_core::Json> vector_stores_list(Client& client);
// DELETE /vector_stores/{id}
qorv_core::Task<qorv_core::Json> vector_stores_delete(Client& client, std::string vector_store_id);
// POST /vector_stores/{id}/files: "file_id", then the caller's fields.
qorv_core::Task<qorv_core::Json> vector_stores_files_create(Client& client,
                                                            std::string vector_store_id,
                                                            std::string file_id,
                                                            qorv_core::Json options);
// GET /vector_stores/{id}/files/{file_id}
qorv_core::Task<qorv_core::Json> vector_stores_files_retrieve(Client& client,
                                                              std::string vector_store_id,
                                                              std::string file_id);

}  // namespace qorv_clients::openai
