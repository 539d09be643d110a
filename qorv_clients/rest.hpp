// The provider-neutral REST client every HTTP provider client is built on: URLs under a base
// URL with one percent-encoder, the provider's, the caller's and per-call headers and query,
// credentials through one authorizer (static headers from qorv_core::Secret by default), JSON
// bodies written by one writer and read with a nesting bound, streamed bodies through a frame
// decoder, multipart uploads, uploads streamed from a reader, raw downloads, absolute URLs
// the service returns (kept on the client's origin), and the cursor and page-token
// pagination helpers. It never retries; every failure is the provider's ProviderError from
// its error table.
//
//   qorv_clients::rest::ClientOptions options{
//       .base_url = "https://api.example.com/v1",
//       .credentials = {{.header = "Authorization", .secret = key, .prefix = "Bearer "}},
//       .errors = table};
//   qorv_clients::rest::Client client(std::move(options));
//   qorv_core::Json body = {{"model", "m"}, {"input", "Hello"}};
//   qorv_clients::rest::Query query = {{"api-version", "2025-01-01"}};
//   qorv_core::Json answer = co_await client.request_json("POST", "/responses", query, body);
//   qorv_clients::FrameStream events = co_await client.stream_sse("POST", "/responses", body);
//   while (auto event = co_await events.next()) handle(event->data);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_clients/auth.hpp"
#include "qorv_clients/frames.hpp"
#include "qorv_clients/provider_error.hpp"
#include "qorv_clients/transport.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_support/http/client.hpp"
#include "qorv_support/http/headers.hpp"
#include "qorv_support/http/multipart.hpp"

namespace qorv_clients::rest {

// Query parameters in order; names and values are percent-encoded by the client.
using Query = std::vector<std::pair<std::string, std::string>>;

// Every byte outside RFC 3986's unreserved set (A-Z a-z 0-9 - . _ ~) as %XX: the one encoder
// of path segments and query names and values.
std::string percent_encode(std::string_view text);
// One path segment from outside input (an id): percent_encode, and "." or ".." encoded
// whole, so it can never reach another endpoint.
std::string path_segment(std::string_view text);
// `collection` + "/" + path_segment(id): resource_path("/files", "a/b") == "/files/a%2Fb".
std::string resource_path(std::string_view collection, std::string_view id);
// `path` under `base_url` (trailing "/" of the base ignored, one "/" between), then the base
// URL's own query, then `query`; a fragment of the base URL is dropped.
//   join_url("https://h/v1?api-version=1", "/chat", {{"a", "b c"}})
//     == "https://h/v1/chat?api-version=1&a=b%20c"
std::string join_url(std::string_view base_url, std::string_view path, const Query& query = {});

// Deepest nesting of arrays and objects accepted in JSON from outside (bodies, events, error
// bodies): the core reader's bound; Python's own reader stops near the same depth.
inline constexpr std::size_t MAX_JSON_DEPTH = qorv_core::JSON_MAX_DEPTH;

// The one writer of JSON request bodies: compact, UTF-8 as is. A string that is not UTF-8
// (a prompt, a tool argument) is the caller's invalid value: qorv_core::ValueError naming
// the byte, never replaced.
std::string write_json(const qorv_core::Json& value);
// JSON from outside; none when `text` is not JSON or nests deeper than MAX_JSON_DEPTH
// (`too_deep`, when given, then says which).
std::optional<qorv_core::Json> read_json(std::string_view text, bool* too_deep = nullptr);
// The words for a failed read_json: "nests JSON deeper than 1000 levels" or `not_json`.
std::string unreadable_json(bool too_deep, std::string not_json = "is not JSON");
// A 2xx body as JSON (null when empty); the table's invalid-response error, with the
// body's text, when it is not JSON.
qorv_core::Json response_json(const ErrorTable& errors,
                              const qorv_support::http::Response& response);

using Credential = qorv_clients::Credential;

// How a call treats a path that is an absolute URL ("http://..." or "https://...", one the
// service returned: a results file, an upload session).
enum class AbsoluteUrl {
  // Sent as it is when on the client's own scheme, host and port; refused otherwise
  // (qorv_core::ValueError naming both origins), so credentials never leave the origin.
  SAME_ORIGIN,
  // Its path and query sent to the client's own origin, wherever it points.
  REBASE,
};

// A request body streamed from a reader (uploads).
struct UploadBody {
  // Read once, as the body is sent.
  qorv_support::http::BodyReader reader{};
  // Or: each call starts a new pass from the first byte (a file); a signer may then hash it
  // before it is sent. Used instead of `reader` when set.
  std::function<qorv_support::http::BodyReader()> rewind{};
  // Sent as Content-Length (the reader must give exactly this many bytes); none: chunked.
  std::optional<std::uint64_t> length{};
  // Lower-case hex SHA-256 of the whole body, when known (a signer needs it or `rewind`).
  std::optional<std::string> sha256{};
  std::string content_type = "application/octet-stream";
};

struct ClientOptions {
  // Paths are appended to it; trailing "/" characters are ignored; a query is kept.
  std::string base_url{};
  // Bounds each wait of every request; none: unbounded.
  std::optional<std::chrono::milliseconds> timeout{};
  // The provider client's own headers (Accept, User-Agent, version headers), sent first.
  qorv_support::http::Headers headers{};
  // The caller's headers: each replaces the client's header of the same name.
  qorv_support::http::Headers default_headers{};
  // Set last, so no other header replaces them; never sent on to another origin. They form
  // the client's StaticHeaderAuthorizer.
  std::vector<Credential> credentials{};
  // Authorizes every request once per attempt, as it leaves (a refreshing token, a signer);
  // instead of `credentials` (giving both is qorv_core::ValueError).
  std::shared_ptr<Authorizer> authorizer{};
  ErrorTable errors{};
  // Built once and shared: used instead of `errors` when set (TransportOptions').
  std::shared_ptr<const ErrorTable> shared_errors{};
  // Shared transport (ClientConfig.http_client); never closed by this client. None: the
  // client makes and closes its own.
  std::shared_ptr<qorv_support::http::Client> http{};
  // Most decoded body bytes of an answer or a stream, and of a download; none: unbounded.
  std::optional<std::uint64_t> max_body_size = DEFAULT_MAX_BODY_SIZE;
  std::optional<std::uint64_t> max_download_size = DEFAULT_MAX_DOWNLOAD_SIZE;
  std::optional<double> max_decompression_ratio = DEFAULT_MAX_DECOMPRESSION_RATIO;
};

struct RequestOptions {
  // Added after the client's headers; one of the same name replaces the client's
  // (a credential header excepted).
  qorv_support::http::Headers headers{};
  // Added after the call's own query parameters (and an absolute URL's own query).
  Query query{};
  // How a path that is an absolute URL is treated.
  AbsoluteUrl absolute_url = AbsoluteUrl::SAME_ORIGIN;
  // Replace the client's time-out and body limit for this request.
  std::optional<std::chrono::milliseconds> timeout{};
  std::optional<std::uint64_t> max_body_size{};
};

class Client {
 public:
  explicit Client(ClientOptions options);
  virtual ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Every call takes a path under the base URL, or an absolute URL as
  // RequestOptions::absolute_url says, and the options' headers and query.

  // `method` `path` with the query and an optional JSON body; the parsed JSON of a 2xx
  // response (null for an empty body).
  qorv_core::Task<qorv_core::Json> request_json(std::string method, std::string path, Query query,
                                                std::optional<qorv_core::Json> body,
                                                RequestOptions options);
  qorv_core::Task<qorv_core::Json> request_json(std::string method, std::string path) {
    return request_json(std::move(method), std::move(path), Query{}, std::nullopt,
                        RequestOptions{});
  }
  qorv_core::Task<qorv_core::Json> request_json(std::string method, std::string path, Query query) {
    return request_json(std::move(method), std::move(path), std::move(query), std::nullopt,
                        RequestOptions{});
  }
  qorv_core::Task<qorv_core::Json> request_json(std::string method, std::string path, Query query,
                                                std::optional<qorv_core::Json> body) {
    return request_json(std::move(method), std::move(path), std::move(query), std::move(body),
                        RequestOptions{});
  }
  // The same request answered by a streamed body, read through `decoder`; `accept` is the
  // Accept header sent.
  qorv_core::Task<FrameStream> stream(std::string method, std::string path,
                                      std::optional<qorv_core::Json> body,
                                      std::unique_ptr<FrameDecoder> decoder, std::string accept,
                                      RequestOptions options);
  qorv_core::Task<FrameStream> stream(std::string method, std::string path,
                                      std::optional<qorv_core::Json> body,
                                      std::unique_ptr<FrameDecoder> decoder, std::string accept) {
    return stream(std::move(method), std::move(path), std::move(body), std::move(decoder),
                  std::move(accept), RequestOptions{});
  }
  // stream() as Server-Sent Events (Accept: text/event-stream).
  qorv_core::Task<FrameStream> stream_sse(std::string method, std::string path,
                                          qorv_core::Json body, RequestOptions options);
  qorv_core::Task<FrameStream> stream_sse(std::string method, std::string path,
                                          qorv_core::Json body) {
    return stream_sse(std::move(method), std::move(path), std::move(body), RequestOptions{});
  }
  // A multipart/form-data POST; the parsed JSON of the response.
  qorv_core::Task<qorv_core::Json> upload_multipart(std::string path,
                                                    qorv_support::http::MultipartForm form,
                                                    RequestOptions options);
  qorv_core::Task<qorv_core::Json> upload_multipart(std::string path,
                                                    qorv_support::http::MultipartForm form) {
    return upload_multipart(std::move(path), std::move(form), RequestOptions{});
  }
  // The raw bytes of a 2xx GET (file contents), under the download limit.
  qorv_core::Task<std::string> download(std::string path, Query query, RequestOptions options,
                                        std::string accept);
  qorv_core::Task<std::string> download(std::string path) {
    return download(std::move(path), Query{}, RequestOptions{}, "application/binary");
  }
  qorv_core::Task<std::string> download(std::string path, Query query) {
    return download(std::move(path), std::move(query), RequestOptions{}, "application/binary");
  }
  qorv_core::Task<std::string> download(std::string path, Query query, RequestOptions options) {
    return download(std::move(path), std::move(query), std::move(options), "application/binary");
  }
  // `method` `path` with a body streamed from a reader; the whole 2xx response (an upload
  // session answers in its headers), read with rest::response_json for a JSON answer.
  qorv_core::Task<qorv_support::http::Response> upload(std::string method, std::string path,
                                                       UploadBody body, RequestOptions options);
  qorv_core::Task<qorv_support::http::Response> upload(std::string method, std::string path,
                                                       UploadBody body) {
    return upload(std::move(method), std::move(path), std::move(body), RequestOptions{});
  }
  // A request of any other shape through the same transport: URL, headers, time-out and
  // body limit of this client already set.
  qorv_support::http::Request request(std::string method, std::string_view path,
                                      const Query& query = {},
                                      const RequestOptions& options = {}) const;
  qorv_core::Task<qorv_support::http::Response> send(qorv_support::http::Request request);

  // Closes the client's own connections (a shared HTTP client stays open). Idempotent.
  qorv_core::Task<void> close();
  bool is_closed() const noexcept;

  const std::string& base_url() const noexcept { return base_url_; }
  const Transport& transport() const noexcept { return transport_; }
  // The URL of `path` under the base URL with `query` encoded; an absolute URL kept or
  // rebased as `mode` says.
  std::string url(std::string_view path, const Query& query = {},
                  AbsoluteUrl mode = AbsoluteUrl::SAME_ORIGIN) const;
  // True when `url` is on the client's own scheme, host and port.
  bool on_origin(std::string_view url) const;
  // The headers every request carries, static credentials included (never log them).
  qorv_support::http::Headers headers(const RequestOptions& options = {}) const;

 private:
  // The client's, the caller's and the call's headers, then the authorizer's fixed ones.
  void place_headers(qorv_support::http::Request& request, const RequestOptions& options) const;

  Transport transport_;
  std::string base_url_;
  std::string origin_;
  qorv_support::http::Headers own_headers_;
  qorv_support::http::Headers default_headers_;
  std::optional<std::uint64_t> max_download_size_;
};

// ---- pagination ----

// One page of a cursor-paginated list ("data", "has_more", "first_id", "last_id"); a page
// without "last_id" pages by its last item's "id".
struct CursorPage {
  std::vector<qorv_core::Json> data{};
  bool has_more = false;
  std::optional<std::string> first_id{};
  std::optional<std::string> last_id{};
  qorv_core::Json body = qorv_core::null_json();  // the whole page as received
};
CursorPage cursor_page(qorv_core::Json body);

// One page of a page-token list: the items under `items_key`, the token for the next page
// under `token_key` (absent or empty: the last page).
struct TokenPage {
  std::vector<qorv_core::Json> items{};
  std::optional<std::string> next_page_token{};
  qorv_core::Json body = qorv_core::null_json();
};
TokenPage token_page(qorv_core::Json body, std::string_view items_key,
                     std::string_view token_key = "nextPageToken");

// What one fetch of a listing gives: its items and the cursor of the next page (none: last).
struct PageStep {
  std::vector<qorv_core::Json> items{};
  std::optional<std::string> next{};
};
// Every item of a listing, fetching page after page from no cursor on. A cursor the listing
// returned before ends in `repeated(cursor)`, so a server that does not advance is an error
// rather than an endless loop.
qorv_core::Task<std::vector<qorv_core::Json>> collect_pages(
    std::function<qorv_core::Task<PageStep>(std::optional<std::string> cursor)> fetch,
    std::function<ProviderError(const std::string& cursor)> repeated);

}  // namespace qorv_clients::rest
