// OpenAI Files API calls: upload (multipart/form-data), list (every page), retrieve,
// content download and delete. JSON in, JSON out, no retries; failures are the client's
// ProviderError.
//
//   qorv_clients::openai::FileUpload upload{.filename = "notes.pdf", .data = bytes,
//                                      .content_type = "application/pdf",
//                                      .purpose = "user_data"};
//   qorv_core::Json file = co_await qorv_clients::openai::files_create(client, std::move(upload));
//   std::vector<qorv_core::Json> all = co_await qorv_clients::openai::files_list(client);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"

namespace qorv_clients::openai {

class Client;

struct FileUpload {
  std::string filename{};
  std::string data{};
  // Absent: application/octet-stream.
  std::optional<std::string> content_type{};
  // "user_data", "batch", "assistants", ...
  std::string purpose{};
};

// POST /files: the file part carries the file name and content type as given.
qorv_core::Task<qorv_core::Json> files_create(Client& client, FileUpload upload);
// GET /files, following the `after` cursor while the provider says it has more. A page
// that repeats the previous cursor is an "openai.APIError" rather than an endless loop.
qorv_core::Task<std::vector<qorv_core::Json>> files_list(Client& client);
// GET /files/{id}
qorv_core::Task<qorv_core::Json> files_retrieve(Client& client, std::string file_id);
// GET /files/{id}/content: the raw bytes.
qorv_core::Task<std::string> files_content(Client& client, std::string file_id);
// DELETE /files/{id}: the provider's answer ({"id", "object", "deleted"}).
qorv_core::Task<qorv_core::Json> files_delete(Client& client, std::string file_id);

}  // namespace qorv_clients::openai
