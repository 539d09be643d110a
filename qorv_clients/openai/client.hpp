// The OpenAI wire client: Bearer authentication, the base URL of OpenAI or of any endpoint
// that speaks its API (Azure OpenAI's ".../openai/v1" included), JSON and Server-Sent
// Events requests, multipart uploads, cursor pages and raw downloads, with every failure a
// qorv_clients::ProviderError named like the OpenAI SDK's error classes. It never retries.
//
//   std::string key = read_key();  // the caller's own secret store
//   qorv_clients::openai::ClientOptions options{.api_key = qorv_core::Secret(key)};
//   qorv_clients::openai::Client client(std::move(options));
//   qorv_core::Json body = {{"model", "gpt-4.1"}, {"input", "Hello"}};
//   qorv_core::Json response = co_await client.responses_create(std::move(body));
//   qorv_core::Json request = {{"model", "gpt-4.1"}, {"input", "Hello"}};
//   qorv_clients::openai::EventStream events = co_await client.responses_stream(std::move(request));
//   while (auto event = co_await events.next()) handle((*event)["type"]);
//
// Other OpenAI calls (files, batches, vector stores, chat completions) are free functions
// or small classes in their own files, written with the generic primitives of the
// provider-neutral qorv_clients::rest::Client this client is.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_clients/auth.hpp"
#include "qorv_clients/provider_error.hpp"
#include "qorv_clients/rest.hpp"
#include "qorv_clients/transport.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_support/http/client.hpp"
#include "qorv_support/http/headers.hpp"
#include "qorv_support/http/multipart.hpp"

namespace qorv_clients::openai {

inline constexpr std::string_view DEFAULT_BASE_URL = "https://api.openai.com/v1";
inline constexpr std::string_view API_KEY_ENV = "OPENAI_API_KEY";
// The OpenAI SDK's own default when no time-out is given.
inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT = std::chrono::seconds(600);

struct ClientOptions {
  // Absent: read from OPENAI_API_KEY; neither is an "openai.OpenAIError".
  std::optional<qorv_core::Secret> api_key{};
  // Trailing "/" characters are ignored; paths are appended to it.
  std::string base_url = std::string(DEFAULT_BASE_URL);
  // Bounds each wait of every request; none: unbounded.
  std::optional<std::chrono::milliseconds> timeout = DEFAULT_TIMEOUT;
  // Sent as OpenAI-Organization and OpenAI-Project when set.
  std::optional<std::string> organization{};
  std::optional<std::string> project{};
  // Sent with every request after the client's own headers; one of the same name replaces
  // the client's (Authorization excepted: the key always wins).
  qorv_support::http::Headers default_headers{};
  // Shared transport (ClientConfig.http_client); never closed by this client. None: the
  // client makes and closes its own.
  std::shared_ptr<qorv_support::http::Client> http_client{};
  // Puts the credentials on each attempt instead of the Bearer key (a gateway's own key
  // headers, a token minted per attempt); `api_key` and OPENAI_API_KEY are then not read.
  std::shared_ptr<Authorizer> authorizer{};
  // Most decoded bytes of an answer or a stream (qorv_clients::DEFAULT_MAX_BODY_SIZE, 256 MiB)
  // and decoded bytes per received byte of a compressed one (100); none: unbounded. File
  // downloads have their own, larger, size limit (1 GiB).
  std::optional<std::uint64_t> max_body_size = DEFAULT_MAX_BODY_SIZE;
  std::optional<double> max_decompression_ratio = DEFAULT_MAX_DECOMPRESSION_RATIO;
};

// The OpenAI SDK's class for an HTTP status: 400 "openai.BadRequestError",
// 401 "openai.AuthenticationError", 403 "openai.PermissionDeniedError",
// 404 "openai.NotFoundError", 409 "openai.ConflictError", 422
// "openai.UnprocessableEntityError", 429 "openai.RateLimitError", 5xx
// "openai.InternalServerError", any other "openai.APIStatusError".
std::string error_type_name(int status);
// The table above with "openai.APITimeoutError" for transport time-outs and
// "openai.APIConnectionError" for other transport failures. A status error's message is
// the body's error.message; its `code` the body's error.code; its `body` the error object
// (message, type, param, code), or the whole body when it has none.
const ErrorTable& error_table();

// qorv_core::ValueError naming the option (never showing its value) when the key, the
// organization, the project, a default header or the base URL holds a CR, LF or NUL
// character: such a value would split the request it is sent in.
void check_options(const ClientOptions& options);

// Query parameters in order; values are percent-encoded by the client.
using Query = rest::Query;
// Per-call headers (after the client's; one of the same name replaces the client's, the key
// excepted), time-out and body limit.
using RequestOptions = rest::RequestOptions;

// The JSON payloads of an OpenAI event stream, one per event; the "[DONE]" sentinel ends
// it. Destroying or closing it closes the connection at once.
class EventStream : public FrameReader {
 public:
  using FrameReader::FrameReader;

  // The next payload; none at the end of the stream. A payload that is not JSON is an
  // "openai.APIError"; so is an event the server names "error", or a payload whose
  // top-level "error" is set (both as the OpenAI SDK raises them). Payloads of type
  // "error" or "response.failed" are returned: what they mean is the caller's to decide.
  qorv_core::Task<std::optional<qorv_core::Json>> next();
  // True once the "[DONE]" sentinel was read.
  bool done() const noexcept { return done_; }

 private:
  bool done_ = false;
};

// One page of a cursor-paginated list ("data", "has_more", "first_id", "last_id").
using CursorPage = rest::CursorPage;

// The generic primitives (request_json, stream_sse, upload_multipart, download, request,
// url, headers, close) are the REST client's.
class Client : public rest::Client {
 public:
  // Throws ProviderError "openai.OpenAIError" when there is no key at all, and the
  // ValueError of check_options for a value that cannot be sent.
  explicit Client(ClientOptions options = {});
  ~Client() override;

  // The request of request_json answered by an event stream (Accept: text/event-stream).
  qorv_core::Task<EventStream> stream_events(std::string method, std::string path,
                                             qorv_core::Json body, RequestOptions options);
  qorv_core::Task<EventStream> stream_events(std::string method, std::string path,
                                             qorv_core::Json body) {
    return stream_events(std::move(method), std::move(path), std::move(body), RequestOptions{});
  }
  // One page of a list endpoint; pass the previous page's `last_id` as "after" for the next.
  qorv_core::Task<CursorPage> list_page(std::string path, Query query, RequestOptions options);
  qorv_core::Task<CursorPage> list_page(std::string path) {
    return list_page(std::move(path), Query{}, RequestOptions{});
  }
  qorv_core::Task<CursorPage> list_page(std::string path, Query query) {
    return list_page(std::move(path), std::move(query), RequestOptions{});
  }

  // ---- Responses API ----

  // POST /responses; "stream" must be absent or false. The response object.
  qorv_core::Task<qorv_core::Json> responses_create(qorv_core::Json body, RequestOptions options);
  qorv_core::Task<qorv_core::Json> responses_create(qorv_core::Json body) {
    return responses_create(std::move(body), RequestOptions{});
  }
  // POST /responses with "stream": true set by the client; the response's events.
  qorv_core::Task<EventStream> responses_stream(qorv_core::Json body, RequestOptions options);
  qorv_core::Task<EventStream> responses_stream(qorv_core::Json body) {
    return responses_stream(std::move(body), RequestOptions{});
  }
  // POST /responses/input_tokens; the result object ({"object": ..., "input_tokens": N}).
  qorv_core::Task<qorv_core::Json> responses_input_tokens_count(qorv_core::Json body,
                                                                RequestOptions options);
  qorv_core::Task<qorv_core::Json> responses_input_tokens_count(qorv_core::Json body) {
    return responses_input_tokens_count(std::move(body), RequestOptions{});
  }
};

}  // namespace qorv_clients::openai
