// The Gemini API's file search stores: create, get, list and force-delete a store, import a
// stored file into one, upload bytes into one (the resumable protocol under
// /upload/v1beta/{store}:uploadToFileSearchStore), and the long-running operations those
// two return. Not offered on Vertex AI.
//
//   qorv_core::Json config = {{"display_name", "docs"}};
//   qorv_core::Json store =
//       co_await qorv_clients::google_genai::file_search_stores_create(client, config);
//   std::string name = store["name"];
//   qorv_core::Json operation = co_await qorv_clients::google_genai::file_search_stores_upload(
//       client, name, bytes, "text/plain");
#pragma once

#include <optional>
#include <string>

#include "qorv_clients/google_genai/client.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"

namespace qorv_clients::google_genai {

// `config`: the store's fields, snake_case or camelCase ("display_name").
qorv_core::Task<qorv_core::Json> file_search_stores_create(Client& client, qorv_core::Json config);
qorv_core::Task<qorv_core::Json> file_search_stores_get(Client& client, std::string name);
// One page: {"fileSearchStores": [...], "nextPageToken": ...}.
qorv_core::Task<qorv_core::Json> file_search_stores_list(Client& client,
                                                         std::optional<std::string> page_token);
inline qorv_core::Task<qorv_core::Json> file_search_stores_list(Client& client) {
  return file_search_stores_list(client, std::nullopt);
}
qorv_core::Task<void> file_search_stores_delete(Client& client, std::string name,
                                                bool force = true);
// The operation of importing the Files API file `file_name` into the store.
qorv_core::Task<qorv_core::Json> file_search_stores_import_file(Client& client, std::string name,
                                                                std::string file_name,
                                                                qorv_core::Json custom_metadata);
inline qorv_core::Task<qorv_core::Json> file_search_stores_import_file(Client& client,
                                                                       std::string name,
                                                                       std::string file_name) {
  return file_search_stores_import_file(client, std::move(name), std::move(file_name), nullptr);
}
// The operation of storing `bytes` in the store; `config` adds further fields to the start
// body (display name, chunking configuration, custom metadata).
qorv_core::Task<qorv_core::Json> file_search_stores_upload(Client& client, std::string name,
                                                           std::string bytes,
                                                           std::optional<std::string> mime_type,
                                                           qorv_core::Json config);
inline qorv_core::Task<qorv_core::Json> file_search_stores_upload(
    Client& client, std::string name, std::string bytes, std::optional<std::string> mime_type) {
  return file_search_stores_upload(client, std::move(name), std::move(bytes), std::move(mime_type),
                                   qorv_core::empty_json_object());
}
// GET /v1beta/{operation name}.
qorv_core::Task<qorv_core::Json> operations_get(Client& client, std::string name);

}  // namespace qorv_clients::google_genai
