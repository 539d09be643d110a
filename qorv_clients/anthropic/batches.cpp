#include "qorv_clients/anthropic/batches.hpp"

#include "qorv_clients/frames.hpp"

namespace qorv_clients::anthropic {

using qorv_core::Json;
using qorv_core::Task;

namespace {

constexpr std::string_view BATCHES = "/v1/messages/batches";

std::string batch_path(const std::string& id, std::string_view tail = "") {
  return rest::resource_path(BATCHES, id) + std::string(tail);
}

}  // namespace

std::vector<Json> parse_results(std::string_view body) {
  JsonLinesDecoder decoder(body.size() + 1);
  std::vector<Frame> lines;
  decoder.feed(body, lines);
  decoder.finish(lines);
  std::vector<Json> out;
  out.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    bool too_deep = false;
    std::optional<Json> line = rest::read_json(lines[i].data, &too_deep);
    if (!line) {
      ProviderError e("anthropic.APIError", "Line " + std::to_string(i + 1) +
                                                " of the batch results " +
                                                rest::unreadable_json(too_deep) + ".");
      throw e;
    }
    out.push_back(std::move(*line));
  }
  return out;
}

Task<Json> batches_create(Client& client, Json params) {
  CallOptions call = take_call_options(params);
  Json batch = co_await client.call_json("POST", std::string(BATCHES), std::move(params),
                                         std::move(call));
  co_return batch;
}

Task<Json> batches_retrieve(Client& client, std::string batch_id, CallOptions call) {
  Json batch = co_await client.call_json("GET", batch_path(batch_id), std::nullopt, std::move(call));
  co_return batch;
}

Task<Json> batches_list(Client& client, CallOptions call) {
  Json page = co_await client.call_json("GET", std::string(BATCHES), std::nullopt, std::move(call));
  co_return page;
}

Task<Json> batches_cancel(Client& client, std::string batch_id, CallOptions call) {
  Json batch = co_await client.call_json("POST", batch_path(batch_id, "/cancel"), std::nullopt,
                                         std::move(call));
  co_return batch;
}

Task<std::vector<Json>> batches_results(Client& client, std::string batch_id, CallOptions call) {
  Json batch = co_await batches_retrieve(client, batch_id, call);
  const Json* url = nullptr;
  if (batch.is_object()) {
    if (auto it = batch.find("results_url"); it != batch.end() && it->is_string()) url = &*it;
  }
  if (url == nullptr || url->get<std::string>().empty()) {
    std::string status = "unknown";
    if (batch.is_object() && batch.contains("processing_status") &&
        batch["processing_status"].is_string()) {
      status = batch["processing_status"].get<std::string>();
    }
    throw ProviderError("anthropic.AnthropicError",
                        "No batch `results_url`; Has it finished processing? " + status + " - " +
                            batch_id);
  }
  const std::string results_url = url->get<std::string>();
  // The key goes only where the base URL points: a results URL elsewhere never receives it.
  if (!client.on_origin(results_url)) {
    throw ProviderError("anthropic.AnthropicError",
                        "The batch `results_url` is not on the API's origin; the results of " +
                            batch_id + " were not fetched.");
  }
  rest::RequestOptions options = request_options(call);
  rest::Query no_query;
  std::string body =
      co_await client.download(results_url, std::move(no_query), std::move(options));
  co_return parse_results(body);
}

}  // namespace qorv_clients::anthropic
