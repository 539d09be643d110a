/*
 * Manages file search stores on the Gemini API: creates, reads, lists and deletes them, and fills
 * them by import or upload. Each call first refuses a Vertex AI client, then builds its path and
 * sends one request, except the upload, which hands its data to resumable_upload. Operation
 * records are read by name through operations_get. The client is held by reference and must
 * outlive the returned task.
 */
#include "qorv_clients/google_genai/file_search_stores.hpp"

#include <utility>

#include "qorv_clients/google_genai/files.hpp"
#include "qorv_core/exceptions.hpp"

namespace qorv_clients::google_genai {

using qorv_core::Json;
using qorv_core::Task;

namespace {

void refuse_vertex_stores(const Client& client) {
  if (client.vertexai()) {
    throw qorv_core::ValueError(
        "File search stores are only supported by the Gemini API, not Vertex AI.");
  }
}

// "fileSearchStores/{id}" or an operation name, one percent-encoded segment at a time.
std::string named_path(const Client& client, std::string_view name) {
  // Starts with the version prefix, so `fileSearchStores/abc` gives
  // `/v1beta/fileSearchStores/abc`. The slashes are added outside the encoding, which keeps them
  // as separators.
  std::string out = client.version_path();
  std::size_t start = 0;
  // After a trailing slash `start` equals the size; substr allows that and yields an empty last
  // segment.
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    std::string_view segment = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    out += "/" + rest::path_segment(segment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string store_name(std::string_view name) {
  // 17 is the length of the prefix with its slash. substr stops at the end of a shorter name, so
  // `abc` is compared whole and becomes `fileSearchStores/abc`.
  return name.substr(0, 17) == "fileSearchStores/" ? std::string(name)
                                                   : "fileSearchStores/" + std::string(name);
}

// Renames the top-level keys only: `display_name` becomes `displayName`, while nested values are
// sent as given. Null or any other non-object gives an empty body.
Json camel_fields(const Json& config) {
  Json out = Json::object();
  if (!config.is_object()) return out;
  for (const auto& [key, value] : config.items()) out[camel_case(key)] = value;
  return out;
}

}  // namespace

Task<Json> file_search_stores_create(Client& client, Json config) {
  refuse_vertex_stores(client);
  Json body = camel_fields(config);
  std::string path = client.version_path() + "/fileSearchStores";
  rest::Query no_query;
  Json store =
      co_await client.request_json("POST", std::move(path), std::move(no_query), std::move(body));
  co_return store;
}

Task<Json> file_search_stores_get(Client& client, std::string name) {
  refuse_vertex_stores(client);
  std::string path = named_path(client, store_name(name));
  rest::Query no_query;
  Json store = co_await client.request_json("GET", std::move(path), std::move(no_query));
  co_return store;
}

Task<Json> file_search_stores_list(Client& client, std::optional<std::string> page_token) {
  refuse_vertex_stores(client);
  rest::Query query;
  if (page_token) query.emplace_back("pageToken", *page_token);
  std::string path = client.version_path() + "/fileSearchStores";
  Json page = co_await client.request_json("GET", std::move(path), std::move(query));
  co_return page;
}

Task<void> file_search_stores_delete(Client& client, std::string name, bool force) {
  refuse_vertex_stores(client);
  std::string path = named_path(client, store_name(name));
  rest::Query query;
  if (force) query.emplace_back("force", "true");
  co_await client.request_json("DELETE", std::move(path), std::move(query));
}

Task<Json> file_search_stores_import_file(Client& client, std::string name, std::string file_name,
                                          Json custom_metadata) {
  refuse_vertex_stores(client);
  Json body = {{"fileName", std::move(file_name)}};
  // Null means no metadata, and the field is then left out.
  if (!custom_metadata.is_null()) body["customMetadata"] = std::move(custom_metadata);
  std::string path = named_path(client, store_name(name)) + ":importFile";
  rest::Query no_query;
  Json operation =
      co_await client.request_json("POST", std::move(path), std::move(no_query), std::move(body));
  co_return operation;
}

Task<Json> file_search_stores_upload(Client& client, std::string name, std::string bytes,
                                     std::optional<std::string> mime_type, Json config) {
  refuse_vertex_stores(client);
  Json start_body = camel_fields(config);
  // Set after the configuration is copied, so an explicit mime_type replaces one given there.
  if (mime_type) start_body["mimeType"] = *mime_type;
  // The upload prefix goes before the version:
  // `/upload/v1beta/fileSearchStores/abc:uploadToFileSearchStore`.
  std::string path = "/upload" + named_path(client, store_name(name)) + ":uploadToFileSearchStore";
  Json operation = co_await resumable_upload(client, std::move(path), std::move(start_body),
                                             std::move(bytes), mime_type);
  co_return operation;
}

Task<Json> operations_get(Client& client, std::string name) {
  refuse_vertex_stores(client);
  // The name is used as given, without store_name, because an operation's name need not begin with
  // the store prefix.
  std::string path = named_path(client, name);
  rest::Query no_query;
  Json operation = co_await client.request_json("GET", std::move(path), std::move(no_query));
  co_return operation;
}

}  // namespace qorv_clients::google_genai
