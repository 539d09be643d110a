#include "qorv_clients/openai/client.hpp"

#include <cstdlib>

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
  table.read_body = [](ProviderError& error, const Json& body) {
    // As the OpenAI SDK keeps it: the "error" object when there is one, else the body.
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

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    }
  }
  return out;
}

std::string dump_body(const Json& body) {
  // Invalid UTF-8 in a caller's text must not abort the request build with a type error.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json parse_body(const qorv_support::http::Response& response) {
  if (response.body.empty()) return nullptr;
  Json parsed = Json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    ProviderError e("openai.APIResponseValidationError",
                    "The server's response was not valid JSON.");
    e.status_code = response.status;
    e.body = Json(response.body);
    e.response = ProviderResponse{response.status, response.headers};
    throw e;
  }
  return parsed;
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

}  // namespace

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
  static const ErrorTable table = make_error_table();
  return table;
}

// ---- EventStream ----

EventStream::EventStream(SseStream stream) : stream_(std::move(stream)) {}
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&&) noexcept = default;
EventStream::~EventStream() = default;

Task<std::optional<Json>> EventStream::next() {
  while (!done_) {
    std::optional<qorv_support::sse::Event> event = co_await stream_.next();
    if (!event) co_return std::nullopt;
    if (event->data.starts_with("[DONE]")) {
      done_ = true;
      stream_.close();
      break;
    }
    Json payload = Json::parse(event->data, nullptr, /*allow_exceptions=*/false);
    if (payload.is_discarded()) {
      stream_.close();
      throw api_error("The stream sent an event that is not JSON.", Json(event->data));
    }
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

bool EventStream::done() const noexcept {
  return done_;
}
bool EventStream::truncated() const noexcept {
  return stream_.truncated();
}
void EventStream::close() noexcept {
  stream_.close();
}
int EventStream::status() const noexcept {
  return stream_.status();
}
const qorv_support::http::Headers& EventStream::headers() const noexcept {
  return stream_.headers();
}

// ---- Client ----

void check_options(const ClientOptions& options) {
  try {
    if (options.api_key) {
      qorv_support::http::check_field_value("`api_key`", options.api_key->reveal());
    }
    qorv_support::http::check_url_text("`base_url`", options.base_url);
    if (options.organization) {
      qorv_support::http::check_field_value("`organization`", *options.organization);
    }
    if (options.project) qorv_support::http::check_field_value("`project`", *options.project);
    for (const auto& [name, value] : options.default_headers) {
      qorv_support::http::check_header(name, value);
    }
  } catch (const qorv_support::http::InvalidRequestValue& e) {
    throw qorv_core::ValueError(e.what());
  }
}

Client::Client(ClientOptions options)
    : base_url_(std::move(options.base_url)),
      organization_(std::move(options.organization)),
      project_(std::move(options.project)),
      default_headers_(std::move(options.default_headers)) {
  if (options.api_key) {
    api_key_ = std::move(*options.api_key);
  } else if (const char* env = std::getenv(std::string(API_KEY_ENV).c_str())) {
    api_key_ = qorv_core::Secret(env);
  } else {
    throw ProviderError(
        "openai.OpenAIError",
        "The api_key client option must be set either by passing api_key to the client or by "
        "setting the OPENAI_API_KEY environment variable");
  }
  ClientOptions checked;
  checked.api_key = api_key_;
  checked.base_url = base_url_;
  checked.organization = organization_;
  checked.project = project_;
  checked.default_headers = default_headers_;
  check_options(checked);
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  TransportOptions transport;
  transport.http = std::move(options.http_client);
  transport.timeout = options.timeout;
  transport.errors = error_table();
  transport_ = std::make_unique<Transport>(std::move(transport));
}

Client::~Client() = default;

std::string Client::url(std::string_view path, const Query& query) const {
  std::string out = base_url_;
  if (!path.empty() && path.front() != '/') out.push_back('/');
  out.append(path);
  char sep = out.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : query) {
    out.push_back(sep);
    sep = '&';
    out += percent_encode(name);
    out.push_back('=');
    out += percent_encode(value);
  }
  return out;
}

qorv_support::http::Headers Client::headers(const RequestOptions& options) const {
  qorv_support::http::Headers h{{"Accept", "application/json"}, {"User-Agent", USER_AGENT}};
  if (organization_) h.set("OpenAI-Organization", *organization_);
  if (project_) h.set("OpenAI-Project", *project_);
  for (const auto& [name, value] : default_headers_) h.set(name, value);
  for (const auto& [name, value] : options.headers) h.set(name, value);
  h.set("Authorization", "Bearer " + api_key_.reveal());
  return h;
}

Task<Json> Client::request_json(std::string method, std::string path, Query query,
                                std::optional<Json> body, RequestOptions options) {
  qorv_support::http::Request request;
  request.method = std::move(method);
  request.url = url(path, query);
  request.headers = headers(options);
  if (body) {
    request.headers.set("Content-Type", "application/json");
    request.body = dump_body(*body);
  }
  request.timeout = options.timeout;
  qorv_support::http::Response response = co_await transport_->send(std::move(request));
  co_return parse_body(response);
}

Task<EventStream> Client::stream_events(std::string method, std::string path, Json body,
                                        RequestOptions options) {
  qorv_support::http::Request request;
  request.method = std::move(method);
  request.url = url(path);
  request.headers = headers(options);
  request.headers.set("Accept", "text/event-stream");
  request.headers.set("Content-Type", "application/json");
  request.body = dump_body(body);
  request.timeout = options.timeout;
  SseStream stream = co_await transport_->open_sse(std::move(request));
  co_return EventStream(std::move(stream));
}

Task<Json> Client::upload_multipart(std::string path, qorv_support::http::MultipartForm form,
                                    RequestOptions options) {
  qorv_support::http::Request request;
  request.method = "POST";
  request.url = url(path);
  request.headers = headers(options);
  request.headers.set("Content-Type", form.content_type());
  request.body = form.encode();
  request.timeout = options.timeout;
  qorv_support::http::Response response = co_await transport_->send(std::move(request));
  co_return parse_body(response);
}

Task<std::string> Client::download(std::string path, Query query, RequestOptions options) {
  qorv_support::http::Request request;
  request.method = "GET";
  request.url = url(path, query);
  request.headers = headers(options);
  request.headers.set("Accept", "application/binary");
  request.timeout = options.timeout;
  qorv_support::http::Response response = co_await transport_->send(std::move(request));
  co_return std::move(response.body);
}

Task<CursorPage> Client::list_page(std::string path, Query query, RequestOptions options) {
  Json body = co_await request_json("GET", std::move(path), std::move(query), std::nullopt,
                                    std::move(options));
  CursorPage page;
  if (body.is_object()) {
    if (auto it = body.find("data"); it != body.end() && it->is_array()) {
      page.data.assign(it->begin(), it->end());
    }
    if (auto it = body.find("has_more"); it != body.end() && it->is_boolean()) {
      page.has_more = it->get<bool>();
    }
    if (auto it = body.find("first_id"); it != body.end() && it->is_string()) {
      page.first_id = it->get<std::string>();
    }
    if (auto it = body.find("last_id"); it != body.end() && it->is_string()) {
      page.last_id = it->get<std::string>();
    }
    // Lists without a last_id still page by the last item's id, as the OpenAI SDK does.
    if (!page.last_id && !page.data.empty() && page.data.back().is_object()) {
      if (auto id = page.data.back().find("id"); id != page.data.back().end() && id->is_string()) {
        page.last_id = id->get<std::string>();
      }
    }
  }
  page.body = std::move(body);
  co_return page;
}

Task<Json> Client::responses_create(Json body, RequestOptions options) {
  if (body.is_object()) {
    if (auto it = body.find("stream"); it != body.end() && it->is_boolean() && it->get<bool>()) {
      throw qorv_core::ValueError(
          "responses_create takes no \"stream\": true; use responses_stream.");
    }
  }
  Query none;
  Json result = co_await request_json("POST", "/responses", std::move(none), std::move(body),
                                      std::move(options));
  co_return result;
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

Task<void> Client::close() {
  co_await transport_->close();
}
bool Client::is_closed() const noexcept {
  return transport_->is_closed();
}

}  // namespace qorv_clients::openai
