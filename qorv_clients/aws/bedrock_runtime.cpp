/*
 * Sends Converse, ConverseStream and InvokeModel requests, signed or with a bearer key, and turns
 * failures into errors with botocore names. Options pass a region check, credential resolution and
 * text checks before they become REST options; the factory keeps that result and rebuilds it when
 * the credentials resolve differently. A streamed answer arrives as batches of messages held in
 * one string: next_payload walks it by offset, take_event decodes one message, and next wraps the
 * payload under its event type. The body must not end before messageStop, or the reader raises an
 * error.
 */
#include "qorv_clients/aws/bedrock_runtime.hpp"

#include <array>
#include <utility>

#include "qorv_clients/aws/event_stream.hpp"
#include "qorv_clients/client_options.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_support/http/headers.hpp"

namespace qorv_clients::aws::bedrock_runtime {

using qorv_core::Json;
using qorv_core::Task;

namespace {

constexpr const char* USER_AGENT = "qorv-clients/1 (Bedrock Runtime)";
constexpr const char* EVENT_STREAM_TYPE = "application/vnd.amazon.eventstream";

// A missing key and a value that is not a string both give none, so callers can go on to their
// next key.
std::optional<std::string> text_field(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it != body.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> body_message(const std::optional<Json>& body) {
  if (!body || !body->is_object()) return std::nullopt;
  // An empty "message" still wins over "Message", because only a missing or non-string one gives
  // none.
  if (auto m = text_field(*body, "message")) return m;
  return text_field(*body, "Message");
}

void read_error_response(ProviderError& error, const ErrorResponse& response) {
  const std::string code = error_code(response);
  error.code = code;
  error.error_code = code;
  // With no text in the body, the message the error already carries is left alone.
  if (auto message = body_message(response.body)) error.set_message(*message);
}

ErrorTable make_error_table() {
  ErrorTable table;
  // One type name serves every status; callers tell failures apart by the code that
  // read_error_response sets.
  table.status_type_name = [](int) { return std::string(CLIENT_ERROR); };
  table.timeout_type_name = "botocore.exceptions.ReadTimeoutError";
  table.connection_type_name = "botocore.exceptions.EndpointConnectionError";
  table.invalid_response_type_name = "botocore.parsers.ResponseParserError";
  table.read_response = &read_error_response;
  return table;
}

// Built once: every client of the provider shares it instead of holding a copy.
const std::shared_ptr<const ErrorTable>& shared_error_table() {
  // A function-local static is initialised once even when threads race here, and it lives on, so
  // the reference error_table() gives out stays valid.
  static const auto table = std::make_shared<const ErrorTable>(make_error_table());
  return table;
}

// The region is pasted into the host name, so a "." or "/" in it would change which host is
// called. "us-west-2" passes; "", "-west" and "us.west" do not.
bool valid_region(std::string_view region) {
  if (region.empty() || region.front() == '-' || region.back() == '-') return false;
  for (char c : region) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

namespace {

void check_region(const ClientOptions& options) {
  if (!valid_region(options.region_name)) {
    throw ProviderError(
        "botocore.exceptions.InvalidRegionError",
        "Provided region_name '" + options.region_name + "' doesn't match a supported format.");
  }
}

// Consumes parts of `options`: the endpoint and the clock are moved out, so a caller that needs
// them again must pass a copy. The region is only copied and can still be read afterwards.
rest::ClientOptions rest_options_of(ClientOptions& options, std::string default_url,
                                    ResolvedAuth auth) {
  std::string base_url =
      options.endpoint_url ? std::move(*options.endpoint_url) : std::move(default_url);
  // Moving the text out of `endpoint_url` leaves the optional engaged, so this test still tells
  // which option the URL came from.
  check_client_texts(auth.bearer_token, base_url, {}, options.default_headers,
                     options.endpoint_url ? "endpoint_url" : "base_url");
  if (auth.credentials) {
    check_secret_option("aws_access_key_id", auth.credentials->access_key_id);
    check_secret_option("aws_secret_access_key", auth.credentials->secret_access_key);
    check_secret_option("aws_session_token", auth.credentials->session_token);
  }
  rest::ClientOptions out = common_rest_options(options, shared_error_table(), std::move(base_url));
  out.headers = {{"Accept", "application/json"}, {"User-Agent", USER_AGENT}};
  // A bearer token wins over credentials. The other branch dereferences `credentials` unchecked,
  // so a ResolvedAuth must hold at least one of the two.
  if (auth.bearer_token) {
    out.credentials.push_back(
        {.header = "Authorization", .secret = std::move(*auth.bearer_token), .prefix = "Bearer "});
  } else {
    out.authorizer =
        std::make_shared<SigV4Authorizer>(SigV4Options{.credentials = std::move(*auth.credentials),
                                                       .region = options.region_name,
                                                       .service = std::string(SIGNING_NAME),
                                                       .clock = std::move(options.clock)});
  }
  return out;
}

bool same_secret(const std::optional<qorv_core::Secret>& a,
                 const std::optional<qorv_core::Secret>& b) {
  // Two absent secrets are equal. The values are compared only once both are known to be present,
  // so neither dereference can meet an empty optional.
  return a.has_value() == b.has_value() && (!a || a->reveal() == b->reveal());
}

bool same_auth(const ResolvedAuth& a, const ResolvedAuth& b) {
  if (!same_secret(a.bearer_token, b.bearer_token)) return false;
  if (a.credentials.has_value() != b.credentials.has_value()) return false;
  // Presence was found equal just above, so none here means none on both sides, and the bearer
  // tokens already matched.
  if (!a.credentials) return true;
  return a.credentials->access_key_id.reveal() == b.credentials->access_key_id.reveal() &&
         a.credentials->secret_access_key.reveal() == b.credentials->secret_access_key.reveal() &&
         same_secret(a.credentials->session_token, b.credentials->session_token);
}

}  // namespace

rest::ClientOptions detail::rest_options(ClientOptions& options, std::string default_url) {
  // Comes first so that a bad region is reported before any credentials are resolved.
  check_region(options);
  ResolvedAuth auth = resolve_auth(options.credentials);
  return rest_options_of(options, std::move(default_url), std::move(auth));
}

namespace {

// The model id out of the parameters, the rest being the body.
std::string take_model_id(Json& params) {
  // The id travels in the path, so it is taken out of the body: {"modelId": "m", "messages": []}
  // returns "m" and leaves {"messages": []}.
  if (!params.is_object()) {
    throw ProviderError("botocore.exceptions.ParamValidationError",
                        "Parameter validation failed:\nThe parameters must be a mapping");
  }
  auto it = params.find("modelId");
  if (it == params.end() || !it->is_string() || it->get<std::string>().empty()) {
    throw ProviderError("botocore.exceptions.ParamValidationError",
                        "Parameter validation failed:\nMissing required parameter in input: "
                        "\"modelId\"");
  }
  // Copied before the erase, which invalidates the iterator.
  std::string id = it->get<std::string>();
  params.erase(it);
  return id;
}

// An error inside a stream comes as a message, not as an HTTP status, so the status is looked up
// from the code: "throttlingException" gives 429. For a code the table lacks, `status_code` and
// `response` are not set; `code` still is.
ProviderError stream_error(const std::string& code, std::string message, const FrameReader& reader,
                           std::optional<Json> body) {
  ProviderError e(std::string(CLIENT_ERROR), std::move(message));
  e.code = code;
  e.error_code = code;
  if (std::optional<int> status = error_status(code)) {
    e.status_code = *status;
    e.response = ProviderResponse{.status_code = *status, .headers = reader.headers()};
  }
  e.body = std::move(body);
  return e;
}

// The type's own text when it is one of the events a Converse stream gives; empty otherwise.
std::string_view known_event(std::string_view type) {
  static constexpr std::array<std::string_view, 6> KNOWN = {
      "messageStart",     "contentBlockStart", "contentBlockDelta",
      "contentBlockStop", "messageStop",       "metadata"};
  for (std::string_view k : KNOWN) {
    // Returns the table's own literal, not the argument: the argument may point into the batch or
    // a local string, while ConverseStream keeps the result in `type_` after both are gone.
    if (k == type) return k;
  }
  return {};
}

// The headers a Converse stream reads, in place, picked as Frame::headers gives them: the first
// of a name in any case, the event type the last under its exact name.
struct EventHeaders {
  std::optional<HeaderView> message_type{};
  std::optional<HeaderView> event_type{};
  std::optional<HeaderView> exception_type{};
  std::optional<HeaderView> error_code{};
  std::optional<HeaderView> error_message{};
};

// None for a header block that cannot be read.
std::optional<EventHeaders> read_headers(std::string_view block) {
  EventHeaders out;
  HeaderView header;
  // Captures `header` by reference, so each call tests the header just read. A slot already filled
  // is left alone, which makes the first match win.
  const auto first = [&header](std::optional<HeaderView>& slot, std::string_view name) {
    if (!slot && qorv_support::http::iequals(header.name, name)) slot = header;
  };
  try {
    while (next_header(block, header)) {
      if (header.name == ":event-type") out.event_type = header;
      first(out.message_type, ":message-type");
      first(out.exception_type, ":exception-type");
      first(out.error_code, ":error-code");
      first(out.error_message, ":error-message");
    }
  } catch (const FrameDecodeError&) {
    return std::nullopt;
  }
  return out;
}

// A header's text; a string's or bytes' in place, another type's made in `room`.
std::string_view header_view(const std::optional<HeaderView>& header, std::string_view absent,
                             std::string& room) {
  // The result may point into `room`, so it must be compared or copied before the same `room` is
  // passed again.
  if (!header) return absent;
  if (header->type == 6 || header->type == 7) return header->value;
  room = header_text(*header);
  return room;
}

}  // namespace

std::string default_endpoint(std::string_view region) {
  return "https://bedrock-runtime." + std::string(region) + ".amazonaws.com";
}

std::string model_path(std::string_view model_id, std::string_view operation) {
  // The id is encoded as one segment, so an id holding ":" or "/" cannot add path levels: "m:0"
  // with "converse" gives "/model/m%3A0/converse".
  return "/model/" + rest::path_segment(model_id) + "/" + std::string(operation);
}

std::string error_code(const ErrorResponse& response) {
  if (auto header = response.headers.get("x-amzn-ErrorType"); header && !header->empty()) {
    // Without a ":" find gives npos and the whole header is kept; "ThrottlingException:x" gives
    // "ThrottlingException".
    return std::string(header->substr(0, header->find(':')));
  }
  if (response.body && response.body->is_object()) {
    std::optional<std::string> type = text_field(*response.body, "__type");
    // "code" is tried only when "__type" is missing or not a string. An empty "__type" is not
    // replaced by it and leads to the status text below.
    if (!type) type = text_field(*response.body, "code");
    if (type && !type->empty()) {
      const std::size_t hash = type->rfind('#');
      // "ns#ValidationException" gives "ValidationException".
      return hash == std::string::npos ? *type : type->substr(hash + 1);
    }
  }
  return std::to_string(response.status);
}

std::optional<int> error_status(std::string_view code) {
  struct Row {
    std::string_view code;
    int status;
  };
  static constexpr std::array<Row, 12> ROWS = {{
      {"AccessDeniedException", 403},
      {"ConflictException", 400},
      {"InternalServerException", 500},
      {"ModelErrorException", 424},
      {"ModelNotReadyException", 429},
      {"ModelStreamErrorException", 424},
      {"ModelTimeoutException", 408},
      {"ResourceNotFoundException", 404},
      {"ServiceQuotaExceededException", 400},
      {"ServiceUnavailableException", 503},
      {"ThrottlingException", 429},
      {"ValidationException", 400},
  }};
  // Needed before the loop: substr(1) on an empty view throws std::out_of_range.
  if (code.empty()) return std::nullopt;
  // The text after the first letter must match exactly; the first letter may match as it is or in
  // lower case. For "throttlingException", 'T' - 'A' + 'a' is 't', so the ThrottlingException row
  // answers 429. A code in all capitals matches nothing.
  for (const Row& row : ROWS) {
    // The stream names its exceptions in camelCase: the same shapes.
    if (row.code.substr(1) == code.substr(1) &&
        (row.code[0] == code[0] || row.code[0] - 'A' + 'a' == code[0])) {
      return row.status;
    }
  }
  return std::nullopt;
}

const ErrorTable& error_table() {
  return *shared_error_table();
}

// ---- ConverseStream ----

Task<std::optional<Json>> ConverseStream::next() {
  std::optional<Json> payload = co_await next_payload();
  if (!payload) co_return std::nullopt;
  Json event = Json::object();
  // `type_` is read after the wait, when it names the event whose payload was just given.
  event[std::string(type_)] = std::move(*payload);
  co_return event;
}

Task<std::optional<Json>> ConverseStream::next_payload() {
  while (true) {
    if (at_ < batch_.size()) {
      // In a plain function: what one message needs takes no room in this frame, which the
      // reader allocates per event.
      if (std::optional<Json> payload = take_event()) co_return payload;
      // None means a message was skipped, not that the stream ended. take_event has already moved
      // `at_` past it, so the loop makes progress.
      continue;
    }
    // A read batch's room is not held through the wait for the next one.
    std::string().swap(batch_);
    // The offset belongs to the batch just dropped; kept, it would skip the start of the next one.
    at_ = 0;
    std::optional<Frame> frame = co_await stream_.next();
    if (!frame) {
      check_stopped();
      co_return std::nullopt;
    }
    batch_ = std::move(frame->data);
  }
}

// Both endings raise the same error type; truncated() only chooses the wording.
void ConverseStream::check_stopped() const {
  if (stopped_) return;
  throw ProviderError(*error_table().connection_type_name,
                      stream_.truncated()
                          ? "The event stream was cut inside a message, before its messageStop "
                            "event: the answer is incomplete."
                          : "The event stream ended before its messageStop event: the answer is "
                            "incomplete.");
}

std::optional<Json> ConverseStream::take_event() {
  // A view into `batch_`, which must stay unchanged until this function is done with the message.
  std::string_view rest = std::string_view(batch_).substr(at_);
  const std::optional<MessageView> message = next_message(rest);
  const std::optional<EventHeaders> headers =
      message ? read_headers(message->headers) : std::nullopt;
  // Covers both a message that cannot be read and a header block that cannot. As on the other
  // failing paths here, the stream is closed before the throw.
  if (!headers) {
    // Not what the batch decoder gives: its messages were checked whole.
    stream_.close();
    throw ProviderError(*error_table().connection_type_name,
                        "The event stream sent a message that cannot be decoded.");
  }
  // `rest` now starts behind the message: with a batch of 300 bytes, `at_` 100 and a message of
  // 120, 80 remain and `at_` becomes 220. Moving it before the message is interpreted means a
  // skipped one is not read again.
  at_ = batch_.size() - rest.size();
  std::string room;
  // A message without a ":message-type" counts as an event.
  const std::string_view type = header_view(headers->message_type, "event", room);
  if (type == "error") {
    stream_.close();
    // Both texts are copied into strings because the second call may overwrite `room`, where the
    // first view may point.
    std::string code(header_view(headers->error_code, "", room));
    std::string text(header_view(headers->error_message, "", room));
    throw stream_error(code, std::move(text), *this, std::nullopt);
  }
  // Settled now, because `type` may point into `room`, which the look-ups below reuse.
  const bool is_event = type == "event";
  const bool is_exception = type == "exception";
  std::optional<Json> payload;
  if (!message->payload.empty()) {
    bool too_deep = false;
    payload = rest::read_json(message->payload, &too_deep);
    if (!payload) {
      stream_.close();
      throw ProviderError(
          *error_table().connection_type_name,
          "The event stream sent a payload that " + rest::unreadable_json(too_deep) + ".");
    }
  } else {
    // An event with no payload still yields an object, so none keeps its one meaning of a skipped
    // message.
    payload = Json::object();
  }
  if (is_exception) {
    stream_.close();
    const std::string code(header_view(headers->exception_type, "", room));
    // Read before `payload` is moved into the error below. Without a message in the payload, the
    // exception type serves as the text.
    std::string text = body_message(payload).value_or(code);
    throw stream_error(code, std::move(text), *this, std::move(payload));
  }
  // The payload was parsed before this point, so an unreadable one raises even in a message that
  // would be skipped.
  if (!is_event) return std::nullopt;
  const std::string_view known = known_event(header_view(headers->event_type, "", room));
  if (known.empty()) return std::nullopt;
  // Does not stop the reading: a "metadata" event behind messageStop is still given. The flag only
  // lets the end of the body pass as a proper end.
  if (known == "messageStop") stopped_ = true;
  type_ = known;
  return payload;
}

// ---- Client ----

Client::Client(ClientOptions options)
    : rest::Client(detail::rest_options(options, default_endpoint(options.region_name))),
      region_(options.region_name) {
  // The resolved credentials are not at hand here, so the kind is read off the transport:
  // rest_options_of installs a SigV4Authorizer exactly when there is no bearer token.
  bearer_ = dynamic_cast<const SigV4Authorizer*>(transport().authorizer().get()) == nullptr;
}

// `auth` is what later resolutions are compared with; `rest` is the template each client copies.
// Published as pointer to const, a setup can be read by many clients without the lock.
struct ClientFactory::Setup {
  ResolvedAuth auth;
  rest::ClientOptions rest;
  std::string region;
  bool bearer = false;
};

Client::Client(const ClientFactory& factory) : Client(factory.setup()) {}

// `rest` is copied, not moved, since the factory keeps the setup for its next client. The copy
// holds the same authorizer pointer, which is how the signer is shared.
Client::Client(const std::shared_ptr<const ClientFactory::Setup>& setup)
    : rest::Client(rest::ClientOptions(setup->rest)),
      region_(setup->region),
      bearer_(setup->bearer) {}

Client::~Client() = default;

// ---- ClientFactory ----

ClientFactory::ClientFactory(ClientOptions options) : options_(std::move(options)) {}

// `options_` is not changed after construction, so it is copied without the lock; `setup_` can be
// replaced by a concurrent setup() and needs it. The copy gets a mutex of its own.
ClientFactory::ClientFactory(const ClientFactory& other) : options_(other.options_) {
  std::lock_guard lock(other.mutex_);
  setup_ = other.setup_;
}

ClientFactory::~ClientFactory() = default;

std::shared_ptr<const ClientFactory::Setup> ClientFactory::setup() const {
  std::shared_ptr<const Setup> kept;
  {
    // Held only to copy the pointer, so other threads do not wait while credentials are resolved.
    std::lock_guard lock(mutex_);
    kept = setup_;
  }
  // A kept setup had a valid region, so resolving first raises what Client(options) would.
  std::optional<ResolvedAuth> auth;
  if (kept) {
    auth = resolve_auth(options_.credentials);
    // Compares values, so changed keys fall through to a rebuild, while clients made earlier go on
    // with their own copies.
    if (same_auth(*auth, kept->auth)) return kept;
  }
  // A copy, because rest_options_of moves parts out of what it is given and `options_` must serve
  // later rebuilds.
  ClientOptions options = options_;
  check_region(options);
  // With no kept setup the region has been checked first, as in Client(options). After a mismatch
  // the credentials resolved above are used, not resolved a second time.
  if (!auth) auth = resolve_auth(options.credentials);
  auto made = std::make_shared<Setup>();
  // Copied, and the bearer flag read, before `auth` is moved into rest_options_of below.
  made->auth = *auth;
  made->bearer = auth->bearer_token.has_value();
  made->region = options.region_name;
  made->rest = rest_options_of(options, default_endpoint(options.region_name), std::move(*auth));
  // Two threads may both build a setup; the later one stays in `setup_`, and each caller still
  // gets a complete one.
  std::lock_guard lock(mutex_);
  setup_ = made;
  return made;
}

Task<Json> Client::converse(Json params) {
  const std::string id = take_model_id(params);
  const std::string path = model_path(id, "converse");
  rest::Query query;
  Json result = co_await request_json("POST", path, std::move(query), std::move(params));
  co_return result;
}

Task<ConverseStream> Client::converse_stream(Json params) {
  // Done in its own statement: the order in which call arguments are evaluated is not fixed, and
  // the id must be out of `params` before it is moved as the body.
  const std::string id = take_model_id(params);
  FrameStream frames =
      co_await stream("POST", model_path(id, "converse-stream"), std::move(params),
                      std::make_unique<EventStreamBatchDecoder>(), EVENT_STREAM_TYPE);
  co_return ConverseStream(std::move(frames));
}

Task<InvokeModelResponse> Client::invoke_model(std::string model_id, std::string body,
                                               std::string content_type, std::string accept) {
  if (model_id.empty()) {
    throw ProviderError("botocore.exceptions.ParamValidationError",
                        "Parameter validation failed:\nInvalid length for parameter modelId, "
                        "value: 0, valid min length: 1");
  }
  qorv_support::http::Request req = request("POST", model_path(model_id, "invoke"));
  // The body is passed through as bytes and not parsed, so the caller states its type and the type
  // wanted back.
  req.headers.set("Content-Type", std::move(content_type));
  req.headers.set("Accept", std::move(accept));
  req.body = std::move(body);
  qorv_support::http::Response response = co_await send(std::move(req));
  InvokeModelResponse out;
  // Copied into the answer, with "" when the response names no content type.
  out.content_type = std::string(response.headers.get("Content-Type").value_or(""));
  out.body = std::move(response.body);
  co_return out;
}

}  // namespace qorv_clients::aws::bedrock_runtime
