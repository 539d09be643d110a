// Anthropic Files API calls: multipart upload, list (every page), metadata, content
// download and delete. JSON in, JSON out, no retries; failures are the client's
// ProviderError.
//
//   qorv_clients::anthropic::FileUpload upload{.filename = "notes.pdf", .data = bytes,
//                                              .content_type = "application/pdf"};
//   qorv_core::Json file = co_await qorv_clients::anthropic::files_upload(client, upload);
//   std::vector<qorv_core::Json> all = co_await qorv_clients::anthropic::files_list(client);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qorv_clients/anthropic/client.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"

namespace qorv_clients::anthropic {

struct FileUpload {
  std::string filename{};
  std::string data{};
  // Absent: application/octet-stream.
  std::optional<std::string> content_type{};
};

// POST /v1/files: one multipart part "file" with the file name and content type as given.
qorv_core::Task<qorv_core::Json> files_upload(Client& client, FileUpload upload, CallOptions call);
inline qorv_core::Task<qorv_core::Json> files_upload(Client& client, FileUpload upload) {
  return files_upload(client, std::move(upload), CallOptions{});
}
// GET /v1/files, following every page: by `page` (the page's `next_page`) or, on pages of
// the older shape, by `after_id` (the page's `last_id`, while `has_more`); every file in the
// provider's order. A cursor that repeats is an
// "anthropic.APIError" rather than an endless loop.
qorv_core::Task<std::vector<qorv_core::Json>> files_list(Client& client, CallOptions call);
inline qorv_core::Task<std::vector<qorv_core::Json>> files_list(Client& client) {
  return files_list(client, CallOptions{});
}
// GET /v1/files/{id}: the file's record.
qorv_core::Task<qorv_core::Json> files_retrieve_metadata(Client& client, std::string file_id,
                                                         CallOptions call);
inline qorv_core::Task<qorv_core::Json> files_retrieve_metadata(Client& client,
                                                                std::string file_id) {
  return files_retrieve_metadata(client, std::move(file_id), CallOptions{});
}
// GET /v1/files/{id}/content: the raw bytes.
qorv_core::Task<std::string> files_download(Client& client, std::string file_id, CallOptions call);
inline qorv_core::Task<std::string> files_download(Client& client, std::string file_id) {
  return files_download(client, std::move(file_id), CallOptions{});
}
// DELETE /v1/files/{id}: the provider's answer ({"id", "type": "file_deleted"}).
qorv_core::Task<qorv_core::Json> files_delete(Client& client, std::string file_id,
                                              CallOptions call);
inline qorv_core::Task<qorv_core::Json> files_delete(Client& client, std::string file_id) {
  return files_delete(client, std::move(file_id), CallOptions{});
}

}  // namespace qorv_clients::anthropic
