#include "qorv_clients/openai/batches.hpp"

#include "qorv_clients/openai/client.hpp"

namespace qorv_clients::openai {

using qorv_core::Json;
using qorv_core::Task;

Task<Json> batches_create(Client& client, BatchCreate request) {
  Json body = Json::object();
  body["input_file_id"] = std::move(request.input_file_id);
  body["endpoint"] = std::move(request.endpoint);
  body["completion_window"] = std::move(request.completion_window);
  Query none;
  Json batch = co_await client.request_json("POST", "/batches", std::move(none), std::move(body));
  co_return batch;
}

Task<Json> batches_retrieve(Client& client, std::string batch_id) {
  Json batch = co_await client.request_json("GET", rest::resource_path("/batches", batch_id));
  co_return batch;
}

Task<Json> batches_list(Client& client) {
  Json page = co_await client.request_json("GET", "/batches");
  co_return page;
}

Task<Json> batches_cancel(Client& client, std::string batch_id) {
  Json batch = co_await client.request_json("POST", rest::resource_path("/batches", batch_id) + "/cancel");
  co_return batch;
}

}  // namespace qorv_clients::openai
