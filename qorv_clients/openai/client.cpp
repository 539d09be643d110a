#include "qorv_clients/openai/client.hpp"


#include "qorv_clients/client_options.hpp"
#include "qorv_core/exceptions.hpp"

namespace qorv_clients::openai {

using qorv_core::Json;
using qorv_core::Task;

namespace {

constexpr const char* USER_AGENT = "qorv-clients/1 (OpenAI)";

ErrorTable make_error_table() {
  ErrorTable table;
  table.status_type_name = &error_type_name;
  table.timeout_type_name = "openai.APITimeoutError";
  table.connection_type_name = "openai.APIConnectionError";
  table.invalid_response_type_name = "openai.APIResponseValidationError";
  table.read_response = [](ProviderError& error, const ErrorResponse& response) {
    if (!response.body || response.body->is_string()) return;
    // As the OpenAI SDK keeps it: the "error" object when there is one, else the body.
    const Json& body = *response.body;
    const Json* detail = &body;
    if (body.is_object()) {
      if (auto it = body.find("error"); it != body.end() && it->is_object()) detail = &*it;
    }
    if (detail->is_object()) {
      auto code = detail->find("code");
      error.code = code != detail->end() ? *code : Json(nullptr);
      error.body = *detail;
    } else {
      error.code = Json(nullptr);
    }
  };
  return table;
}

// Built once: every client of the provider shares it instead of holding a copy.
const std::shared_ptr<const ErrorTable>& shared_error_table() {
  static const auto table = std::make_shared<const ErrorTable>(make_error_table());
  return table;
}

ProviderError api_error(std::string message, std::optional<Json> body) {
  ProviderError e("openai.APIError", std::move(message));
  if (body && body->is_object()) {
    auto code = body->find("code");
    e.code = code != body->end() ? *code : Json(nullptr);
  } else {
    e.code = Json(nullptr);
  }
  e.body = std::move(body);
  return e;
}

rest::ClientOptions rest_options(ClientOptions options) {
  std::optional<qorv_core::Secret> key;
  if (options.authorizer) {
    options.api_key.reset();
  } else {
    key = resolve_api_key(options.api_key, API_KEY_ENV, "openai.OpenAIError");
    options.api_key = key;
  }
  check_options(options);
  rest::ClientOptions out = common_rest_options(options, shared_error_table());
  out.headers = {{"Accept", "application/json"}, {"User-Agent", USER_AGENT}};
  if (options.organization) out.headers.set("OpenAI-Organization", *options.organization);
  if (options.project) out.headers.set("OpenAI-Project", *options.project);
  if (options.authorizer) {
    out.authorizer = std::move(options.authorizer);
  } else {
    out.credentials.push_back(
        {.header = "Authorization", .secret = std::move(*key), .prefix = "Bearer "});
  }
  return out;
}

}  // namespace

void check_options(const ClientOptions& options) {
  check_client_texts(options.api_key, options.base_url,
                     {{"organization", &options.organization}, {"project", &options.project}},
                     options.default_headers);
}

std::string error_type_name(int status) {
  switch (status) {
    case 400:
      return "openai.BadRequestError";
    case 401:
      return "openai.AuthenticationError";
    case 403:
      return "openai.PermissionDeniedError";
    case 404:
      return "openai.NotFoundError";
    case 409:
      return "openai.ConflictError";
    case 422:
      return "openai.UnprocessableEntityError";
    case 429:
      return "openai.RateLimitError";
    default:
      return status >= 500 ? "openai.InternalServerError" : "openai.APIStatusError";
  }
}

const ErrorTable& error_table() {
  return *shared_error_table();
}

// ---- EventStream ----

Task<std::optional<Json>> EventStream::next() {
  while (!done_) {
    std::optional<Frame> event = co_await stream_.next();
    if (!event) co_return std::nullopt;
    if (event->data.starts_with("[DONE]")) {
      done_ = true;
      stream_.close();
      break;
    }
    bool too_deep = false;
    std::optional<Json> parsed = rest::read_json(event->data, &too_deep);
    if (!parsed) {
      stream_.close();
      throw api_error("The stream sent an event that " + rest::unreadable_json(too_deep) + ".",
                      Json(event->data));
    }
    Json payload = std::move(*parsed);
    if (event->event == "error") {
      stream_.close();
      std::string message = provider_message(payload).value_or(event->data);
      throw api_error(std::move(message), std::move(payload));
    }
    if (payload.is_object()) {
      auto err = payload.find("error");
      const bool typed = payload.contains("type");
      if (err != payload.end() && !err->is_null() && !typed) {
        stream_.close();
        std::string message =
            provider_message(payload).value_or("An error occurred during streaming");
        Json detail = err->is_object() ? *err : payload;
        throw api_error(std::move(message), std::move(detail));
      }
    }
    co_return payload;
  }
  co_return std::nullopt;
}

// ---- Client ----

Client::Client(ClientOptions options) : rest::Client(rest_options(std::move(options))) {}

Client::~Client() = default;

Task<EventStream> Client::stream_events(std::string method, std::string path, Json body,
                                        RequestOptions options) {
  FrameStream frames = co_await stream_sse(std::move(method), std::move(path), std::move(body),
                                           std::move(options));
  co_return EventStream(std::move(frames));
}

Task<CursorPage> Client::list_page(std::string path, Query query, RequestOptions options) {
  Json body = co_await request_json("GET", std::move(path), std::move(query), std::nullopt,
                                          std::move(options));
  co_return rest::cursor_page(std::move(body));
}

Task<Json> Client::responses_create(Json body, RequestOptions options) {
  if (body.is_object()) {
    if (auto it = body.find("stream"); it != body.end() && it->is_boolean() && it->get<bool>()) {
      throw qorv_core::ValueError(
          "responses_create takes no \"stream\": true; use responses_stream.");
    }
  }
  // A forwarder: the REST call's own frame is the only one.
  return request_json("POST", "/responses", Query{}, std::move(body), std::move(options));
}

Task<EventStream> Client::responses_stream(Json body, RequestOptions options) {
  body["stream"] = true;
  EventStream stream =
      co_await stream_events("POST", "/responses", std::move(body), std::move(options));
  co_return stream;
}

Task<Json> Client::responses_input_tokens_count(Json body, RequestOptions options) {
  Query none;
  Json result = co_await request_json("POST", "/responses/input_tokens", std::move(none),
                                      std::move(body), std::move(options));
  co_return result;
}

}  // namespace qorv_clients::openai
