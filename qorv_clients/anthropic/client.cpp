#include "qorv_clients/anthropic/client.hpp"

#include "qorv_clients/client_options.hpp"
#include "qorv_core/exceptions.hpp"

namespace qorv_clients::anthropic {

using qorv_core::Json;
using qorv_core::Task;

namespace {

constexpr const char* USER_AGENT = "qorv-clients/1 (Anthropic)";

// The whole body is kept: the extraction strategy reads its error.type and error.message.
void read_error_body(ProviderError& error, const ErrorResponse& response) {
  if (!response.body || !response.body->is_object()) return;
  const Json& body = *response.body;
  auto detail = body.find("error");
  if (detail == body.end() || !detail->is_object()) return;
  auto type = detail->find("type");
  if (type != detail->end() && type->is_string()) {
    error.code = *type;
    error.error_code = *type;
  }
}

ErrorTable make_error_table() {
  ErrorTable table;
  table.status_type_name = &error_type_name;
  table.timeout_type_name = "anthropic.APITimeoutError";
  table.connection_type_name = "anthropic.APIConnectionError";
  table.invalid_response_type_name = "anthropic.APIResponseValidationError";
  table.read_response = &read_error_body;
  return table;
}

// Built once: every client of the provider shares it instead of holding a copy.
const std::shared_ptr<const ErrorTable>& shared_error_table() {
  static const auto table = std::make_shared<const ErrorTable>(make_error_table());
  return table;
}

ProviderError api_error(std::string type_name, std::string message, std::optional<Json> body) {
  ProviderError e(std::move(type_name), std::move(message));
  if (body && body->is_object()) {
    auto detail = body->find("error");
    if (detail != body->end() && detail->is_object()) {
      auto type = detail->find("type");
      if (type != detail->end() && type->is_string()) {
        e.code = *type;
        e.error_code = *type;
      }
    }
  }
  e.body = std::move(body);
  return e;
}

rest::ClientOptions rest_options(ClientOptions options) {
  qorv_core::Secret key = resolve_api_key(options.api_key, API_KEY_ENV, "anthropic.AnthropicError");
  options.api_key = key;
  check_options(options);
  rest::ClientOptions out = common_rest_options(options, shared_error_table());
  out.headers = {{"Accept", "application/json"},
                 {"User-Agent", USER_AGENT},
                 {"anthropic-version", std::string(API_VERSION)}};
  out.credentials.push_back({.header = "x-api-key", .secret = std::move(key), .prefix = ""});
  return out;
}

[[noreturn]] void bad_keyword(std::string_view name, std::string_view shape) {
  throw qorv_core::ValueError("The `" + std::string(name) + "` option must be " +
                              std::string(shape) + ".");
}

void refuse_keyword(std::string_view name, std::string_view shape, const Json&) {
  bad_keyword(name, shape);
}

// A stream's request made on a plain function's stack: its arguments take no room in the
// frame that waits for the answer's head.
Task<FrameStream> open_sse(rest::Client& client, std::string path, Json& body,
                           rest::RequestOptions& options) {
  return client.stream_sse("POST", std::move(path), std::move(body), std::move(options));
}

}  // namespace

void check_options(const ClientOptions& options) {
  check_max_retries(options.max_retries);
  check_client_texts(options.api_key, options.base_url, {}, options.default_headers);
}

std::string error_type_name(int status) {
  switch (status) {
    case 400:
      return "anthropic.BadRequestError";
    case 401:
      return "anthropic.AuthenticationError";
    case 403:
      return "anthropic.PermissionDeniedError";
    case 404:
      return "anthropic.NotFoundError";
    case 409:
      return "anthropic.ConflictError";
    case 422:
      return "anthropic.UnprocessableEntityError";
    case 429:
      return "anthropic.RateLimitError";
    default:
      return status >= 500 ? "anthropic.InternalServerError" : "anthropic.APIStatusError";
  }
}

std::optional<std::string> error_type_name_of(std::string_view error_type) {
  struct Row {
    std::string_view type;
    int status;
  };
  // The provider's published error types and the status each comes with.
  static constexpr Row rows[] = {
      {"invalid_request_error", 400}, {"authentication_error", 401}, {"permission_error", 403},
      {"not_found_error", 404},       {"request_too_large", 413},    {"rate_limit_error", 429},
      {"api_error", 500},             {"overloaded_error", 529},
  };
  for (const Row& row : rows) {
    if (row.type == error_type) return error_type_name(row.status);
  }
  return std::nullopt;
}

const ErrorTable& error_table() {
  return *shared_error_table();
}

CallOptions take_call_options(Json& params) {
  CallOptions call;
  if (!params.is_object()) return call;
  if (auto it = params.find("betas"); it != params.end()) {
    if (!it->is_null()) {
      if (!it->is_array()) bad_keyword("betas", "a list of texts");
      for (const Json& beta : *it) {
        if (!beta.is_string()) bad_keyword("betas", "a list of texts");
        call.betas.push_back(beta.get<std::string>());
      }
    }
    params.erase(it);
  }
  qorv_clients::CallOptions common = qorv_clients::take_call_options(params, &refuse_keyword);
  call.extra_headers = std::move(common.extra_headers);
  call.extra_query = std::move(common.extra_query);
  call.extra_body = std::move(common.extra_body);
  call.timeout = common.timeout;
  return call;
}

rest::RequestOptions request_options(const CallOptions& call,
                                     const std::vector<std::string>& added_betas) {
  rest::RequestOptions out;
  std::string betas;
  for (const auto* list : {&call.betas, &added_betas}) {
    for (const std::string& beta : *list) {
      if (!betas.empty()) betas += ",";
      betas += beta;
    }
  }
  if (!betas.empty()) out.headers.set("anthropic-beta", std::move(betas));
  for (const auto& [name, value] : call.extra_headers) out.headers.set(name, value);
  out.timeout = call.timeout;
  return out;
}

// ---- EventStream ----

namespace {

// An event's payload, read in a plain function: what its errors name takes no room in the
// frame of a stream waiting for its next event.
Json read_event(FrameStream& stream, const Frame& event, bool& stopped) {
  bool too_deep = false;
  std::optional<Json> parsed = rest::read_json(event.data, &too_deep);
  if (!parsed) {
    stream.close();
    throw api_error("anthropic.APIError",
                    "The stream sent an event that " + rest::unreadable_json(too_deep) + ".",
                    Json(event.data));
  }
  Json payload = std::move(*parsed);
  const bool typed_error =
      payload.is_object() && payload.contains("type") && payload["type"] == "error";
  if (event.event == "error" || typed_error) {
    stream.close();
    std::string type_name = "anthropic.APIError";
    if (payload.is_object()) {
      auto detail = payload.find("error");
      if (detail != payload.end() && detail->is_object()) {
        auto type = detail->find("type");
        if (type != detail->end() && type->is_string()) {
          type_name = error_type_name_of(type->get<std::string>()).value_or(type_name);
        }
      }
    }
    std::string message = provider_message(payload).value_or(event.data);
    throw api_error(std::move(type_name), std::move(message), std::move(payload));
  }
  if (payload.is_object() && payload.contains("type") && payload["type"] == "message_stop") {
    stopped = true;
  }
  return payload;
}

}  // namespace

Task<std::optional<Json>> EventStream::next() {
  while (true) {
    std::optional<Frame> event = co_await stream_.next();
    if (!event) co_return std::nullopt;
    if (event->event == "ping") continue;
    co_return read_event(stream_, *event, stopped_);
  }
}

// ---- Client ----

Client::Client(ClientOptions options)
    : rest::Client(rest_options(options)), max_retries_(options.max_retries) {}

Client::~Client() = default;

Task<Json> Client::call_json(std::string method, std::string path, std::optional<Json> body,
                             CallOptions call, std::vector<std::string> added_betas) {
  rest::RequestOptions options = request_options(call, added_betas);
  if (body && call.extra_body.is_object()) {
    for (const auto& [key, value] : call.extra_body.items()) (*body)[key] = value;
  }
  Json result = co_await request_json(std::move(method), std::move(path),
                                      std::move(call.extra_query), std::move(body),
                                      std::move(options));
  co_return result;
}

Task<Json> Client::messages_create(Json params) {
  if (params.is_object()) {
    if (auto it = params.find("stream"); it != params.end() && it->is_boolean() && it->get<bool>()) {
      throw qorv_core::ValueError(
          "messages_create takes no \"stream\": true; use messages_stream.");
    }
  }
  CallOptions call = take_call_options(params);
  Json result = co_await call_json("POST", "/v1/messages", std::move(params), std::move(call));
  co_return result;
}

Task<EventStream> Client::messages_stream(Json params) {
  CallOptions call = take_call_options(params);
  params["stream"] = true;
  if (call.extra_body.is_object()) {
    for (const auto& [key, value] : call.extra_body.items()) params[key] = value;
  }
  rest::RequestOptions options = request_options(call);
  options.query = std::move(call.extra_query);
  FrameStream frames = co_await open_sse(*this, "/v1/messages", params, options);
  co_return EventStream(std::move(frames));
}

Task<Json> Client::messages_count_tokens(Json params) {
  CallOptions call = take_call_options(params);
  std::vector<std::string> added = {std::string(TOKEN_COUNTING_BETA)};
  Json result = co_await call_json("POST", "/v1/messages/count_tokens", std::move(params),
                                   std::move(call), std::move(added));
  co_return result;
}

Task<Json> Client::models_retrieve(std::string model, CallOptions call) {
  std::string path = rest::resource_path("/v1/models", model);
  Json result = co_await call_json("GET", std::move(path), std::nullopt, std::move(call));
  co_return result;
}

}  // namespace qorv_clients::anthropic
