// The Anthropic wire client: x-api-key authentication with the anthropic-version header,
// the Messages API (create, Server-Sent Events stream, token count), model information, and
// the per-call options the provider's own library takes as keywords ("betas" sent as the
// anthropic-beta header, extra headers, query and body, a time-out). Every failure is a
// qorv_clients::ProviderError named like the provider library's error classes. It never
// retries: `max_retries` is kept only as a setting for whoever owns the retries.
//
//   std::string key = read_key();  // the caller's own secret store
//   qorv_clients::anthropic::ClientOptions options{.api_key = qorv_core::Secret(key)};
//   qorv_clients::anthropic::Client client(std::move(options));
//   qorv_core::Json params = {{"model", "claude-sonnet-4-6"}, {"max_tokens", 1024},
//                             {"messages", {{{"role", "user"}, {"content", "Hello"}}}},
//                             {"betas", {"files-api-2025-04-14"}}};
//   qorv_core::Json message = co_await client.messages_create(params);
//   qorv_clients::anthropic::EventStream events = co_await client.messages_stream(params);
//   while (auto event = co_await events.next()) handle((*event)["type"]);
//
// Batches, files and skills are free functions in their own files (batches.hpp, files.hpp,
// skills.hpp), written with this client's primitives.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_clients/provider_error.hpp"
#include "qorv_clients/rest.hpp"
#include "qorv_clients/transport.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_support/http/client.hpp"
#include "qorv_support/http/headers.hpp"

namespace qorv_clients::anthropic {

inline constexpr std::string_view DEFAULT_BASE_URL = "https://api.anthropic.com";
inline constexpr std::string_view API_KEY_ENV = "ANTHROPIC_API_KEY";
inline constexpr std::string_view API_VERSION = "2023-06-01";
// The provider library's own defaults when none is given.
inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT = std::chrono::seconds(600);
inline constexpr int DEFAULT_MAX_RETRIES = 2;
// Added to the caller's betas by the token count, as the provider's library does.
inline constexpr std::string_view TOKEN_COUNTING_BETA = "token-counting-2024-11-01";

struct ClientOptions {
  // Absent: read from ANTHROPIC_API_KEY; neither is an "anthropic.AnthropicError".
  std::optional<qorv_core::Secret> api_key{};
  // Trailing "/" characters are ignored; "/v1/..." paths are appended to it.
  std::string base_url = std::string(DEFAULT_BASE_URL);
  // Bounds each wait of every request; none: unbounded.
  std::optional<std::chrono::milliseconds> timeout = DEFAULT_TIMEOUT;
  // Kept for the caller (the invoker's retry owns retrying); the client never retries.
  int max_retries = DEFAULT_MAX_RETRIES;
  // Sent with every request after the client's own headers; one of the same name replaces
  // the client's (x-api-key excepted: the key always wins).
  qorv_support::http::Headers default_headers{};
  // Shared transport (ClientConfig.http_client); never closed by this client. None: the
  // client makes and closes its own.
  std::shared_ptr<qorv_support::http::Client> http_client{};
  // Most decoded bytes of an answer or a stream and decoded bytes per received byte of a
  // compressed one; none: unbounded. Downloads have their own, larger, limit (1 GiB).
  std::optional<std::uint64_t> max_body_size = DEFAULT_MAX_BODY_SIZE;
  std::optional<double> max_decompression_ratio = DEFAULT_MAX_DECOMPRESSION_RATIO;
};

// The provider library's class for an HTTP status: 400 "anthropic.BadRequestError",
// 401 "anthropic.AuthenticationError", 403 "anthropic.PermissionDeniedError",
// 404 "anthropic.NotFoundError", 409 "anthropic.ConflictError",
// 422 "anthropic.UnprocessableEntityError", 429 "anthropic.RateLimitError", 5xx (529
// overloaded included) "anthropic.InternalServerError", any other "anthropic.APIStatusError".
std::string error_type_name(int status);
// The class for an error body's `error.type` ("overloaded_error" ->
// "anthropic.InternalServerError", "rate_limit_error" -> "anthropic.RateLimitError", ...);
// none for a type the table does not know.
std::optional<std::string> error_type_name_of(std::string_view error_type);
// The table above with "anthropic.APITimeoutError" for transport time-outs and
// "anthropic.APIConnectionError" for other transport failures. A status error's message is
// the body's error.message; its `code` and `error_code` the body's error.type; its `body`
// the whole body ({"type": "error", "error": {"type", "message"}}).
const ErrorTable& error_table();

// qorv_core::ValueError naming the option (never showing its value) when the key, a default
// header or the base URL holds a CR, LF or NUL character, or max_retries is negative.
void check_options(const ClientOptions& options);

using Query = rest::Query;

// The per-call options the provider's library takes beside a call's parameters.
struct CallOptions {
  // Sent as one anthropic-beta header, joined with ",".
  std::vector<std::string> betas{};
  // Added after the client's headers (x-api-key excepted).
  qorv_support::http::Headers extra_headers{};
  Query extra_query{};
  // Merged into the JSON body, its entries replacing the body's own; null: nothing.
  qorv_core::Json extra_body = qorv_core::null_json();
  std::optional<std::chrono::milliseconds> timeout{};
};

// Takes the per-call keywords ("betas", "extra_headers", "extra_query", "extra_body",
// "timeout" in seconds) out of a call's keyword mapping. A keyword of the wrong shape is
// qorv_core::ValueError naming it; nothing else of `params` is touched.
CallOptions take_call_options(qorv_core::Json& params);

// The request options of `call` (betas joined into anthropic-beta, then the extra headers)
// with `added_betas` after the caller's.
rest::RequestOptions request_options(const CallOptions& call,
                                     const std::vector<std::string>& added_betas = {});

// The parsed events of a Messages stream, in order; "ping" events are skipped. An "error"
// event raises the class its `error.type` names (an unknown type "anthropic.APIError") with
// the provider's message and the event as its body; a payload that is not JSON is an
// "anthropic.APIError". Destroying or closing it closes the connection at once.
class EventStream : public FrameReader {
 public:
  using FrameReader::FrameReader;

  // The next event; none once the body has ended (after "message_stop", or cut: see
  // message_stopped() and truncated()).
  qorv_core::Task<std::optional<qorv_core::Json>> next();
  // True once "message_stop" was read; a stream that ends without it is not a whole answer.
  bool message_stopped() const noexcept { return stopped_; }

 private:
  bool stopped_ = false;
};

// The generic primitives (request_json, stream_sse, upload_multipart, download, request,
// send, url, headers, close) are the REST client's.
class Client : public rest::Client {
 public:
  // Throws ProviderError "anthropic.AnthropicError" when there is no key at all, and the
  // ValueError of check_options for a value that cannot be sent.
  explicit Client(ClientOptions options = {});
  ~Client() override;

  int max_retries() const noexcept { return max_retries_; }

  // A JSON request with the per-call options applied: betas, extra headers and query,
  // extra body merged into `body`, time-out.
  qorv_core::Task<qorv_core::Json> call_json(std::string method, std::string path,
                                             std::optional<qorv_core::Json> body, CallOptions call,
                                             std::vector<std::string> added_betas);
  qorv_core::Task<qorv_core::Json> call_json(std::string method, std::string path,
                                             std::optional<qorv_core::Json> body) {
    return call_json(std::move(method), std::move(path), std::move(body), CallOptions{},
                     std::vector<std::string>{});
  }
  qorv_core::Task<qorv_core::Json> call_json(std::string method, std::string path,
                                             std::optional<qorv_core::Json> body,
                                             CallOptions call) {
    return call_json(std::move(method), std::move(path), std::move(body), std::move(call),
                     std::vector<std::string>{});
  }

  // ---- Messages API ----
  // Each takes the call's keywords: the request body's keys plus the per-call keywords of
  // take_call_options, which are taken out before the body is sent.

  // POST /v1/messages; "stream" must be absent or false. The message object.
  qorv_core::Task<qorv_core::Json> messages_create(qorv_core::Json params);
  // POST /v1/messages with "stream": true set by the client; the message's events.
  qorv_core::Task<EventStream> messages_stream(qorv_core::Json params);
  // POST /v1/messages/count_tokens with the token-counting beta added; {"input_tokens": N}.
  qorv_core::Task<qorv_core::Json> messages_count_tokens(qorv_core::Json params);
  // GET /v1/models/{model}: the model's record (max_input_tokens, max_tokens,
  // capabilities).
  qorv_core::Task<qorv_core::Json> models_retrieve(std::string model, CallOptions call);
  qorv_core::Task<qorv_core::Json> models_retrieve(std::string model) {
    return models_retrieve(std::move(model), CallOptions{});
  }

 private:
  int max_retries_;
};

}  // namespace qorv_clients::anthropic
