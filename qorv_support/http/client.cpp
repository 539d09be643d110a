#include "qorv_support/http/client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "qorv_support/http/content_decoder.hpp"
#include "qorv_support/net/cancellation.hpp"
#include "qorv_support/net/deadline.hpp"
#include "qorv_support/net/reactor.hpp"
#include "qorv_support/net/url.hpp"

namespace qorv_support::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Clears the awaiting coroutine's record of a cancellation it has just observed (inline: an
// awaited helper would raise the record instead).
#define QORV_HTTP_CANCELLATION_OBSERVED() \
  (co_await ::boost::asio::this_coro::cancellation_state).clear()

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t READ_CHUNK = 16 * 1024;
constexpr std::uint64_t REDIRECT_DRAIN_LIMIT = 1024 * 1024;
constexpr std::size_t HEADER_LIMIT = 64 * 1024;
// Interim (1xx) responses accepted before the final one: each restarts the per-wait time-out,
// so a server trickling them must not hold the call forever.
constexpr int MAX_INFORMATIONAL_RESPONSES = 10;
// A declared Content-Length is only a hint: never reserve more than this up front.
constexpr std::size_t MAX_RESERVE = 1024 * 1024;
// Compressed bytes decoded at a time (gzip expands at most about 1032 times).
constexpr std::size_t DECODE_SLICE = 4096;
// Headers that carry credentials whatever the caller marks.
constexpr std::array<std::string_view, 5> CREDENTIAL_HEADERS = {
    "Authorization", "Proxy-Authorization", "Cookie", "api-key", "x-api-key"};
// Time-outs are given in whole milliseconds: one that ends within a millisecond after an
// enclosing deadline is that deadline's own setting (a retry's time-out given to its client).
constexpr Duration DEADLINE_TOLERANCE{1};

enum class Phase { CONNECT, HANDSHAKE, WRITE, READ_HEAD, READ_BODY };

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

class ContextPool;

// One keep-alive connection. Registered with its pool for as long as it lives, so closing the
// client, or the context's shutdown, can abort whatever it is doing.
struct Connection {
  Connection(ContextPool* pool_, std::string origin_, std::string peer_)
      : pool(pool_),
        origin(std::move(origin_)),
        peer(std::move(peer_)),
        self_ref(std::make_shared<Connection*>(this)) {
    // Only framing waits here unparsed (a header, a chunk line, trailers): body bytes are
    // handed on as they are parsed. The bound keeps a peer that never ends a line from
    // growing it without end.
    buffer.max_size(HEADER_LIMIT + READ_CHUNK);
  }
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
  void abort() noexcept {
    error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().socket().close(ec);
  }
  // Bounds the next operation by `t` (its pool's ticker watches it), unless the deadline
  // the caller runs under ends it first: that deadline's owner then cancels it, and the
  // caller sees its error, never a time-out of ours racing it.
  void set_timeout(const std::optional<Duration>& t);
  // Ends the bound started by set_timeout; an operation that failed because the ticker
  // aborted the socket reports a time-out.
  error_code settle(error_code ec) {
    timeout.reset();
    if (ec && timed_out) return beast::error::timeout;
    return ec;
  }

  // True when the idle peer has neither closed nor sent anything unasked.
  bool looks_alive() {
    char c;
    ssize_t r = ::recv(lowest().socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // Sends at once what the socket takes, without waiting (plain connections; 0 over TLS, whose
  // records only the stream can write). A request that fits the send buffer then needs no
  // asynchronous operation, whose completion would go once round the event loop.
  template <typename Buffers>
  std::size_t send_now(const Buffers& bufs, error_code& ec) {
    if (tls) return 0;
    std::size_t n = plain->socket().write_some(bufs, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    return n;
  }

  template <typename F>
  auto visit(F&& f) {
    return tls ? f(*tls) : f(*plain);
  }
  // What reads go to: the TLS stream, or a plain connection's socket itself (the stream's
  // per-operation bookkeeping serves time-outs this client does not use).
  template <typename F>
  auto visit_reader(F&& f) {
    return tls ? f(*tls) : f(plain->socket());
  }

  ContextPool* pool;  // outlives the connection: held by the client, which its users hold
  std::string origin;
  std::string peer;  // host:port, for messages
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  Clock::time_point idle_since{};
  bool reused = false;
  bool clean = false;  // the last exchange on it ended complete
  std::optional<Duration> timeout;
  Clock::time_point started{};
  // The deadline of the request's caller (net::deadline_of), for the request in progress.
  std::shared_ptr<const net::Deadline> outer;
  bool timed_out = false;
  // The awaiting coroutine was cancelled while an operation of this connection was in flight
  // (or had completed without its handler having run): the connection is aborted.
  bool cancelled = false;
  // Lets a cancellation handler see that the connection is gone.
  std::shared_ptr<Connection*> self_ref;
};

// A request URL parsed once, with the texts every exchange derives from it.
struct UrlTarget {
  net::Endpoint ep;
  std::string origin;
  std::string url;
  std::string host_header;
  std::string peer;  // host:port, for messages
};

// One client's connections on one execution context: those in flight and the idle ones, and
// the ticker that bounds their waits. Sockets and timers belong to the context they were made
// on, so this is that context's state: `ContextPools` drops it when the context shuts down,
// while the context still exists; a client used on another context gets a pool there, and a
// client destroyed after a context touches nothing of it.
class ContextPool : public std::enable_shared_from_this<ContextPool> {
 public:
  explicit ContextPool(asio::execution_context& c) : ctx(&c) {}
  ~ContextPool() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    idle.clear();
  }

  // Time-outs: one coarse ticker per pool checks every connection that is waiting, instead of
  // a timer armed and cancelled per operation (two system calls and a completion each time).
  // It runs only while some operation is bounded, so it never keeps the caller's event loop
  // alive for long; a time-out fires up to one tick late.
  void watch(const asio::any_io_executor& ex, Duration timeout) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (detached) return;
    Duration wanted = std::clamp(timeout / 8, Duration(1), Duration(50));
    if (ticking && wanted >= tick) return;
    tick = wanted;
    if (!ticker) ticker.emplace(ex);
    ticking = true;
    arm_ticker();
  }
  void arm_ticker() {
    ticker->expires_after(tick);
    ticker->async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->on_tick();
    });
  }
  void on_tick() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (detached || !ticker) return;
    auto now = Clock::now();
    bool waiting = false;
    for (Connection* c : active) {
      if (!c->timeout) continue;
      if (now - c->started >= *c->timeout) {
        c->timed_out = true;
        c->timeout.reset();
        c->abort();
      } else {
        waiting = true;
      }
    }
    if (waiting) {
      arm_ticker();
    } else {
      ticking = false;
    }
  }

  void add_active(Connection* c) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    active.insert(c);
  }
  void remove_active(Connection* c) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    active.erase(c);
    stop_ticker_when_idle();
  }
  // Once no connection waits under a time-out the ticker stops: an armed wait would hold the
  // caller's event loop (its run() would return only when the wait ends). Checked as a
  // request ends, not after every operation.
  void stop_ticker_when_idle() {
    if (!ticking) return;
    for (Connection* c : active) {
      if (c->timeout) return;
    }
    ticking = false;
    ticker->cancel();
  }

  std::unique_ptr<Connection> acquire(const std::string& origin, Duration keepalive_expiry) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    auto it = idle.find(origin);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    auto now = Clock::now();
    while (!list.empty()) {
      std::unique_ptr<Connection> c = std::move(list.back());
      list.pop_back();
      if (now - c->idle_since <= keepalive_expiry && c->looks_alive()) return c;
    }
    return nullptr;
  }

  void release(std::unique_ptr<Connection> c, const ClientOptions& options, bool closed) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (detached || closed || c->buffer.size() != 0 || options.max_idle_per_origin == 0) return;
    const auto now = Clock::now();
    c->idle_since = now;
    c->reused = true;
    c->outer.reset();
    // While other requests are in flight, a run of them may end before the requests waiting
    // for their slots start: keep connections up to the most that were busy at once since the
    // pool was last at rest, so those requests reuse them instead of closing and reopening one
    // each. At rest the cap holds.
    const std::size_t busy = active.size() - idle_count() - 1;
    busy_peak = std::max(busy_peak, busy + 1);
    const std::size_t keep = busy == 0 ? options.max_idle_per_origin
                                       : std::max(options.max_idle_per_origin, busy_peak - busy);
    if (busy == 0) busy_peak = 0;
    auto& list = idle[c->origin];
    while (!list.empty() &&
           (list.size() >= keep || now - list.front()->idle_since > options.keepalive_expiry)) {
      list.erase(list.begin());
    }
    list.push_back(std::move(c));
    stop_ticker_when_idle();
  }

  // The client was closed: requests in flight end cancelled, idle connections close.
  void close_all() noexcept {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (detached) return;
    for (Connection* c : active) c->abort();
    idle.clear();
    if (ticker) {
      ticking = false;
      ticker->cancel();
    }
  }

  // The context shuts down: whatever of it this pool holds goes now. Connections still owned by
  // a request close with the coroutine frames the context destroys next.
  void detach() noexcept {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (detached) return;
    idle.clear();
    for (Connection* c : active) c->abort();
    ticker.reset();
    ticking = false;
    detached = true;
  }

  std::size_t idle_count() const noexcept {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    std::size_t n = 0;
    for (const auto& [_, list] : idle) n += list.size();
    return n;
  }

  // Recursive: a connection dropped while the lock is held (an evicted or expired idle one)
  // unregisters itself under it.
  mutable std::recursive_mutex mutex;
  asio::execution_context* ctx;
  std::atomic<bool> detached{false};
  // Declared before `idle`: pooled connections unregister themselves while it is cleared.
  std::unordered_set<Connection*> active;
  // The most connections busy at once since none was (see release).
  std::size_t busy_peak = 0;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle;
  std::optional<asio::steady_timer> ticker;
  Duration tick{50};
  bool ticking = false;
};

// The pools of every client on one execution context, detached at its shutdown.
class ContextPools final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ContextPools(asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<ContextPool>& pool) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pools_.size() >= prune_at_) {
      std::erase_if(pools_, [](const std::weak_ptr<ContextPool>& w) { return w.expired(); });
      prune_at_ = std::max<std::size_t>(16, pools_.size() * 2);
    }
    pools_.push_back(pool);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<ContextPool>> pools;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pools.swap(pools_);
    }
    for (auto& w : pools) {
      if (auto pool = w.lock()) pool->detach();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<ContextPool>> pools_;
  std::size_t prune_at_ = 16;
};

class ClientState {
 public:
  explicit ClientState(ClientOptions o) : options(std::move(o)) {}

  // This client's pool on the context `ex` belongs to, made on first use there. Clients are
  // used on one or two contexts: a short list.
  ContextPool& pool_for(const asio::any_io_executor& ex) {
    asio::execution_context& ctx = asio::query(ex, asio::execution::context);
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = pools.begin(); it != pools.end();) {
      // A detached pool's context is gone; a new context may have its address.
      if ((*it)->detached) {
        it = pools.erase(it);
      } else if ((*it)->ctx == &ctx) {
        return **it;
      } else {
        ++it;
      }
    }
    auto pool = std::make_shared<ContextPool>(ctx);
    asio::use_service<ContextPools>(ctx).add(pool);
    pools.push_back(pool);
    return *pool;
  }

  void release(std::unique_ptr<Connection> c) {
    ContextPool* pool = c->pool;
    pool->release(std::move(c), options, closed);
  }

  void close_all() noexcept {
    closed = true;
    std::vector<std::shared_ptr<ContextPool>> all;
    {
      std::lock_guard<std::mutex> lock(mutex);
      all = pools;
    }
    for (auto& pool : all) pool->close_all();
  }

  // The process's context for these settings: a client made per call neither reads the
  // certificate store again nor loses the sessions that let its handshake resume.
  asio::ssl::context& tls_context() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!tls_ctx) tls_ctx = net::shared_client_tls_context(options.tls);
    return *tls_ctx;
  }

  // A client speaks to a few URLs over and over: each is parsed once. A URL that fails to
  // parse is not kept, and the cache is bounded (clients that vary the path, such as file
  // ids, only refill it).
  std::shared_ptr<const UrlTarget> target(const std::string& url);

  std::size_t idle_count() const noexcept {
    std::vector<std::shared_ptr<ContextPool>> all;
    {
      std::lock_guard<std::mutex> lock(mutex);
      all = pools;
    }
    std::size_t n = 0;
    for (const auto& pool : all) {
      if (!pool->detached) n += pool->idle_count();
    }
    return n;
  }

  ClientOptions options;
  // Guards the pools, the TLS context and the URL cache: a client may be shared by the threads
  // of several contexts; each pool is used by its own context.
  mutable std::mutex mutex;
  std::shared_ptr<asio::ssl::context> tls_ctx;
  std::vector<std::shared_ptr<ContextPool>> pools;
  std::unordered_map<std::string, std::shared_ptr<const UrlTarget>> targets;
  static constexpr std::size_t MAX_TARGETS = 64;
  // The hash of the last URL asked for once: a URL is cached at its second use, so a client
  // made for one call (thousands of streams each hold one) keeps none.
  std::size_t seen_once = 0;
  std::atomic<bool> closed{false};
};

Connection::~Connection() {
  // OpenSSL drops the session of a connection freed without a close_notify, as one that
  // failed must not be resumed; one that ended cleanly keeps it for the next handshake.
  if (tls && clean) SSL_set_shutdown(tls->native_handle(), SSL_SENT_SHUTDOWN);
  *self_ref = nullptr;
  pool->remove_active(this);
}

void Connection::set_timeout(const std::optional<Duration>& t) {
  timeout = t;
  if (!t) return;
  started = Clock::now();
  if (outer && outer->ends_before(started + *t + DEADLINE_TOLERANCE)) {
    timeout.reset();
    return;
  }
  pool->watch(lowest().get_executor(), *t);
}

namespace {

[[noreturn]] void fail(const ClientState& client, Phase phase, const error_code& ec,
                       const std::string& peer, bool body_started = false) {
  if (ec == asio::error::operation_aborted) {
    net::raise_cancelled(client.closed ? "The HTTP client was closed while a request to " + peer +
                                             " was in flight"
                                       : "The request to " + peer + " was cancelled");
  }
  if (ec == beast::error::timeout) {
    switch (phase) {
      case Phase::CONNECT:
      case Phase::HANDSHAKE:
        throw Error(ErrorKind::CONNECT_TIMEOUT, "Timed out connecting to " + peer);
      case Phase::WRITE:
        throw Error(ErrorKind::WRITE_TIMEOUT, "Timed out sending the request to " + peer);
      case Phase::READ_HEAD:
        throw Error(ErrorKind::READ_TIMEOUT, "Timed out waiting for the response from " + peer);
      case Phase::READ_BODY:
        throw Error(ErrorKind::READ_TIMEOUT,
                    "Timed out waiting for response body data from " + peer);
    }
  }
  switch (phase) {
    case Phase::CONNECT:
      throw Error(ErrorKind::CONNECT_ERROR, "Cannot connect to " + peer + ": " + ec.message());
    case Phase::HANDSHAKE:
      throw Error(ErrorKind::CONNECT_ERROR,
                  "TLS handshake with " + peer + " failed: " + ec.message());
    case Phase::WRITE:
      throw Error(ErrorKind::WRITE_ERROR,
                  "Sending the request to " + peer + " failed: " + ec.message());
    case Phase::READ_HEAD:
    case Phase::READ_BODY:
      break;
  }
  bool truncated = ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
                   ec == asio::ssl::error::stream_truncated || ec == asio::error::eof;
  if (truncated) {
    if (phase == Phase::READ_HEAD && !body_started) {
      throw Error(ErrorKind::REMOTE_PROTOCOL_ERROR,
                  "Server " + peer + " disconnected without sending a complete response header");
    }
    throw Error(ErrorKind::REMOTE_PROTOCOL_ERROR,
                "Connection to " + peer + " closed before the response body was complete");
  }
  if (ec == bhttp::error::header_limit) {
    throw Error(ErrorKind::REMOTE_PROTOCOL_ERROR, "Response header from " + peer + " is too large");
  }
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
    throw Error(ErrorKind::REMOTE_PROTOCOL_ERROR,
                "Malformed response from " + peer + ": " + ec.message());
  }
  throw Error(ErrorKind::READ_ERROR,
              "Reading the response from " + peer + " failed: " + ec.message());
}

// Whether a failure on a reused connection means the peer had dropped it while idle,
// so the request may be sent again on a fresh one.
bool is_stale_failure(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated;
}

inline auto unbound_awaitable() {
  return asio::bind_cancellation_slot(asio::cancellation_slot(), tuple_awaitable);
}
using UnboundToken = decltype(unbound_awaitable());

// Holds the connection's cancellation handler in the awaiting coroutine's slot for one
// operation. The operation itself gets no slot: a multi-step Beast operation hands the slot
// to each step in turn, and a signal that falls between two steps would be lost. Aborting the
// socket ends whatever step is running or comes next; a cancellation that arrives after the
// operation completed (its handler not yet run) still marks the connection.
class CancelScope {
 public:
  CancelScope(asio::cancellation_slot slot, Connection& conn) : slot_(slot) {
    if (!slot_.is_connected()) return;
    slot_.assign([ref = conn.self_ref](asio::cancellation_type type) {
      Connection* c = *ref;
      if (!c || (type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                         asio::cancellation_type::total)) == asio::cancellation_type::none) {
        return;
      }
      c->cancelled = true;
      c->abort();
    });
  }
  ~CancelScope() {
    if (slot_.is_connected()) slot_.clear();
  }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  asio::cancellation_slot slot_;
};

// One operation on `conn` under a CancelScope, for a coroutine that awaits the operation
// itself: begin() before it, end() after. A cancellation ends it with operation_aborted and
// counts as observed: the coroutine's record of it is cleared, so that the caller's clean-up
// may await again. The reads use it directly, without a coroutine frame of guarded()'s own.
class Guard {
 public:
  Guard(asio::cancellation_state cs, Connection& conn) : cs_(cs), conn_(conn) {}
  // False when the caller was cancelled already: nothing may start, the connection is aborted.
  bool begin() {
    if (cs_.cancelled() == asio::cancellation_type::none && !conn_.cancelled) {
      scope_.emplace(cs_.slot(), conn_);
      return true;
    }
    conn_.cancelled = true;
    conn_.abort();
    return false;
  }
  template <typename Result>
  void end(Result& out) {
    scope_.reset();
    if (conn_.cancelled) {
      cs_.clear();
      std::get<0>(out) = asio::error::operation_aborted;
      conn_.timed_out = false;
    }
  }

 private:
  asio::cancellation_state cs_;
  Connection& conn_;
  std::optional<CancelScope> scope_;
};

// Awaits `start(token)` (an operation on `conn`) under a Guard.
template <typename F>
auto guarded(Connection& conn, F start) -> std::invoke_result_t<F, UnboundToken> {
  auto cs = co_await asio::this_coro::cancellation_state;
  Guard guard(cs, conn);
  typename std::invoke_result_t<F, UnboundToken>::value_type out{};
  if (guard.begin()) out = co_await start(unbound_awaitable());
  guard.end(out);
  co_return out;
}

std::string format_head(const Request& r, const UrlTarget& t, bool chunked,
                        std::uint64_t length) {
  if (!is_header_token(r.method)) throw InvalidRequestValue("Invalid HTTP method");
  std::string head;
  head.reserve(256);
  head.append(r.method).append(" ").append(t.ep.target).append(" HTTP/1.1\r\n");
  if (!r.headers.contains("Host")) head.append("Host: ").append(t.host_header).append("\r\n");
  for (const auto& [name, value] : r.headers) {
    // The value is never echoed: it may be a credential.
    check_header(name, value);
    // Framing is ours: a caller's length that disagrees with the body would desynchronise
    // the connection.
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding")) continue;
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (chunked) {
    head.append("Transfer-Encoding: chunked\r\n");
  } else if (auto written = written_content_length(r.method, false, length, length)) {
    head.append("Content-Length: ").append(std::to_string(*written)).append("\r\n");
  }
  head.append("\r\n");
  return head;
}

// Writes `bufs` under the connection's time-out.
asio::awaitable<error_code> timed_write(Connection& conn, const std::optional<Duration>& timeout,
                                        std::array<asio::const_buffer, 3> bufs) {
  conn.set_timeout(timeout);
  auto [ec, n] = co_await guarded(conn, [&](auto token) {
    return conn.visit([&](auto& s) { return asio::async_write(s, bufs, std::move(token)); });
  });
  (void)n;
  co_return conn.settle(ec);
}

}  // namespace

namespace {

// Keeps header fields in wire order with their spelling (Beast's own containers group
// repeated names) and hands body bytes, chunk framing removed, straight to a sink.
class WireParser final : public bhttp::basic_parser<false> {
 public:
  WireParser(Response& head, std::uint64_t& received, std::optional<std::uint64_t> limit)
      : head_(head), received_(received), limit_(limit) {}

  std::string* sink = nullptr;
  bool too_large = false;
  bool framing_too_large = false;
  void set_limit(std::optional<std::uint64_t> limit) { limit_ = limit; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, beast::string_view reason, int, error_code&) override {
    head_.status = code;
    head_.reason.assign(reason.data(), reason.size());
    head_.headers = Headers();
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    head_.headers.add(std::string(name), std::string(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view extensions,
                            error_code& ec) override {
    if (extensions.size() > HEADER_LIMIT) {
      framing_too_large = true;
      ec = bhttp::error::bad_chunk_extension;
    }
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(beast::string_view body, error_code& ec) {
    received_ += body.size();
    if (limit_ && received_ > *limit_) {
      too_large = true;
      ec = bhttp::error::body_limit;
      return 0;
    }
    sink->append(body.data(), body.size());
    return body.size();
  }

  Response& head_;
  std::uint64_t& received_;
  std::optional<std::uint64_t> limit_;
};

}  // namespace

namespace {

// Where the response header ends in `data`: just past the empty line that closes it, bare LF
// line ends accepted; npos while it is incomplete.
std::size_t header_end(std::string_view data) {
  for (std::size_t i = data.find('\n'); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

// The header with CRLF line ends and a status line that has its reason-phrase separator, as
// the strict parser wants it. Peers that end lines with a bare LF or send "HTTP/1.1 200" are
// common enough that every mainstream client reads them.
std::string normalised_header(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + 64);
  bool first = true;
  while (!raw.empty()) {
    std::size_t nl = raw.find('\n');
    std::string_view line = raw.substr(0, nl);
    raw.remove_prefix(nl == std::string_view::npos ? raw.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.append(line);
    // "HTTP/1.1 200": the status code is the last thing on the line.
    if (first && line.size() == 12 && line.substr(0, 5) == "HTTP/" && line[8] == ' ') {
      out.push_back(' ');
    }
    first = false;
    out.append("\r\n");
  }
  return out;
}

}  // namespace

// One response being read: the connection, the parser and what the caller asked for.
class StreamState {
 public:
  StreamState(std::shared_ptr<ClientState> c, std::unique_ptr<Connection> conn_)
      : client(std::move(c)), conn(std::move(conn_)) {}

  asio::awaitable<void> read_head(bool head_request);
  // A plain connection's socket: reads into the buffer what it holds now, without waiting
  // (would_block when it holds nothing).
  error_code read_now() {
    error_code ec;
    std::size_t n = conn->plain->socket().read_some(conn->buffer.prepare(READ_CHUNK), ec);
    conn->buffer.commit(n);
    return ec;
  }

  // Appends the next body bytes to `sink`; 0 at the end.
  asio::awaitable<std::size_t> read_some(std::string& sink);
  asio::awaitable<void> read_rest(std::string& out) {
    reserve_for(out);
    // Bytes that came with the header go through the parser first.
    while (!done && conn && conn->buffer.size() > 0) {
      parser->sink = decoder ? &raw : &out;
      if (parse_buffered(out, out.size()) == 0) break;
    }
    if (std::optional<std::uint64_t> left = declared_left()) {
      co_await read_declared(out, *left);
      co_return;
    }
    for (;;) {
      std::size_t n = co_await read_some(out);
      if (n == 0) break;
    }
  }
  // What remains of a body framed by its Content-Length and sent as is, once the buffer holds
  // none of it; none for any other body (chunked, to the close, encoded) or none left.
  std::optional<std::uint64_t> declared_left() const {
    if (done || !conn || !parser || decoder || conn->buffer.size() > 0 || parser->chunked()) {
      return std::nullopt;
    }
    boost::optional<std::uint64_t> left = parser->content_length_remaining();
    if (!left || *left == 0) return std::nullopt;
    return *left;
  }
  asio::awaitable<void> read_declared(std::string& out, std::uint64_t left);
  // Reads the rest without waiting when it came with the header (a small answer usually
  // does): true when the body is complete, false when read_rest must wait for more.
  bool read_buffered_rest(std::string& out) {
    reserve_for(out);
    for (;;) {
      if (done) return true;
      if (!conn) {
        done = true;
        return true;
      }
      if (conn->buffer.size() == 0) return false;
      parser->sink = decoder ? &raw : &out;
      if (parse_buffered(out, out.size()) == 0 && !done) return false;
    }
  }
  // Parses body bytes already in the connection's buffer into `sink` (`before`: its size
  // when this read began); returns how many were used.
  std::size_t parse_buffered(std::string& sink, std::size_t before) {
    error_code ec;
    std::size_t used = parser->put(conn->buffer.data(), ec);
    conn->buffer.consume(used);
    if (parser->too_large) too_large();
    if (parser->framing_too_large) framing_too_large();
    if (ec && ec != bhttp::error::need_more) {
      std::string peer = conn->peer;
      abandon();
      fail(*client, Phase::READ_BODY, ec, peer, true);
    }
    deliver(sink, before);
    if (parser->is_done()) finish();
    return used;
  }
  void reserve_for(std::string& out) {
    if (parser) {
      if (auto cl = parser->content_length(); cl && !decoder) {
        // A hint only: a hostile length must not allocate before any byte has arrived.
        std::uint64_t hint = std::min<std::uint64_t>(*cl, MAX_RESERVE);
        if (limit) hint = std::min(hint, *limit);
        out.reserve(out.size() + static_cast<std::size_t>(hint));
      }
    }
  }
  void finish() {
    if (decoder && decoded_any) {
      try {
        decoder->finish();
      } catch (const detail::DecodeError& e) {
        decode_failed(e);
      }
    }
    done = true;
    if (conn) conn->clean = true;
    if (conn && parser && parser->keep_alive()) client->release(std::move(conn));
    conn.reset();
  }
  void abandon() noexcept {
    done = true;
    conn.reset();
  }
  [[noreturn]] void too_large() {
    std::string peer = conn ? conn->peer : "the server";
    abandon();
    throw Error(ErrorKind::RESPONSE_TOO_LARGE, "Response body from " + peer +
                                                   " exceeds the limit of " +
                                                   std::to_string(*limit) + " bytes");
  }
  [[noreturn]] void framing_too_large() {
    std::string peer = conn ? conn->peer : "the server";
    abandon();
    throw Error(ErrorKind::REMOTE_PROTOCOL_ERROR,
                "A chunk header or the trailer from " + peer + " exceeds " +
                    std::to_string(HEADER_LIMIT) + " bytes");
  }
  [[noreturn]] void too_compressed() {
    std::string peer = conn ? conn->peer : "the server";
    abandon();
    throw Error(ErrorKind::RESPONSE_TOO_LARGE,
                "Response body from " + peer + " decodes to more than " + ratio_text() +
                    " times its compressed size (" + std::to_string(decoded) + " bytes from " +
                    std::to_string(fed) + ")");
  }
  std::string ratio_text() const {
    std::string text = std::to_string(*ratio);
    text.erase(text.find_last_not_of('0') + 1);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
  }
  [[noreturn]] void decode_failed(const detail::DecodeError& e) {
    std::string peer = conn ? conn->peer : "the server";
    abandon();
    throw Error(ErrorKind::DECODING_ERROR, std::string(e.what()) + " in the response from " + peer);
  }
  // Moves what the parser produced into `sink`, decoded when the body is compressed.
  void deliver(std::string& sink, std::size_t before) {
    if (!decoder) return;
    if (raw.empty()) return;
    decoded_any = true;
    const std::uint64_t decoded_before = decoded;
    // Fed in slices, the limits checked after each: one slice decodes to a few MB at most,
    // so a bomb is stopped before it has taken much memory.
    for (std::size_t at = 0; at < raw.size(); at += DECODE_SLICE) {
      std::string_view slice = std::string_view(raw).substr(at, DECODE_SLICE);
      try {
        decoder->feed(slice, sink);
      } catch (const detail::DecodeError& e) {
        raw.clear();
        decode_failed(e);
      }
      fed += slice.size();
      decoded = decoded_before + (sink.size() - before);
      if (limit && decoded > *limit) too_large();
      if (ratio && decoded > DECOMPRESSION_RATIO_GRACE &&
          static_cast<double>(decoded) > *ratio * static_cast<double>(fed)) {
        too_compressed();
      }
    }
    raw.clear();
  }

  std::shared_ptr<ClientState> client;
  std::unique_ptr<Connection> conn;
  std::unique_ptr<WireParser> parser;
  Response head;
  std::optional<Duration> timeout;
  std::optional<std::uint64_t> limit;
  std::optional<double> ratio;
  std::uint64_t received = 0;
  std::unique_ptr<detail::ContentDecoder> decoder;
  std::string raw;  // compressed bytes not yet decoded
  std::uint64_t decoded = 0;
  std::uint64_t fed = 0;  // compressed bytes decoded so far
  bool decoded_any = false;
  bool done = false;
};

asio::awaitable<void> StreamState::read_head(bool head_request) {
  std::string none;
  for (int informational = 0;; ++informational) {
    if (informational > MAX_INFORMATIONAL_RESPONSES) {
      std::string peer = conn->peer;
      abandon();
      throw Error(ErrorKind::REMOTE_PROTOCOL_ERROR,
                  "Server " + peer + " sent more than " +
                      std::to_string(MAX_INFORMATIONAL_RESPONSES) +
                      " informational responses before its response");
    }
    std::size_t end = std::string_view::npos;
    for (;;) {
      auto data = conn->buffer.data();
      std::string_view have(static_cast<const char*>(data.data()), data.size());
      end = header_end(have);
      if (end != std::string_view::npos) break;
      if (have.size() > HEADER_LIMIT) {
        std::string peer = conn->peer;
        abandon();
        fail(*client, Phase::READ_HEAD, bhttp::error::header_limit, peer);
      }
      error_code ec;
      if (!conn->tls && conn->buffer.capacity() == 0) {
        // A new connection: its buffer is allocated once the answer is there to read, not
        // held through the wait for it (in line: a coroutine of its own is a frame per wait).
        conn->set_timeout(timeout);
        auto cs = co_await asio::this_coro::cancellation_state;
        Guard guard(cs, *conn);
        std::tuple<error_code> waited{};
        if (guard.begin()) {
          waited = co_await conn->plain->socket().async_wait(tcp::socket::wait_read,
                                                             unbound_awaitable());
        }
        guard.end(waited);
        ec = conn->settle(std::get<0>(waited));
        if (!ec) ec = read_now();
        if (!ec || ec == asio::error::would_block || ec == asio::error::try_again) continue;
      } else {
        conn->set_timeout(timeout);
        auto cs = co_await asio::this_coro::cancellation_state;
        Guard guard(cs, *conn);
        std::tuple<error_code, std::size_t> read{};
        if (guard.begin()) {
          read = co_await conn->visit_reader([&](auto& s) {
            return s.async_read_some(conn->buffer.prepare(READ_CHUNK), unbound_awaitable());
          });
        }
        guard.end(read);
        conn->buffer.commit(std::get<1>(read));
        ec = conn->settle(std::get<0>(read));
      }
      if (ec) {
        std::string peer = conn->peer;
        abandon();
        fail(*client, Phase::READ_HEAD, ec, peer);
      }
    }
    if (end > HEADER_LIMIT) {
      std::string peer = conn->peer;
      abandon();
      fail(*client, Phase::READ_HEAD, bhttp::error::header_limit, peer);
    }
    auto data = conn->buffer.data();
    std::string header =
        normalised_header(std::string_view(static_cast<const char*>(data.data()), end));
    conn->buffer.consume(end);

    received = 0;
    parser = std::make_unique<WireParser>(head, received, limit);
    parser->sink = &none;
    parser->header_limit(HEADER_LIMIT + 1024);
    parser->body_limit(boost::none);
    if (head_request) parser->skip(true);
    error_code ec;
    parser->put(asio::buffer(header), ec);
    if (!ec && !parser->is_header_done()) ec = bhttp::error::partial_message;
    if (ec) {
      std::string peer = conn->peer;
      abandon();
      throw Error(ErrorKind::REMOTE_PROTOCOL_ERROR,
                  "Malformed response from " + peer + ": " + ec.message());
    }
    if (head.status >= 100 && head.status < 200 && head.status != 101) continue;
    break;
  }
  if (auto cl = parser->content_length(); cl && limit && *cl > *limit) {
    std::string peer = conn->peer;
    abandon();
    throw Error(ErrorKind::RESPONSE_TOO_LARGE,
                "Response body of " + std::to_string(*cl) + " bytes from " + peer +
                    " exceeds the limit of " + std::to_string(*limit) + " bytes");
  }
  if (!parser->is_done()) {
    if (auto encoding = head.headers.get("Content-Encoding")) {
      try {
        if (auto format = detail::ContentDecoder::format_of(*encoding)) {
          decoder = std::make_unique<detail::ContentDecoder>(*format);
        }
      } catch (const detail::DecodeError& e) {
        decode_failed(e);
      }
    }
  }
  if (parser->is_done()) finish();
}

// The last `left` bytes of a body of declared length, read from the socket straight into
// `out` with reads as large as the room there, where the parser would copy them from the
// connection's buffer a few kilobytes at a time. The room grows as bytes arrive, never by
// more than MAX_RESERVE past them (the declared length is a hint), and never past the body's
// end, so nothing of a next response is read. Limits need no check: read_head refused a
// declared length over the limit.
asio::awaitable<void> StreamState::read_declared(std::string& out, std::uint64_t left) {
  std::size_t filled = out.size();
  // The room not filled is given back however the reading ends.
  struct Trim {
    std::string& text;
    const std::size_t& size;
    ~Trim() { text.resize(size); }
  } trim{out, filled};
  while (left > 0) {
    if (filled == out.size()) {
      const std::uint64_t room = std::min<std::uint64_t>(left, std::max(MAX_RESERVE, filled));
      out.resize(filled + static_cast<std::size_t>(room));
    }
    conn->set_timeout(timeout);
    auto cs = co_await asio::this_coro::cancellation_state;
    Guard guard(cs, *conn);
    std::tuple<error_code, std::size_t> read{};
    if (guard.begin()) {
      const asio::mutable_buffer room(out.data() + filled, out.size() - filled);
      read = co_await conn->visit_reader(
          [&](auto& s) { return s.async_read_some(room, unbound_awaitable()); });
    }
    guard.end(read);
    const std::size_t n = std::get<1>(read);
    filled += n;
    left -= n;
    received += n;
    error_code ec = conn->settle(std::get<0>(read));
    if (ec) {
      std::string peer = conn->peer;
      abandon();
      fail(*client, Phase::READ_BODY, ec, peer, true);
    }
  }
  finish();
}

asio::awaitable<std::size_t> StreamState::read_some(std::string& sink) {
  const std::size_t before = sink.size();
  while (!done) {
    if (!conn) {
      done = true;
      break;
    }
    parser->sink = decoder ? &raw : &sink;
    if (conn->buffer.size() > 0) {
      // Bytes that came with the header: parse them before waiting on the socket.
      std::size_t used = parse_buffered(sink, before);
      if (sink.size() > before) co_return sink.size() - before;
      if (done) break;
      if (used > 0) continue;
    }
    if (!conn->tls && conn->buffer.max_size() - conn->buffer.size() >= READ_CHUNK) {
      // Nothing buffered that parses alone (at most the start of a chunk line): read what the
      // socket holds now, and when it holds nothing, keep only those bytes for the wait. A
      // stream spends its life waiting for its next event, and thousands may wait at once.
      error_code ec = read_now();
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        conn->buffer.shrink_to_fit();
        conn->set_timeout(timeout);
        auto cs = co_await asio::this_coro::cancellation_state;
        Guard guard(cs, *conn);
        std::tuple<error_code> waited{};
        if (guard.begin()) {
          waited = co_await conn->plain->socket().async_wait(tcp::socket::wait_read,
                                                             unbound_awaitable());
        }
        guard.end(waited);
        ec = conn->settle(std::get<0>(waited));
        if (!ec) ec = read_now();
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      }
      if (!ec) continue;
      // The end of the stream goes to the parser's read below, which knows whether the
      // framing allowed it.
      if (ec != asio::error::eof) {
        std::string peer = conn->peer;
        abandon();
        fail(*client, Phase::READ_BODY, ec, peer, true);
      }
    }
    conn->set_timeout(timeout);
    auto cs = co_await asio::this_coro::cancellation_state;
    Guard guard(cs, *conn);
    std::tuple<error_code, std::size_t> read{};
    if (guard.begin()) {
      read = co_await conn->visit_reader([&](auto& s) {
        return bhttp::async_read_some(s, conn->buffer, *parser, unbound_awaitable());
      });
    }
    guard.end(read);
    error_code ec = conn->settle(std::get<0>(read));
    if (parser->too_large) too_large();
    if (parser->framing_too_large || ec == bhttp::error::buffer_overflow) framing_too_large();
    if (ec) {
      std::string peer = conn->peer;
      abandon();
      fail(*client, Phase::READ_BODY, ec, peer, true);
    }
    deliver(sink, before);
    if (parser->is_done()) finish();
    if (sink.size() > before) co_return sink.size() - before;
  }
  co_return 0;
}

namespace {

// Connects `conn` to the first of `targets` that accepts. The socket is opened here for each
// address, so a failure to get a descriptor (EMFILE, ENFILE) is reported as itself: Asio's
// range connect reports it as operation_aborted, which would read as a cancellation.
asio::awaitable<error_code> connect_socket(Connection& conn,
                                           const std::vector<tcp::endpoint>& targets) {
  error_code last = asio::error::host_not_found;
  for (const tcp::endpoint& address : targets) {
    tcp::socket& socket = conn.lowest().socket();
    error_code ignored;
    socket.close(ignored);
    socket.open(address.protocol(), last);
    if (last) co_return last;
    auto [ec] = co_await guarded(
        conn, [&](auto token) { return conn.lowest().async_connect(address, std::move(token)); });
    last = ec;
    // Cancelled, or out of time: the ticker aborted the socket.
    if (!ec || ec == asio::error::operation_aborted || conn.timed_out) break;
  }
  co_return last;
}

// The addresses of a host name. A coroutine of its own: its resolver, timer and result take
// no room in the connect's frame, which every stream of a burst holds while it connects.
asio::awaitable<std::vector<tcp::endpoint>> resolve(ClientState& client, const Connection& conn,
                                                    const net::Endpoint& ep,
                                                    const std::string& peer,
                                                    std::optional<Duration> timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex);
  if (timeout &&
      !(conn.outer && conn.outer->ends_before(Clock::now() + *timeout + DEADLINE_TOLERANCE))) {
    timer.expires_after(*timeout);
  } else {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  auto result =
      co_await (resolver.async_resolve(ep.host, std::to_string(ep.port), tuple_awaitable) ||
                timer.async_wait(tuple_awaitable));
  if (result.index() == 1) {
    auto [tec] = std::get<1>(result);
    if (tec == asio::error::operation_aborted) {
      QORV_HTTP_CANCELLATION_OBSERVED();
      fail(client, Phase::CONNECT, tec, peer);
    }
    fail(client, Phase::CONNECT, beast::error::timeout, peer);
  }
  auto [rec, results] = std::get<0>(std::move(result));
  if (rec == asio::error::operation_aborted) {
    QORV_HTTP_CANCELLATION_OBSERVED();
    fail(client, Phase::CONNECT, rec, peer);
  }
  if (rec) {
    throw Error(ErrorKind::CONNECT_ERROR,
                "Cannot resolve host '" + ep.host + "': " + rec.message());
  }
  std::vector<tcp::endpoint> targets;
  for (const auto& r : results) targets.push_back(r.endpoint());
  co_return targets;
}

asio::awaitable<std::unique_ptr<Connection>> connect(std::shared_ptr<ClientState> client,
                                                     const UrlTarget& target,
                                                     std::optional<Duration> timeout,
                                                     std::shared_ptr<const net::Deadline> outer) {
  auto ex = co_await asio::this_coro::executor;
  const net::Endpoint& ep = target.ep;
  const std::string& peer = target.peer;
  // The first socket of an event loop builds its reactor, which takes descriptors of its own:
  // out of them, that is a failure to connect, as a failed socket() is.
  if (error_code rec = net::open_reactor(ex)) fail(*client, Phase::CONNECT, rec, peer);
  ContextPool& pool = client->pool_for(ex);
  auto conn = std::make_unique<Connection>(&pool, target.origin, peer);
  conn->outer = std::move(outer);
  if (ep.secure()) {
    conn->tls.emplace(ex, client->tls_context());
  } else {
    conn->plain.emplace(ex);
  }
  pool.add_active(conn.get());

  std::vector<tcp::endpoint> targets;
  error_code ec;
  auto address = asio::ip::make_address(ep.host, ec);
  if (!ec) {
    targets.emplace_back(address, ep.port);
  } else {
    targets = co_await resolve(*client, *conn, ep, peer, timeout);
  }
  if (client->closed) fail(*client, Phase::CONNECT, asio::error::operation_aborted, peer);

  conn->set_timeout(timeout);
  error_code connect_ec = co_await connect_socket(*conn, targets);
  error_code cec = conn->settle(connect_ec);
  // Only a cancellation of the caller's (or a closed client) is a cancellation.
  if (cec == asio::error::operation_aborted && !conn->cancelled && !client->closed) {
    throw Error(ErrorKind::CONNECT_ERROR, "Cannot connect to " + peer + ": " + cec.message());
  }
  if (cec) fail(*client, Phase::CONNECT, cec, peer);
  conn->lowest().socket().set_option(tcp::no_delay(true), ec);
  // Synchronous sends (send_now) must never block the caller's event loop.
  if (!conn->tls) conn->plain->socket().non_blocking(true, ec);

  if (conn->tls) {
    try {
      net::prepare_client_session(conn->tls->native_handle(), ep.host, ep.port);
    } catch (const net::TlsError& e) {
      throw Error(ErrorKind::CONNECT_ERROR, e.what());
    }
    conn->set_timeout(timeout);
    auto [handshake_ec] = co_await guarded(*conn, [&](auto token) {
      return conn->tls->async_handshake(asio::ssl::stream_base::client, std::move(token));
    });
    error_code hec = conn->settle(handshake_ec);
    if (hec) {
      std::string reason = net::verify_failure_reason(conn->tls->native_handle());
      if (!reason.empty() && hec != beast::error::timeout &&
          hec != asio::error::operation_aborted) {
        throw Error(ErrorKind::CONNECT_ERROR,
                    "TLS handshake with " + peer + " failed: certificate verification: " + reason);
      }
      fail(*client, Phase::HANDSHAKE, hec, peer);
    }
  }
  co_return conn;
}

// What the socket did not take at once of `bufs` (`written` bytes of it went), written
// asynchronously; adds what goes to `written`. This and the streamed body's writer are
// coroutines of their own: neither takes room in the exchange's frame, which every stream
// of a burst holds until its answer's head.
asio::awaitable<error_code> write_rest(Connection& conn, const std::optional<Duration>& timeout,
                                       const std::array<asio::const_buffer, 2>& bufs,
                                       std::size_t head_size, std::size_t& written) {
  std::array<asio::const_buffer, 2> rest = bufs;
  if (written < head_size) {
    rest[0] += written;
  } else {
    rest = {rest[1] + (written - head_size), asio::const_buffer()};
  }
  conn.set_timeout(timeout);
  auto [wec, n] = co_await guarded(conn, [&](auto token) {
    return conn.visit([&](auto& s) { return asio::async_write(s, rest, std::move(token)); });
  });
  written += n;
  co_return conn.settle(wec);
}

// The head and then a streamed body, chunked or of its declared `length`; `written` is 1 once
// the head went (a streamed body is never sent twice).
asio::awaitable<error_code> write_streamed(Connection& conn, Request& req, const std::string& head,
                                           bool chunked, std::uint64_t length,
                                           const std::optional<Duration>& timeout,
                                           std::size_t& written) {
  // Buffers are named, never braced inside co_await: g++ 12 miscompiles that.
  std::array<asio::const_buffer, 3> bufs{asio::buffer(head), asio::const_buffer(),
                                         asio::const_buffer()};
  error_code ec = co_await timed_write(conn, timeout, bufs);
  written = 1;  // a streamed body is never sent twice
  std::uint64_t sent = 0;
  while (!ec) {
    std::optional<std::string> piece = co_await req.body_reader();
    if (!piece) break;
    if (piece->empty()) continue;
    sent += piece->size();
    if (!chunked && sent > length) break;
    char size_line[32];
    int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece->size());
    if (chunked) {
      bufs = {asio::buffer(size_line, static_cast<std::size_t>(len)), asio::buffer(*piece),
              asio::buffer("\r\n", 2)};
    } else {
      bufs = {asio::buffer(*piece), asio::const_buffer(), asio::const_buffer()};
    }
    ec = co_await timed_write(conn, timeout, bufs);
  }
  if (!ec && !chunked && sent != length) {
    throw Error(ErrorKind::LOCAL_PROTOCOL_ERROR,
                "Streamed request body does not match its declared length of " +
                    std::to_string(length) + " bytes");
  }
  if (!ec && chunked) {
    bufs = {asio::buffer("0\r\n\r\n", 5), asio::const_buffer(), asio::const_buffer()};
    ec = co_await timed_write(conn, timeout, bufs);
  }
  co_return ec;
}

// Sends the request on one connection and reads the response header.
asio::awaitable<std::unique_ptr<StreamState>> exchange(
    std::shared_ptr<ClientState> client, const UrlTarget& target, Request& req,
    const std::optional<Duration>& timeout, const std::shared_ptr<const net::Deadline>& outer) {
  const bool streamed = static_cast<bool>(req.body_reader);
  const bool chunked = streamed && !req.body_length;
  const std::uint64_t length = streamed ? req.body_length.value_or(0) : req.body.size();
  std::string head = format_head(req, target, chunked, length);

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> conn;
    if (attempt == 0) {
      conn = client->pool_for(co_await asio::this_coro::executor)
                 .acquire(target.origin, client->options.keepalive_expiry);
    }
    if (conn) {
      conn->outer = outer;
    } else {
      conn = co_await connect(client, target, timeout, outer);
    }
    const bool reused = conn->reused;
    conn->clean = false;

    error_code ec;
    std::size_t written = 0;
    if (!streamed) {
      std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(req.body)};
      const std::size_t total = head.size() + req.body.size();
      auto cs = co_await asio::this_coro::cancellation_state;
      // A cancelled caller sends nothing: guarded() below aborts the connection instead.
      if (cs.cancelled() == asio::cancellation_type::none && !conn->cancelled) {
        written = conn->send_now(bufs, ec);
      }
      if (!ec && written < total) {
        // What the socket did not take at once goes out asynchronously.
        ec = co_await write_rest(*conn, timeout, bufs, head.size(), written);
      }
    } else {
      ec = co_await write_streamed(*conn, req, head, chunked, length, timeout, written);
    }
    if (ec) {
      // The peer had dropped the idle connection and has seen nothing of this request: the
      // one case in which sending it again cannot make the server act on it twice.
      if (reused && written == 0 && attempt == 0 && is_stale_failure(ec)) continue;
      fail(*client, Phase::WRITE, ec, conn->peer);
    }
    if (!reused) {
      // Only a kept connection's stale failure sends the request again, and only a followed
      // redirect sends its body and headers again: what neither can need is not held through
      // the wait for the head, which every stream of a burst waits at once.
      std::string().swap(head);
      if (!req.follow_redirects) {
        std::string().swap(req.body);
        req.headers = Headers();
      }
    }

    auto state = std::make_unique<StreamState>(client, std::move(conn));
    state->timeout = timeout;
    state->limit = req.max_body_size ? req.max_body_size : client->options.max_body_size;
    state->ratio = req.max_decompression_ratio ? req.max_decompression_ratio
                                               : client->options.max_decompression_ratio;
    state->head.url = target.url;
    // Once the request is out, a failure is the caller's to judge: the server may have acted
    // on it (RFC 9110 section 9.2.2 leaves automatic retries to idempotent requests, and the
    // invokers' own retry counts its attempts).
    co_await state->read_head(req.method == "HEAD");
    co_return state;
  }
}

Error url_error(const net::UrlError& e) {
  if (dynamic_cast<const net::UnsupportedSchemeError*>(&e)) {
    return Error(ErrorKind::UNSUPPORTED_PROTOCOL, e.what());
  }
  return Error(ErrorKind::INVALID_URL, e.what());
}

net::Endpoint http_endpoint(const std::string& url) {
  net::Endpoint ep;
  try {
    ep = net::parse_endpoint(url);
  } catch (const net::UrlError& e) {
    throw url_error(e);
  }
  if (ep.scheme != "http" && ep.scheme != "https") {
    throw Error(ErrorKind::UNSUPPORTED_PROTOCOL,
                "Unsupported URL scheme '" + ep.scheme + "': expected http or https");
  }
  return ep;
}

}  // namespace

std::shared_ptr<const UrlTarget> ClientState::target(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = targets.find(url); it != targets.end()) return it->second;
  auto t = std::make_shared<UrlTarget>();
  t->ep = http_endpoint(url);
  t->origin = t->ep.origin();
  t->url = t->ep.url();
  t->host_header = t->ep.host_header();
  t->peer = t->ep.host.find(':') != std::string::npos
                ? "[" + t->ep.host + "]:" + std::to_string(t->ep.port)
                : t->ep.host + ":" + std::to_string(t->ep.port);
  if (const std::size_t h = std::hash<std::string>{}(url); h != seen_once) {
    seen_once = h;
    return t;
  }
  if (targets.size() >= MAX_TARGETS) targets.clear();
  targets.emplace(url, t);
  return t;
}

namespace {

// Readies `req` for a redirect's next hop and gives that hop's URL, the answer drained. A
// coroutine of its own: its names take no room in open's frame, which every stream of a
// burst holds until its answer's head.
asio::awaitable<std::string> next_hop(ClientState& client, Request& req, const std::string& url,
                                      const UrlTarget& target, std::unique_ptr<StreamState> state,
                                      std::string location) {
  std::string next;
  try {
    next = net::resolve_url(url, location);
  } catch (const net::UrlError& e) {
    throw url_error(e);
  }
  std::shared_ptr<const UrlTarget> next_target = client.target(next);
  // Drain a small body so the connection can be reused; a large or broken one only
  // costs the connection.
  state->limit = REDIRECT_DRAIN_LIMIT;
  if (state->parser) state->parser->set_limit(REDIRECT_DRAIN_LIMIT);
  try {
    std::string sink;
    while (co_await state->read_some(sink) > 0) sink.clear();
  } catch (const Error&) {
    // A cancellation is no Error: it propagates.
  }
  int status = state->head.status;
  state.reset();
  if (req.check_redirect) req.check_redirect(next);

  bool to_get = (status == 303 && req.method != "HEAD") ||
                ((status == 301 || status == 302) && req.method == "POST");
  if (to_get) {
    req.method = "GET";
    req.body.clear();
    req.body_reader = nullptr;
    req.body_length.reset();
    req.headers.remove("Content-Type");
  } else if (req.body_reader) {
    throw Error(ErrorKind::STREAM_CONSUMED,
                "Cannot follow a " + std::to_string(status) +
                    " redirect: the streamed request body was already sent");
  }
  if (next_target->origin != target.origin) {
    // Credentials are for the origin they were given to.
    std::vector<std::string> names;
    for (const auto& [name, value] : req.headers) {
      if (is_credential_header(name, req)) names.push_back(name);
    }
    for (const std::string& name : names) req.headers.remove(name);
    req.headers.remove("Host");
  }
  co_return next;
}

asio::awaitable<std::unique_ptr<StreamState>> open(std::shared_ptr<ClientState> client,
                                                   std::unique_ptr<Request> request) {
  Request& req = *request;
  if (client->closed) {
    throw Error(ErrorKind::CLIENT_CLOSED, "Cannot send a request: the HTTP client is closed");
  }
  check_url_text("the request URL", req.url);
  for (const auto& ratio : {req.max_decompression_ratio, client->options.max_decompression_ratio}) {
    if (ratio && !(*ratio >= 1.0)) {
      throw InvalidRequestValue("max_decompression_ratio must be at least 1, got " +
                                std::to_string(*ratio));
    }
  }
  const std::optional<Duration> timeout = req.timeout ? req.timeout : client->options.timeout;
  std::shared_ptr<const net::Deadline> outer;
  if (timeout) {
    auto cs = co_await asio::this_coro::cancellation_state;
    outer = net::deadline_of(cs.slot());
  }
  std::string url = req.url;
  for (int hop = 0;; ++hop) {
    std::shared_ptr<const UrlTarget> target = client->target(url);
    auto state = co_await exchange(client, *target, req, timeout, outer);
    auto location = state->head.headers.get("Location");
    if (!req.follow_redirects || !is_redirect(state->head.status) || !location) {
      co_return state;
    }
    if (hop >= req.max_redirects) {
      throw Error(ErrorKind::TOO_MANY_REDIRECTS,
                  "Exceeded the maximum of " + std::to_string(req.max_redirects) + " redirects");
    }
    std::string where(*location);
    url = co_await next_hop(*client, req, url, *target, std::move(state), std::move(where));
  }
}

}  // namespace

std::optional<std::uint64_t> written_content_length(std::string_view method, bool streamed,
                                                    std::optional<std::uint64_t> body_length,
                                                    std::uint64_t body_size) {
  if (streamed && !body_length) return std::nullopt;
  const std::uint64_t length = streamed ? *body_length : body_size;
  if (length > 0 || method == "POST" || method == "PUT" || method == "PATCH") return length;
  return std::nullopt;
}

std::optional<std::uint64_t> written_content_length(const Request& request) {
  const bool streamed = static_cast<bool>(request.body_reader);
  return written_content_length(request.method, streamed, request.body_length,
                                request.body.size());
}

bool is_credential_header(std::string_view name, const Request& request) {
  for (std::string_view known : CREDENTIAL_HEADERS) {
    if (iequals(known, name)) return true;
  }
  for (const std::string& known : request.credential_headers) {
    if (iequals(known, name)) return true;
  }
  return false;
}

ResponseStream::ResponseStream(std::unique_ptr<StreamState> state) : state_(std::move(state)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

int ResponseStream::status() const noexcept {
  return state_->head.status;
}
const std::string& ResponseStream::reason() const noexcept {
  return state_->head.reason;
}
const Headers& ResponseStream::headers() const noexcept {
  return state_->head.headers;
}
const std::string& ResponseStream::url() const noexcept {
  return state_->head.url;
}

asio::awaitable<std::optional<std::string>> ResponseStream::next() {
  if (!state_) co_return std::nullopt;
  std::exception_ptr cancelled;
  try {
    // The read itself, with no frame between: every waiting stream holds this chain.
    std::string out;
    if (co_await state_->read_some(out) == 0) co_return std::nullopt;
    co_return out;
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    cancelled = std::current_exception();
  }
  state_->abandon();
  QORV_HTTP_CANCELLATION_OBSERVED();
  net::raise_cancelled("Reading the response body was cancelled");
}

asio::awaitable<Response> ResponseStream::read_all() {
  Response out;
  if (!state_) co_return out;
  std::exception_ptr cancelled;
  try {
    co_await state_->read_rest(out.body);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    cancelled = std::current_exception();
  }
  if (cancelled) {
    state_->abandon();
    QORV_HTTP_CANCELLATION_OBSERVED();
    net::raise_cancelled("Reading the response body was cancelled");
  }
  out.status = state_->head.status;
  out.reason = state_->head.reason;
  out.headers = state_->head.headers;
  out.url = state_->head.url;
  co_return out;
}

void ResponseStream::close() noexcept {
  if (state_) state_->abandon();
}

Client::Client(ClientOptions options) : state_(std::make_shared<ClientState>(std::move(options))) {}
Client::~Client() {
  close_now();
}

namespace {

// A cancellation that the coroutine had recorded but no operation of ours took (Asio raises it
// at the next co_await) still ends the request as a cancellation.
asio::awaitable<Response> send_request(std::shared_ptr<ClientState> client,
                                       std::unique_ptr<Request> request) {
  std::exception_ptr cancelled;
  try {
    auto state = co_await open(client, std::move(request));
    if (!state->read_buffered_rest(state->head.body)) co_await state->read_rest(state->head.body);
    co_return std::move(state->head);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    cancelled = std::current_exception();
  }
  QORV_HTTP_CANCELLATION_OBSERVED();
  net::raise_cancelled("The HTTP request was cancelled");
}

asio::awaitable<ResponseStream> stream_request(std::shared_ptr<ClientState> client,
                                               std::unique_ptr<Request> request) {
  std::exception_ptr cancelled;
  try {
    co_return ResponseStream(co_await open(client, std::move(request)));
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    cancelled = std::current_exception();
  }
  QORV_HTTP_CANCELLATION_OBSERVED();
  net::raise_cancelled("The HTTP request was cancelled");
}

}  // namespace

asio::awaitable<Response> Client::send(Request request) {
  return send_request(state_, std::make_unique<Request>(std::move(request)));
}

asio::awaitable<ResponseStream> Client::stream(Request request) {
  return stream_request(state_, std::make_unique<Request>(std::move(request)));
}

asio::awaitable<void> Client::close() {
  close_now();
  co_return;
}

void Client::close_now() noexcept {
  state_->close_all();
}
bool Client::is_closed() const noexcept {
  return state_->closed;
}
std::size_t Client::idle_connections() const noexcept {
  return state_->idle_count();
}
const ClientOptions& Client::options() const noexcept {
  return state_->options;
}

}  // namespace qorv_support::http
