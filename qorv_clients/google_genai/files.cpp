/*
 * Runs the Gemini Files service over a shared client, refusing Vertex AI clients before any
 * request is built. An upload first sends a start command that announces the total size, takes the
 * session URL from the reply headers, then sends the bytes to that session strictly one chunk
 * after another, because each chunk's offset continues the previous one. Only the reply to the
 * finalizing chunk is parsed, and the file record is unwrapped from it. Get, list and delete are
 * single JSON calls on paths built from the client's version path.
 */
#include "qorv_clients/google_genai/files.hpp"

#include <algorithm>
#include <utility>

#include "qorv_core/exceptions.hpp"

namespace qorv_clients::google_genai {

using qorv_core::Json;
using qorv_core::Task;

namespace {

void refuse_vertex(const Client& client) {
  if (client.vertexai()) {
    throw qorv_core::ValueError(
        "The Files API is only supported by the Gemini API, not Vertex AI.");
  }
}

// Both "files/abc" and "abc" give the id "abc". The prefix test works on names shorter than six
// characters too, since substr clamps its length.
std::string file_path(const Client& client, std::string_view name) {
  std::string_view id = name.substr(0, 6) == "files/" ? name.substr(6) : name;
  return client.version_path() + rest::resource_path("/files", id);
}

ProviderError api_error(std::string message) {
  return ProviderError("google.genai.errors.APIError", std::move(message));
}

}  // namespace

Task<Json> resumable_upload(Client& client, std::string start_path, Json start_body,
                            std::string bytes, std::optional<std::string> mime_type,
                            std::size_t chunk_size) {
  // With a zero size every chunk of a non-empty file would be empty, the offset would never
  // advance and the loop below would not end.
  if (chunk_size == 0) throw qorv_core::ValueError("The upload chunk size must be positive.");
  const std::string size = std::to_string(bytes.size());
  qorv_support::http::Request start = client.request("POST", start_path);
  start.headers.set("Content-Type", "application/json");
  start.headers.set("X-Goog-Upload-Protocol", "resumable");
  start.headers.set("X-Goog-Upload-Command", "start");
  start.headers.set("X-Goog-Upload-Header-Content-Length", size);
  if (mime_type) start.headers.set("X-Goog-Upload-Header-Content-Type", *mime_type);
  start.body = rest::write_json(start_body);
  qorv_support::http::Response started = co_await client.send(std::move(start));
  std::optional<std::string_view> session = started.headers.get("x-goog-upload-url");
  if (!session || session->empty()) {
    throw api_error("Failed to create file. The upload session URL is missing.");
  }
  // Copied because `session` is only a view into the headers of `started`.
  const std::string session_url(*session);

  std::size_t offset = 0;
  qorv_support::http::Response last;
  do {
    // With 20 bytes and a chunk size of 8, the chunks are 8, 8 and 4 bytes at offsets 0, 8 and 16,
    // and the third finalizes. At an exact multiple such as 16, the second chunk finalizes, so no
    // empty one follows. Empty input still makes one pass, sending an empty finalizing chunk at
    // offset 0.
    const std::size_t n = std::min(chunk_size, bytes.size() - offset);
    const bool final_chunk = offset + n >= bytes.size();
    rest::RequestOptions options;
    // The session is used on the client's own origin, wherever the URL points.
    options.absolute_url = rest::AbsoluteUrl::REBASE;
    qorv_support::http::Request chunk = client.request("POST", session_url, {}, options);
    chunk.headers.set("X-Goog-Upload-Command", final_chunk ? "upload, finalize" : "upload");
    chunk.headers.set("X-Goog-Upload-Offset", std::to_string(offset));
    chunk.body = bytes.substr(offset, n);
    last = co_await client.send(std::move(chunk));
    offset += n;
    std::optional<std::string_view> status = last.headers.get("x-goog-upload-status");
    if (final_chunk) {
      if (!status || *status != "final") {
        throw api_error("Failed to upload file: the upload did not end as final.");
      }
      break;
    }
    // Between chunks a missing status is tolerated; only one that says something other than
    // "active" stops the upload. The finalizing chunk is stricter and must report "final".
    if (status && *status != "active") {
      throw api_error("Failed to upload file: the upload session ended early.");
    }
  } while (offset < bytes.size());
  co_return rest::response_json(client.transport().errors(), last);
}

Task<Json> files_upload(Client& client, std::string bytes, UploadFileConfig config) {
  refuse_vertex(client);
  Json file = Json::object();
  if (config.display_name) file["displayName"] = *config.display_name;
  if (config.mime_type) file["mimeType"] = *config.mime_type;
  // The size goes as a decimal string and is read here, before `bytes` is moved into the upload.
  file["sizeBytes"] = std::to_string(bytes.size());
  Json start_body = {{"file", std::move(file)}};
  // Dropping the version path's leading slash turns "/v1beta" into "/upload/v1beta/files".
  std::string path = "/upload/" + client.version_path().substr(1) + "/files";
  Json answer = co_await resumable_upload(client, std::move(path), std::move(start_body),
                                          std::move(bytes), config.mime_type, config.chunk_size);
  // The object test comes first, so the key lookups run only on an object.
  if (!answer.is_object() || !answer.contains("file") || !answer["file"].is_object()) {
    throw api_error("Failed to upload file: the last reply holds no file.");
  }
  co_return std::move(answer["file"]);
}

Task<Json> files_get(Client& client, std::string name) {
  refuse_vertex(client);
  std::string path = file_path(client, name);
  rest::Query no_query;
  Json record = co_await client.request_json("GET", std::move(path), std::move(no_query));
  co_return record;
}

// Unset arguments are left out of the query. The page is returned whole, so a caller can pass its
// "nextPageToken" back as `page_token`.
Task<Json> files_list(Client& client, std::optional<int> page_size,
                      std::optional<std::string> page_token) {
  refuse_vertex(client);
  rest::Query query;
  if (page_size) query.emplace_back("pageSize", std::to_string(*page_size));
  if (page_token) query.emplace_back("pageToken", *page_token);
  std::string path = client.version_path() + "/files";
  Json page = co_await client.request_json("GET", std::move(path), std::move(query));
  co_return page;
}

// The reply's body is dropped; completion of the task is the only result.
Task<void> files_delete(Client& client, std::string name) {
  refuse_vertex(client);
  std::string path = file_path(client, name);
  rest::Query no_query;
  co_await client.request_json("DELETE", std::move(path), std::move(no_query));
}

}  // namespace qorv_clients::google_genai
