// The Gemini API's Files service over the Google Gen AI client: the resumable upload (a start
// call under /upload/v1beta/files, then the bytes to the session URL the service returns,
// sent on the client's own origin), and get, list and delete of stored files. Records are
// the service's file objects, unwrapped from {"file": ...}. Not offered on Vertex AI.
//
//   qorv_clients::google_genai::UploadFileConfig config{.mime_type = "application/pdf"};
//   qorv_core::Json file = co_await qorv_clients::google_genai::files_upload(client, bytes,
//   config); qorv_core::Json again = co_await qorv_clients::google_genai::files_get(client,
//   file["name"]);
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "qorv_clients/google_genai/client.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"

namespace qorv_clients::google_genai {

// Bytes above this go in chunks of this size at rising offsets, the last one finalizing.
inline constexpr std::size_t UPLOAD_CHUNK_SIZE = 8 * 1024 * 1024;

struct UploadFileConfig {
  std::optional<std::string> mime_type{};
  std::optional<std::string> display_name{};
  std::size_t chunk_size = UPLOAD_CHUNK_SIZE;
};

// The resumable protocol itself: `start_body` POSTed to `start_path` (under the client's base
// URL) as the start command, then `bytes` to the session URL the reply names, in chunks;
// the last reply's JSON body. The session URL's path and query are sent to the client's own
// origin.
qorv_core::Task<qorv_core::Json> resumable_upload(Client& client, std::string start_path,
                                                  qorv_core::Json start_body, std::string bytes,
                                                  std::optional<std::string> mime_type,
                                                  std::size_t chunk_size = UPLOAD_CHUNK_SIZE);

// The stored file's record, as the last upload reply gives it. A start reply without a
// session URL, or a last reply whose x-goog-upload-status is not "final", is a
// "google.genai.errors.APIError". The session URL (which may carry a key) is never logged
// nor put into an error.
qorv_core::Task<qorv_core::Json> files_upload(Client& client, std::string bytes,
                                              UploadFileConfig config);
inline qorv_core::Task<qorv_core::Json> files_upload(Client& client, std::string bytes) {
  return files_upload(client, std::move(bytes), UploadFileConfig{});
}
// `name` is "files/{id}" (or the bare id).
qorv_core::Task<qorv_core::Json> files_get(Client& client, std::string name);
// One page: {"files": [...], "nextPageToken": ...}.
qorv_core::Task<qorv_core::Json> files_list(Client& client, std::optional<int> page_size,
                                            std::optional<std::string> page_token);
inline qorv_core::Task<qorv_core::Json> files_list(Client& client) {
  return files_list(client, std::nullopt, std::nullopt);
}
inline qorv_core::Task<qorv_core::Json> files_list(Client& client, std::optional<int> page_size) {
  return files_list(client, page_size, std::nullopt);
}
qorv_core::Task<void> files_delete(Client& client, std::string name);

}  // namespace qorv_clients::google_genai
