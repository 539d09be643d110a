#include "qorv_clients/google_genai/batches.hpp"

#include <utility>

#include "qorv_core/exceptions.hpp"

namespace qorv_clients::google_genai {

using qorv_core::Json;
using qorv_core::Task;

namespace {

void refuse_vertex_batches(const Client& client) {
  if (client.vertexai()) {
    throw qorv_core::ValueError(
        "Inline batch jobs are only supported by the Gemini API, not Vertex AI.");
  }
}

std::string batch_path(const Client& client, std::string_view name) {
  std::string_view id = name.substr(0, 8) == "batches/" ? name.substr(8) : name;
  return client.version_path() + rest::resource_path("/batches", id);
}

}  // namespace

Task<Json> batches_create(Client& client, std::string model, Json requests,
                          std::optional<std::string> display_name) {
  refuse_vertex_batches(client);
  Json batch = Json::object();
  batch["displayName"] = display_name.value_or("");
  batch["inputConfig"] = {{"requests", {{"requests", std::move(requests)}}}};
  Json body = {{"batch", std::move(batch)}};
  std::string path =
      client.version_path() + "/" + client.model_path(model) + ":batchGenerateContent";
  rest::Query no_query;
  Json job =
      co_await client.request_json("POST", std::move(path), std::move(no_query), std::move(body));
  co_return job;
}

Task<Json> batches_get(Client& client, std::string name) {
  refuse_vertex_batches(client);
  std::string path = batch_path(client, name);
  rest::Query no_query;
  Json job = co_await client.request_json("GET", std::move(path), std::move(no_query));
  co_return job;
}

Task<Json> batches_list(Client& client, std::optional<std::string> page_token) {
  refuse_vertex_batches(client);
  rest::Query query;
  if (page_token) query.emplace_back("pageToken", *page_token);
  std::string path = client.version_path() + "/batches";
  Json page = co_await client.request_json("GET", std::move(path), std::move(query));
  co_return page;
}

Task<void> batches_cancel(Client& client, std::string name) {
  refuse_vertex_batches(client);
  std::string path = batch_path(client, name) + ":cancel";
  rest::Query no_query;
  co_await client.request_json("POST", std::move(path), std::move(no_query));
}

Task<void> batches_delete(Client& client, std::string name) {
  refuse_vertex_batches(client);
  std::string path = batch_path(client, name);
  rest::Query no_query;
  co_await client.request_json("DELETE", std::move(path), std::move(no_query));
}

}  // namespace qorv_clients::google_genai
