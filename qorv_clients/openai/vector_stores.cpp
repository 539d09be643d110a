#include "qorv_clients/openai/vector_stores.hpp"

#include "qorv_clients/openai/client.hpp"
#include "qorv_core/exceptions.hpp"

namespace qorv_clients::openai {

using qorv_core::Json;
using qorv_core::Task;

namespace {

// The Vector Stores API belongs to the Assistants v2 family, which asks for this header.
RequestOptions beta() {
  RequestOptions options;
  options.headers.set("OpenAI-Beta", "assistants=v2");
  return options;
}

Json object_or_empty(Json options) {
  return options.is_object() ? std::move(options) : Json::object();
}

}  // namespace

Task<Json> vector_stores_create(Client& client, Json options) {
  Query none;
  Json store = co_await client.request_json("POST", "/vector_stores", std::move(none),
                                            object_or_empty(std::move(options)), beta());
  co_return store;
}

Task<Json> vector_stores_list(Client& client) {
  Query none;
  Json page =
      co_await client.request_json("GET", "/vector_stores", std::move(none), std::nullopt, beta());
  co_return page;
}

Task<Json> vector_stores_delete(Client& client, std::string vector_store_id) {
  Query none;
  Json answer = co_await client.request_json("DELETE", rest::resource_path("/vector_stores", vector_store_id), std::move(none),
                                             std::nullopt, beta());
  co_return answer;
}

Task<Json> vector_stores_files_create(Client& client, std::string vector_store_id,
                                      std::string file_id, Json options) {
  Json body = Json::object();
  body["file_id"] = std::move(file_id);
  const Json extra = object_or_empty(std::move(options));
  for (const auto& [key, value] : extra.items()) {
    if (body.contains(key)) {
      throw qorv_core::TypeError(
          "vector_stores.files.create() got multiple values for keyword argument '" + key + "'");
    }
    body[key] = value;
  }
  Query none;
  Json file = co_await client.request_json("POST", rest::resource_path("/vector_stores", vector_store_id) + "/files",
                                           std::move(none), std::move(body), beta());
  co_return file;
}

Task<Json> vector_stores_files_retrieve(Client& client, std::string vector_store_id,
                                        std::string file_id) {
  Query none;
  Json file = co_await client.request_json(
      "GET", rest::resource_path(rest::resource_path("/vector_stores", vector_store_id) + "/files", file_id),
      std::move(none), std::nullopt, beta());
  co_return file;
}

}  // namespace qorv_clients::openai
