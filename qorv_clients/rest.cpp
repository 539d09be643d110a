/*
 * Builds HTTP requests for one base URL, sends them through the transport and turns the answers
 * into JSON, bytes or frames. The calls of Client take one path: request() makes the URL, places
 * the headers and copies the limits, then the call adds its own body and headers and hands the
 * request to transport_. url() decides whether an absolute URL may be used, by comparing it with
 * origin_, which the constructor derives from the base URL. The encoding, JSON and pagination
 * functions keep no state and work without a Client.
 */
#include "qorv_clients/rest.hpp"

#include <set>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_support/json/release.hpp"
#include "qorv_support/json/utf8.hpp"
#include "qorv_support/json/writer.hpp"
#include "qorv_support/net/url.hpp"

namespace qorv_clients::rest {

using qorv_core::Json;
using qorv_core::Task;

namespace {

// Room for a typical request body that stays within the size the allocator keeps per thread
// (glibc serves up to 1032 bytes from its thread cache; a larger block takes the slow path and
// first merges every freed small block).
constexpr std::size_t WRITE_RESERVE = 1000;

// The ranges are spelled out because std::isalnum depends on the locale and could let other bytes
// through.
bool unreserved_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void append_hex_byte(std::string& out, unsigned char c) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  out.push_back('%');
  // High half first: a space is 0x20, so it gives digits 2 and 0, "%20".
  out.push_back(HEX[c >> 4]);
  out.push_back(HEX[c & 0xF]);
}

// The first string (key or value) of `value` that is not UTF-8: its JSON pointer and the
// offending byte. Walked with an explicit stack: the value may be deep.
std::string locate_invalid_utf8(const Json& value) {
  struct Item {
    const Json* json;
    std::string path;
  };
  // The loop has no step of its own: decode_utf8 moves `i` past each character it accepts, and a
  // negative result ends the search with `i` as the offset.
  auto bad_byte = [](std::string_view s) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < s.size();) {
      if (qorv_support::json::detail::decode_utf8(s, i) < 0) return i;
    }
    return std::nullopt;
  };
  auto describe = [](std::string_view s, std::size_t at, const std::string& where) {
    std::string out = "byte 0x";
    static constexpr char HEX[] = "0123456789ABCDEF";
    const auto c = static_cast<unsigned char>(s[at]);
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 0xF]);
    return out + " at offset " + std::to_string(at) + " of " + where;
  };
  std::vector<Item> stack{{&value, ""}};
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    const Json& j = *item.json;
    if (j.is_string()) {
      const auto& s = j.get_ref<const std::string&>();
      if (auto at = bad_byte(s)) {
        return describe(s, *at, "the string at '" + (item.path.empty() ? "/" : item.path) + "'");
      }
    } else if (j.is_object()) {
      // The keys of an object are checked before any of its values is visited, so a bad key is
      // reported ahead of a bad value in an earlier member. Only checked keys enter a path, which
      // keeps the message itself valid UTF-8.
      std::vector<Item> children;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (auto at = bad_byte(it.key())) {
          return describe(it.key(), *at,
                          "a key in '" + (item.path.empty() ? "/" : item.path) + "'");
        }
        children.push_back({&it.value(), item.path + "/" + it.key()});
      }
      // Pushed in reverse, since the stack gives back the last one first: the members are then
      // visited in their own order. The array branch counts down for the same reason.
      for (auto c = children.rbegin(); c != children.rend(); ++c) stack.push_back(std::move(*c));
    } else if (j.is_array()) {
      for (std::size_t i = j.size(); i-- > 0;) {
        stack.push_back({&j[i], item.path + "/" + std::to_string(i)});
      }
    }
  }
  // Reached only when the walk finds no bad string; the caller's message still reads as a
  // sentence.
  return "a string";
}

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: as a signed char, a byte above 0x7F would be negative and index
  // outside the hex table. The two bytes C3 A9 become "%C3%A9".
  for (unsigned char c : text) {
    if (unreserved_byte(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      append_hex_byte(out, c);
    }
  }
  return out;
}

std::string path_segment(std::string_view text) {
  // Dots are unreserved, so percent_encode would leave these two as they are and a URL parser
  // could resolve them as path steps. ".." becomes "%2E%2E"; a longer text such as "a..b" needs no
  // such care.
  if (text == "." || text == "..") {
    std::string out;
    for (unsigned char c : text) append_hex_byte(out, c);
    return out;
  }
  return percent_encode(text);
}

std::string resource_path(std::string_view collection, std::string_view id) {
  std::string out(collection);
  out.push_back('/');
  out += path_segment(id);
  return out;
}

std::string join_url(std::string_view base_url, std::string_view path, const Query& query) {
  // The fragment goes first, so a "?" inside it is not taken for the start of the query. Without a
  // "#", find gives npos and substr keeps the whole text.
  std::string_view base = base_url.substr(0, base_url.find('#'));
  std::string_view base_query;
  if (auto q = base.find('?'); q != std::string_view::npos) {
    base_query = base.substr(q + 1);
    base = base.substr(0, q);
  }
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  // An empty path adds no "/", so the result is the trimmed base itself.
  if (!path.empty() && path.front() != '/') out.push_back('/');
  out.append(path);
  // The path may bring its own query: after "/chat?x=1" the next parameter follows "&", while
  // after "/chat" it follows "?". The base's query is appended as written, because it is already
  // encoded.
  char sep = out.find('?') == std::string::npos ? '?' : '&';
  if (!base_query.empty()) {
    out.push_back(sep);
    out.append(base_query);
    sep = '&';
  }
  for (const auto& [name, value] : query) {
    out.push_back(sep);
    sep = '&';
    out += percent_encode(name);
    out.push_back('=');
    out += percent_encode(value);
  }
  return out;
}

std::string write_json(const Json& value) {
  // Written into room for a typical request body, not a string grown a few bytes at a time;
  // the parts written beforehand (tools) add their known length.
  std::size_t room = WRITE_RESERVE;
  if (value.is_object()) {
    // Only the direct members are asked for their prewritten size; this is an estimate for the
    // allocation, and a body that needs more still grows the string.
    for (const Json& member : value) {
      room += qorv_support::json::prewritten_size(member);
    }
  }
  std::string out;
  out.reserve(room);
  try {
    qorv_support::json::dump_wire(value, out);
  } catch (const qorv_support::json::EncodeError&) {
    // The search for the bad byte runs only after the writer has failed, so a valid body is not
    // walked twice.
    throw qorv_core::ValueError("The request holds text that is not valid UTF-8: " +
                                locate_invalid_utf8(value));
  }
  return out;
}

std::optional<Json> read_json(std::string_view text, bool* too_deep) {
  // Every JSON from outside is read through the core's bounded reader, so nothing deeper
  // than the bound ever reaches the recursive copies and writers.
  std::string why;
  Json parsed = qorv_core::json_parse_or_discarded(text, &why);
  // The reason is recognised by the wording of the core reader's message. If that wording changes,
  // a body that is too deep is reported as plain invalid JSON.
  if (too_deep) *too_deep = parsed.is_discarded() && why.find("nesting depth") != std::string::npos;
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::string unreadable_json(bool too_deep, std::string not_json) {
  if (!too_deep) return not_json;
  return "nests JSON deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
}

Json response_json(const ErrorTable& errors, const qorv_support::http::Response& response) {
  // An empty text is not JSON, so without this an answer such as 204 No Content would end in the
  // error below.
  if (response.body.empty()) return nullptr;
  bool too_deep = false;
  if (std::optional<Json> parsed = read_json(response.body, &too_deep)) return std::move(*parsed);
  ProviderError e(errors.invalid_response_type_name.value_or("json.decoder.JSONDecodeError"),
                  "The server's response " + unreadable_json(too_deep, "was not valid JSON") + ".");
  e.status_code = response.status;
  // The body goes in as one JSON string, since it could not be parsed; the status and headers go
  // along for whoever handles the error.
  e.body = Json(response.body);
  e.response = ProviderResponse{response.status, response.headers};
  throw e;
}

// ---- Client ----

namespace {

// The client's one authorizer: the caller's, or static headers of its credentials.
std::shared_ptr<Authorizer> authorizer_of(ClientOptions& options) {
  // Takes the authorizer or the credentials out of `options`, so it can be called once for each
  // set of options. With neither, the result is null and requests go out without authorization.
  if (options.authorizer) {
    if (!options.credentials.empty()) {
      throw qorv_core::ValueError("A REST client takes credentials or an authorizer, not both.");
    }
    return std::move(options.authorizer);
  }
  if (options.credentials.empty()) return nullptr;
  return std::make_shared<StaticHeaderAuthorizer>(std::move(options.credentials));
}

bool is_absolute_url(std::string_view path) {
  auto starts = [path](std::string_view scheme) {
    return path.size() >= scheme.size() &&
           qorv_support::http::iequals(path.substr(0, scheme.size()), scheme);
  };
  return starts("http://") || starts("https://");
}

void append_query(std::string& url, const Query& query) {
  char sep = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : query) {
    url.push_back(sep);
    sep = '&';
    url += percent_encode(name);
    url.push_back('=');
    url += percent_encode(value);
  }
}

// Turns a URL that cannot be parsed into none, so that each caller decides whether that is an
// error or just no match.
std::optional<qorv_support::net::Endpoint> endpoint_of(std::string_view url) {
  try {
    return qorv_support::net::parse_endpoint(url);
  } catch (const qorv_support::net::UrlError&) {
    return std::nullopt;
  }
}

}  // namespace

// Each initializer moves a different member out of `options`, so none reads what another has
// taken. transport_ is declared first and is therefore built first.
Client::Client(ClientOptions options)
    : transport_(TransportOptions{.http = std::move(options.http),
                                  .timeout = options.timeout,
                                  .errors = std::move(options.errors),
                                  .shared_errors = std::move(options.shared_errors),
                                  .max_body_size = options.max_body_size,
                                  .max_decompression_ratio = options.max_decompression_ratio,
                                  .authorizer = authorizer_of(options)}),
      base_url_(std::move(options.base_url)),
      own_headers_(std::move(options.headers)),
      default_headers_(std::move(options.default_headers)),
      max_download_size_(options.max_download_size) {
  // The query and fragment stay where they are; only the path's trailing "/" goes.
  const std::size_t path_end = std::min(base_url_.find('?'), base_url_.find('#'));
  std::size_t cut = std::min(path_end, base_url_.size());
  while (cut > 0 && base_url_[cut - 1] == '/') --cut;
  base_url_.erase(cut, std::min(path_end, base_url_.size()) - cut);
  // A base URL that cannot be parsed leaves origin_ empty and raises nothing here; on_origin() is
  // then false for every URL, and url() refuses absolute URLs.
  if (auto ep = endpoint_of(base_url_)) origin_ = ep->origin();
}

Client::~Client() = default;

bool Client::on_origin(std::string_view url) const {
  const std::optional<qorv_support::net::Endpoint> ep = endpoint_of(url);
  return ep && !origin_.empty() && ep->origin() == origin_;
}

std::string Client::url(std::string_view path, const Query& query, AbsoluteUrl mode) const {
  // A relative path always lands under the base URL, so no origin check is needed. The base URL's
  // own query is added on this branch only.
  if (!is_absolute_url(path)) return join_url(base_url_, path, query);
  const std::optional<qorv_support::net::Endpoint> ep = endpoint_of(path);
  if (!ep) throw qorv_core::ValueError("The request URL is not a valid http or https URL.");
  std::string out;
  if (mode == AbsoluteUrl::REBASE) {
    const std::optional<qorv_support::net::Endpoint> base = endpoint_of(base_url_);
    if (!base) throw qorv_core::ValueError("The client's base URL is not a valid URL.");
    out = base->scheme + "://" + base->host_header() + ep->target;
  } else {
    // This check keeps the headers, credentials among them, from going to another host. It must
    // come before `out` is filled from the caller's URL.
    if (origin_.empty() || ep->origin() != origin_) {
      // Origins only: the URL itself may carry a signed query.
      throw qorv_core::ValueError(
          "A request to " + ep->origin() + " is not on the client's origin " +
          (origin_.empty() ? std::string("(none)") : origin_) + "; it was not sent.");
    }
    out = std::string(path.substr(0, path.find('#')));
  }
  append_query(out, query);
  return out;
}

void Client::place_headers(qorv_support::http::Request& request,
                           const RequestOptions& options) const {
  // Each later set() replaces a header of the same name, so the order is the precedence: the
  // client's, the caller's, the call's, then the authorizer's. Moving the authorizer up would let
  // a call's header replace a credential.
  request.headers = own_headers_;
  for (const auto& [name, value] : default_headers_) request.headers.set(name, value);
  for (const auto& [name, value] : options.headers) request.headers.set(name, value);
  if (transport_.authorizer()) transport_.authorizer()->place_headers(request);
}

qorv_support::http::Headers Client::headers(const RequestOptions& options) const {
  qorv_support::http::Request request;
  place_headers(request, options);
  return std::move(request.headers);
}

qorv_support::http::Request Client::request(std::string method, std::string_view path,
                                            const Query& query,
                                            const RequestOptions& options) const {
  qorv_support::http::Request request;
  request.method = std::move(method);
  // The two queries are joined in a copy only when the call brings its own parameters; otherwise
  // `query` is used in place.
  if (options.query.empty()) {
    request.url = url(path, query, options.absolute_url);
  } else {
    Query all = query;
    all.insert(all.end(), options.query.begin(), options.query.end());
    request.url = url(path, all, options.absolute_url);
  }
  place_headers(request, options);
  // Both are optional: a value here replaces the client's limit for this request.
  request.timeout = options.timeout;
  request.max_body_size = options.max_body_size;
  return request;
}

Task<qorv_support::http::Response> Client::send(qorv_support::http::Request request) {
  qorv_support::http::Response response = co_await transport_.send(std::move(request));
  co_return response;
}

// The parameters are taken by value because a coroutine keeps them in its frame; references could
// dangle while it is suspended.
Task<Json> Client::request_json(std::string method, std::string path, Query query,
                                std::optional<Json> body, RequestOptions options) {
  qorv_support::http::Request req = request(std::move(method), path, query, options);
  if (body) {
    // Set after request() has placed the headers, so it replaces a Content-Type given in the
    // options.
    req.headers.set("Content-Type", "application/json");
    req.body = write_json(*body);
    // The text is written by now, so the tree is released before the wait for the answer, not held
    // through it.
    qorv_support::json::release(*body);
  }
  qorv_support::http::Response response = co_await transport_.send(std::move(req));
  co_return response_json(transport_.errors(), response);
}

// No frame of its own: every stream of a burst holds the frames of its call chain until its
// answer's head, and the request has gone into the transport's by then.
Task<FrameStream> Client::stream(std::string method, std::string path, std::optional<Json> body,
                                 std::unique_ptr<FrameDecoder> decoder, std::string accept,
                                 RequestOptions options) {
  // As this is no coroutine, a refused URL or invalid UTF-8 in the body throws from the call
  // itself, not from awaiting the task. Adding a co_await or co_return here would change that as
  // well.
  qorv_support::http::Request req = request(std::move(method), path, {}, options);
  req.headers.set("Accept", std::move(accept));
  if (body) {
    req.headers.set("Content-Type", "application/json");
    req.body = write_json(*body);
    // The tree is gone and the text takes no more than its size.
    qorv_support::json::release(*body);
    body.reset();
    req.body.shrink_to_fit();
  }
  return transport_.open_frames(std::move(req), std::move(decoder));
}

Task<FrameStream> Client::stream_sse(std::string method, std::string path, Json body,
                                     RequestOptions options) {
  std::unique_ptr<FrameDecoder> decoder = std::make_unique<SseDecoder>();
  // Hands on the task of stream() without awaiting it, so this function has no frame either.
  return stream(std::move(method), std::move(path), std::move(body), std::move(decoder),
                "text/event-stream", std::move(options));
}

Task<Json> Client::upload_multipart(std::string path, qorv_support::http::MultipartForm form,
                                    RequestOptions options) {
  qorv_support::http::Request req = request("POST", path, {}, options);
  // The content type names the boundary that separates the parts, so it and the encoded body must
  // come from the same form.
  req.headers.set("Content-Type", form.content_type());
  req.body = form.encode();
  qorv_support::http::Response response = co_await transport_.send(std::move(req));
  co_return response_json(transport_.errors(), response);
}

Task<std::string> Client::download(std::string path, Query query, RequestOptions options,
                                   std::string accept) {
  // A limit given for the call wins; otherwise the download limit takes the place of the general
  // body limit, and it has to be set before request() copies the options.
  if (!options.max_body_size) options.max_body_size = max_download_size_;
  qorv_support::http::Request req = request("GET", path, query, options);
  req.headers.set("Accept", std::move(accept));
  qorv_support::http::Response response = co_await transport_.send(std::move(req));
  co_return std::move(response.body);
}

Task<qorv_support::http::Response> Client::upload(std::string method, std::string path,
                                                  UploadBody body, RequestOptions options) {
  if (!body.reader && !body.rewind) {
    throw qorv_core::ValueError("An upload needs a body reader.");
  }
  qorv_support::http::Request req = request(std::move(method), path, {}, options);
  req.headers.set("Content-Type", std::move(body.content_type));
  req.body_length = body.length;
  // Passed to the transport by pointer; it lives in this coroutine's frame, so it stays valid
  // until send() has finished.
  const StreamedBody streamed{.rewind = std::move(body.rewind), .sha256 = std::move(body.sha256)};
  // When both are given, `rewind` is used and the reader is left alone.
  if (!streamed.rewind) req.body_reader = std::move(body.reader);
  qorv_support::http::Response response = co_await transport_.send(std::move(req), &streamed);
  co_return response;
}

Task<void> Client::close() {
  co_await transport_.close();
}

bool Client::is_closed() const noexcept {
  return transport_.is_closed();
}

// ---- pagination ----

namespace {

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  // A member of another type, such as null or a number, counts as absent.
  if (it != object.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

}  // namespace

CursorPage cursor_page(Json body) {
  CursorPage page;
  // A body that is not an object gives an empty page with has_more false, so a loop over pages
  // ends; the body is still kept in the page.
  if (body.is_object()) {
    if (auto it = body.find("data"); it != body.end() && it->is_array()) {
      // The items are copied, not moved, because page.body keeps the whole page as received.
      page.data.assign(it->begin(), it->end());
    }
    if (auto it = body.find("has_more"); it != body.end() && it->is_boolean()) {
      page.has_more = it->get<bool>();
    }
    page.first_id = text_member(body, "first_id");
    page.last_id = text_member(body, "last_id");
    // For {"data": [{"id": "a"}, {"id": "b"}]} this gives last_id "b". first_id has no such
    // fallback and stays none.
    if (!page.last_id && !page.data.empty() && page.data.back().is_object()) {
      page.last_id = text_member(page.data.back(), "id");
    }
  }
  // Moved last, since everything above reads from it.
  page.body = std::move(body);
  return page;
}

TokenPage token_page(Json body, std::string_view items_key, std::string_view token_key) {
  TokenPage page;
  if (body.is_object()) {
    if (auto it = body.find(items_key); it != body.end() && it->is_array()) {
      page.items.assign(it->begin(), it->end());
    }
    // An empty token is treated as no token; passing it on would look like a further page.
    if (auto token = text_member(body, token_key); token && !token->empty()) {
      page.next_page_token = std::move(token);
    }
  }
  page.body = std::move(body);
  return page;
}

// Both functions are held by value in this frame, so what a `fetch` lambda captures stays alive
// while its task is awaited.
Task<std::vector<Json>> collect_pages(
    std::function<Task<PageStep>(std::optional<std::string> cursor)> fetch,
    std::function<ProviderError(const std::string& cursor)> repeated) {
  std::vector<Json> all;
  std::optional<std::string> cursor;
  std::set<std::string, std::less<>> seen;
  for (;;) {
    PageStep step = co_await fetch(cursor);
    for (Json& item : step.items) all.push_back(std::move(item));
    if (!step.next) break;
    // Compared with every cursor so far, not just the last, so a longer cycle is caught too: with
    // "a", "b", "a" the third page is fetched and then the error is thrown. The items collected
    // until then are dropped with it.
    if (!seen.insert(*step.next).second) throw repeated(*step.next);
    cursor = std::move(step.next);
  }
  co_return all;
}

}  // namespace qorv_clients::rest
