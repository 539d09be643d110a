/*
 * Sends HTTP requests for the provider clients and turns failures into their error types. Both
 * send and open_stream fill in the default limits, authorize, set the body reader and hand the
 * request to the HTTP client. An answer outside 2xx becomes a ProviderError through status_error,
 * which masks known credentials in the body, while other failures go through rethrow_transport.
 * FrameStream draws pieces of an open response through a decoder, hands out the frames one by one,
 * and maps failures in mid-stream by the same table.
 */
#include "qorv_clients/transport.hpp"

#include <algorithm>

#include "qorv_core/async_sync.hpp"

namespace qorv_clients {

using qorv_core::Json;
using qorv_core::Task;
using qorv_support::http::ErrorKind;

namespace {

// A table that names only connection errors does not lend that name to a timeout: a timeout
// without its own name falls through to the general one at the end.
std::string transport_name(const ErrorTable& errors, const qorv_support::http::Error& e) {
  // A closed client and an oversized body are our own conditions, not the provider's.
  if (e.kind() == ErrorKind::CLIENT_CLOSED || e.kind() == ErrorKind::RESPONSE_TOO_LARGE) {
    return transport_type_name(e.kind());
  }
  if (e.is_timeout() && errors.timeout_type_name) return *errors.timeout_type_name;
  if (!e.is_timeout() && errors.connection_type_name) return *errors.connection_type_name;
  return transport_type_name(e.kind());
}

[[noreturn]] void throw_broken_stream(const ErrorTable& errors, const char* what) {
  // A peer that breaks its framing: a broken stream, not a model answer.
  ProviderError out(errors.connection_type_name.value_or("httpx.RemoteProtocolError"), what);
  throw out;
}

// Made as an HTTP error so that it takes the same way through rethrow_transport, and gets the same
// name, as a closed HTTP client's own.
qorv_support::http::Error closed_client_error() {
  return qorv_support::http::Error(ErrorKind::CLIENT_CLOSED,
                                   "Cannot send a request, as the client has been closed.");
}

// A request handed on from a plain function: the callee's parameter is made on this stack and
// taken into the callee's frame at once, where a coroutine's own call would keep a second
// request in its frame until the answer's head.
Task<qorv_support::http::ResponseStream> start_stream(qorv_support::http::Client& http,
                                                      qorv_support::http::Request& request) {
  return http.stream(std::move(request));
}

// The opened response read through `decoder`: a frame that holds the opening, not a request.
Task<FrameStream> frames_of(Task<qorv_support::http::ResponseStream> opening,
                            std::unique_ptr<FrameDecoder> decoder,
                            std::shared_ptr<const ErrorTable> errors) {
  qorv_support::http::ResponseStream stream = co_await std::move(opening);
  co_return FrameStream(std::move(stream), std::move(decoder), std::move(errors));
}

}  // namespace

// Needs a non-null error. Cancellation is tested first so that it cannot turn into a provider
// error, and a type with no handler below leaves unchanged.
void rethrow_transport(const ErrorTable& errors, std::exception_ptr error) {
  if (qorv_core::is_cancellation(error)) qorv_core::rethrow_as_cancelled(error);
  try {
    std::rethrow_exception(error);
  } catch (const qorv_support::http::Error& e) {
    ProviderError out(transport_name(errors, e), e.what());
    throw out;
  } catch (const FrameTooLarge& e) {
    throw_broken_stream(errors, e.what());
  } catch (const FrameDecodeError& e) {
    throw_broken_stream(errors, e.what());
  } catch (const qorv_support::http::InvalidRequestValue& e) {
    // The caller's value, not the network: never a connection error.
    throw qorv_core::ValueError(e.what());
  }
}

ProviderError table_status_error(const ErrorTable& errors,
                                 const qorv_support::http::Response& response) {
  std::string name = errors.status_type_name ? errors.status_type_name(response.status)
                                             : std::string("httpx.HTTPStatusError");
  ProviderError e = qorv_clients::status_error(std::move(name), response);
  if (errors.read_response) {
    // A copy, so that a hook writing to the error does not change the body it is reading.
    const std::optional<Json> body = e.body;
    const ErrorResponse whole{response.status, response.headers, body};
    errors.read_response(e, whole);
  }
  return e;
}

// ---- FrameStream ----

struct FrameStream::State {
  // The constructor fills the first three members by position, so they must stay first and in this
  // order.
  qorv_support::http::ResponseStream stream;
  std::unique_ptr<FrameDecoder> decoder;
  std::shared_ptr<const ErrorTable> errors;
  std::vector<Frame> pending{};
  // Index of the next frame to hand out; the entries of `pending` before it have been moved from.
  std::size_t next_pending = 0;
  // No further piece will be read, though `pending` may still hold frames.
  bool ended = false;
  bool truncated = false;
};

FrameStream::FrameStream(qorv_support::http::ResponseStream stream,
                         std::unique_ptr<FrameDecoder> decoder,
                         std::shared_ptr<const ErrorTable> errors)
    : state_(std::make_unique<State>(
          State{std::move(stream), std::move(decoder), std::move(errors)})) {}
// Defaulted here, where State is a complete type, as unique_ptr needs to destroy it. A moved-from
// stream has no state: close() allows for that, while the other methods need a live one.
FrameStream::FrameStream(FrameStream&&) noexcept = default;
FrameStream& FrameStream::operator=(FrameStream&&) noexcept = default;
FrameStream::~FrameStream() = default;

Task<std::optional<Frame>> FrameStream::next() {
  State& s = *state_;
  // A piece may complete no frame, and then the loop reads on. If it completes three, this call
  // returns the first and the next two calls return the others without waiting.
  while (true) {
    // Unnamed: a named frame would take room in the frame every waiting stream holds.
    if (s.next_pending < s.pending.size()) co_return std::move(s.pending[s.next_pending++]);
    s.pending.clear();
    // As the decoder's: a burst's room is not held through the wait for the next piece.
    if (s.pending.capacity() > 1) std::vector<Frame>().swap(s.pending);
    s.next_pending = 0;
    // Tested only after `pending` has run out, so that frames the decoder gives up at the very end
    // are still delivered.
    if (s.ended) co_return std::nullopt;
    std::exception_ptr failure;
    try {
      std::optional<std::string> piece = co_await s.stream.next();
      if (!piece) {
        s.ended = true;
        // finish may add last frames, which the next turn of the loop hands out. The decoder is
        // asked whether it is incomplete only after that.
        s.decoder->finish(s.pending);
        s.truncated = s.decoder->incomplete();
      } else {
        s.decoder->feed(*piece, s.pending);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Marked ended first, so a later next() gives nullopt and does not read the broken stream
      // again. Frames already decoded from the failing piece are dropped.
      s.ended = true;
      s.pending.clear();
      s.stream.close();
      rethrow_transport(*s.errors, failure);
    }
  }
}

// Becomes true only when the body ends by itself and leaves the decoder incomplete; a failure or
// close() does not set it.
bool FrameStream::truncated() const noexcept {
  return state_->truncated;
}
// Can be true while frames are still waiting, so a reader should loop until next() gives nullopt
// and not stop on this.
bool FrameStream::ended() const noexcept {
  return state_->ended;
}
// Drops undelivered frames as well, so next() gives nullopt afterwards. May be called more than
// once and on a moved-from stream.
void FrameStream::close() noexcept {
  if (!state_) return;
  state_->ended = true;
  state_->pending.clear();
  state_->stream.close();
}
int FrameStream::status() const noexcept {
  return state_->stream.status();
}
const qorv_support::http::Headers& FrameStream::headers() const noexcept {
  return state_->stream.headers();
}

// ---- Transport ----

std::shared_ptr<qorv_support::http::Client> make_unpooled_http() {
  qorv_support::http::ClientOptions options;
  options.timeout = std::nullopt;  // each request carries its transport's own
  options.max_idle_per_origin = 0;
  return std::make_shared<qorv_support::http::Client>(std::move(options));
}

// A shared error table wins over the one given by value, which is moved into a table of its own
// only when there is no shared one.
Transport::Transport(TransportOptions options)
    : http_(std::move(options.http)),
      timeout_(options.timeout),
      max_body_size_(options.max_body_size),
      max_decompression_ratio_(options.max_decompression_ratio),
      errors_(options.shared_errors
                  ? std::move(options.shared_errors)
                  : std::make_shared<const ErrorTable>(std::move(options.errors))),
      authorizer_(std::move(options.authorizer)) {
  if (authorizer_) {
    // Asked once, here. Credentials an authorizer makes later are covered by the header values
    // that authorize() collects for each request.
    for (auto& secret : authorizer_->secrets()) options.secrets.push_back(std::move(secret));
  }
  for (auto& secret : options.secrets) {
    // Very short texts are passed over, since masking them would also hit ordinary words in a
    // body. The search below drops a secret given both in the options and by the authorizer.
    if (secret.reveal().size() < MIN_SCRUBBED_SECRET) continue;
    if (std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end()) {
      secrets_.push_back(std::move(secret));
    }
  }
  if (!http_) {
    qorv_support::http::ClientOptions http_options;
    http_options.timeout = std::nullopt;  // each request carries the transport's own
    http_ = std::make_shared<qorv_support::http::Client>(std::move(http_options));
    // Set only for a client made here; one that was passed in may serve others, so neither close()
    // nor the destructor closes it.
    owns_http_ = true;
  }
}

Transport::~Transport() {
  // A destructor cannot await, hence close_now() and not close().
  if (owns_http_ && http_) http_->close_now();
}

// Fills only what the request leaves unset: a request with its own timeout keeps it and still gets
// the transport's size limits.
void Transport::prepare(qorv_support::http::Request& request) const {
  if (!request.timeout) request.timeout = timeout_;
  if (!request.max_body_size) request.max_body_size = max_body_size_;
  if (!request.max_decompression_ratio) request.max_decompression_ratio = max_decompression_ratio_;
}

// Call only with an authorizer set. `sent` receives the credential values placed on this request,
// so that status_error can mask them if the service echoes them.
Task<void> Transport::authorize(qorv_support::http::Request& request, const StreamedBody* body,
                                std::vector<std::string>& sent) const {
  AuthRequest view(request, body);
  co_await authorizer_->authorize(view);
  sent = view.take_credential_values();
}

Task<qorv_support::http::Response> Transport::send(qorv_support::http::Request request,
                                                   const StreamedBody* body) const {
  prepare(request);
  std::exception_ptr failure;
  std::vector<std::string> sent;
  try {
    // Thrown inside the try, so that a closed transport reaches the caller as a mapped error like
    // other failures.
    if (closed_) throw closed_client_error();
    // The direct way is tried first; the coroutine runs, and `sent` is filled, only when
    // authorize_now returns false.
    if (authorizer_ && !authorizer_->authorize_now(request)) {
      co_await authorize(request, body, sent);
    }
    // Done after authorization, which is handed the body too, so that sending starts with a reader
    // taken for it alone.
    if (body && body->rewind) request.body_reader = body->rewind();
    qorv_support::http::Response response = co_await http_->send(std::move(request));
    if (!response.is_success()) throw status_error(response, sent);
    co_return response;
  } catch (const ProviderError&) {
    // Already in its final form, whether from the status check above or from the authorizer, so it
    // skips the mapping below.
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  rethrow(failure);
}

Task<qorv_support::http::ResponseStream> Transport::open_stream(qorv_support::http::Request request,
                                                                const StreamedBody* body) const {
  prepare(request);
  std::exception_ptr failure;
  std::vector<std::string> sent;
  // An error status's body is read and raised in a frame of its own: the whole response
  // takes no room in this one, which every stream holds until its head.
  auto raise_status = [this](qorv_support::http::ResponseStream& stream,
                             const std::vector<std::string>& texts) -> Task<void> {
    qorv_support::http::Response whole = co_await stream.read_all();
    throw status_error(whole, texts);
  };
  try {
    if (closed_) throw closed_client_error();
    if (authorizer_ && !authorizer_->authorize_now(request)) {
      co_await authorize(request, body, sent);
    }
    if (body && body->rewind) request.body_reader = body->rewind();
    qorv_support::http::ResponseStream stream = co_await start_stream(*http_, request);
    // On success the stream is returned with its body still unread. Any other status, a 304 for
    // example, has its body read whole and raised as an error.
    if (stream.status() >= 200 && stream.status() < 300) co_return stream;
    co_await raise_status(stream, sent);
  } catch (const ProviderError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  rethrow(failure);
}

// The Transport must outlive the returned task, since open_stream runs on it. The FrameStream then
// holds its own share of the error table.
Task<FrameStream> Transport::open_frames(qorv_support::http::Request request,
                                         std::unique_ptr<FrameDecoder> decoder) const {
  // No frame of its own: the request goes straight into open_stream's.
  return frames_of(open_stream(std::move(request)), std::move(decoder), errors_);
}

Task<FrameStream> Transport::open_sse(qorv_support::http::Request request) const {
  std::unique_ptr<FrameDecoder> decoder = std::make_unique<SseDecoder>();
  return open_frames(std::move(request), std::move(decoder));
}

ProviderError Transport::status_error(const qorv_support::http::Response& response) const {
  return status_error(response, {});
}

ProviderError Transport::status_error(const qorv_support::http::Response& response,
                                      const std::vector<std::string>& sent) const {
  // The fixed secrets, then what an authorizer set on this request: each header value whole
  // and its last word (the token after a scheme such as "Bearer ").
  std::vector<std::string_view> texts;
  // The texts are views into secrets_ and `sent`, so that no further copies of the credentials are
  // made here.
  for (const auto& secret : secrets_) texts.push_back(secret.reveal());
  for (const std::string& value : sent) {
    texts.push_back(value);
    // "Bearer abcdefghijkl" is searched for whole and also as "abcdefghijkl", as a service may
    // echo the token without its scheme.
    if (auto space = value.rfind(' '); space != std::string::npos) {
      texts.push_back(std::string_view(value).substr(space + 1));
    }
  }
  // A first pass only looks, so the response is copied only when there is something to mask.
  bool echoed = false;
  for (std::string_view text : texts) {
    if (text.size() < MIN_SCRUBBED_SECRET) continue;
    echoed = echoed || response.body.find(text) != std::string::npos;
  }
  if (!echoed) return table_status_error(*errors_, response);
  qorv_support::http::Response scrubbed = response;
  for (std::string_view text : texts) {
    if (text.size() < MIN_SCRUBBED_SECRET) continue;
    // The search goes on behind the inserted mask, so a text that occurs in the mask itself cannot
    // make this loop endless.
    for (auto at = scrubbed.body.find(text); at != std::string::npos;
         at = scrubbed.body.find(text, at + std::string_view(qorv_core::Secret::MASK).size())) {
      scrubbed.body.replace(at, text.size(), qorv_core::Secret::MASK);
    }
  }
  return table_status_error(*errors_, scrubbed);
}

void Transport::rethrow(std::exception_ptr error) const {
  rethrow_transport(*errors_, error);
}

Task<void> Transport::close() {
  if (closed_) co_return;
  // Set before the wait, so that new requests are refused while the client closes. A second
  // close() returns at once, without waiting for the first.
  closed_ = true;
  if (owns_http_) co_await http_->close();
}

bool Transport::is_closed() const noexcept {
  return closed_;
}

}  // namespace qorv_clients
