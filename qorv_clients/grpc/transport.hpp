// gRPC calls as awaitables on the caller's executor: a unary call, a server stream and a
// client stream over one channel, every failure a ProviderError through the GrpcErrorTable.
//
//   qorv_clients::GrpcTransport transport({.channel = channel, .errors = table});
//   qorv_clients::GrpcCallOptions call;
//   call.deadline = attempt_deadline;  // the retry's, for this attempt
//   co_await transport.unary("/echo.Echo/Say", request, reply, call);
//   qorv_clients::GrpcStream chunks = transport.open_server_stream("/echo.Echo/Count", request);
//   while (co_await chunks.read(chunk)) use(chunk);
//   qorv_clients::GrpcStream upload = transport.open_client_stream("/echo.Echo/Gather");
//   co_await upload.write(part);
//   co_await upload.finish(summary);
//
// The typed forms give the message as a value: unary<Reply>, server_stream<Message> (whose
// next() gives none at the end) and client_stream<Reply> (whose finish() gives the reply).
// Cancelling the awaiting coroutine cancels the call on the wire (the server sees it
// cancelled) and ends with qorv_core::CancelledError; destroying a stream that is still open
// does the same. Results come back through the gRPC library's own threads and are handed to
// the awaiting coroutine's executor, so a call keeps that executor's event loop running.
// gRPC and protobuf headers stay out of this one: the messages are protobuf's MessageLite.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv_clients/auth.hpp"
#include "qorv_clients/provider_error.hpp"
#include "qorv_clients/transport.hpp"
#include "qorv_core/task.hpp"

namespace grpc {
class Channel;
}
namespace google::protobuf {
class MessageLite;
}

namespace qorv_clients {

// How far a call's wire deadline trails the attempt deadline it is given. The attempt's own
// time-out (the retry's timer) ends the call at the attempt deadline and cancels it on the
// wire, so the call ends as the retry's TimeoutError; the wire deadline only tells the server
// when to give up and bounds a call nothing else ends, and its DEADLINE_EXCEEDED (the
// provider's time-out class) must never overtake the retry's timer, which a loaded machine
// runs late by up to about a tenth of a second.
inline constexpr std::chrono::milliseconds GRPC_DEADLINE_MARGIN{1000};

// The class name of a failed gRPC call where the table names none: what the gRPC library's
// asynchronous API raises for every status.
inline constexpr const char* GRPC_ERROR_TYPE_NAME = "grpc.aio.AioRpcError";

// The largest message a channel takes unless its "grpc.max_receive_message_length" says
// otherwise: the library's default.
inline constexpr long long GRPC_DEFAULT_RECEIVE_LIMIT = 4 * 1024 * 1024;

struct GrpcTransportOptions {
  std::shared_ptr<grpc::Channel> channel{};
  GrpcErrorTable errors{};
  // A table built once and shared by every transport of a provider: used instead of `errors`
  // when set, so a transport made per client holds no copy of its own.
  std::shared_ptr<const GrpcErrorTable> shared_errors{};
  std::chrono::milliseconds deadline_margin = GRPC_DEADLINE_MARGIN;
  // The channel's "grpc.max_receive_message_length" (negative: no limit). The library ends a
  // call whose answer is over it with RESOURCE_EXHAUSTED, the status a provider gives for
  // its rate limit; such a refusal of ours is the size error of the HTTP families instead
  // (qorv_support.http.ResponseTooLarge, without a gRPC code), never the provider's.
  long long receive_limit = GRPC_DEFAULT_RECEIVE_LIMIT;
  // Puts the credentials on every call, as on every request of the HTTP families: the
  // headers it sets become the call's metadata (names in lower case), after the call's own.
  // It sees the call as a POST to "https://" + `authority` + the method path. A stream opens
  // at once, so on a stream only an authorizer that never waits (authorize_now) can be used;
  // one that must be awaited there is ValueError. None: no credentials.
  std::shared_ptr<Authorizer> authorizer{};
  // host:port of the service, for the authorizer's view of the call.
  std::string authority{};
  // The channel is shared_grpc_channel's (channels.hpp), whose pool tears it down: letting go
  // of it is never its teardown, so the transport lets go of it where it is destroyed instead
  // of on the teardown thread.
  bool pooled_channel = false;
};

struct GrpcCallOptions {
  // The attempt's deadline; the wire deadline is set `deadline_margin` past it. None: the
  // call has no deadline on the wire.
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  // Request metadata: keys lower-case ASCII letters, digits, '-', '_' and '.'; values
  // printable ASCII unless the key ends in "-bin". Others are refused (ValueError) before the
  // call starts.
  std::vector<std::pair<std::string, std::string>> metadata{};
};

// Raises the table's connection error (UNAVAILABLE, as for a failed connect) when the
// process cannot get the few file descriptors a channel and its call need. The library
// aborts the process when it cannot make its wake-up descriptors, so a channel is made (and
// a call started) only after this has passed. `what` begins the message ("failed to
// connect to host:443").
void require_free_descriptors(const GrpcErrorTable& errors, const std::string& what);

namespace detail {
struct GrpcCall;
// Rethrows `error`; a cancellation as qorv_core::CancelledError.
[[noreturn]] void grpc_rethrow(std::exception_ptr error);
// Lets go of `channel` on a thread of ours (see Graveyard in the implementation).
void destroy_later(std::shared_ptr<grpc::Channel> channel);
}  // namespace detail

// One call's stream in either direction; the typed readers below wrap it. Not copyable;
// destroying it while the call is open cancels the call on the wire.
class GrpcStream {
 public:
  explicit GrpcStream(std::shared_ptr<detail::GrpcCall> call);
  GrpcStream(GrpcStream&&) noexcept;
  GrpcStream& operator=(GrpcStream&&) noexcept;
  ~GrpcStream();

  // Server stream: the next message into `out`; false once the server ended the stream
  // with OK. A failed status is raised as ProviderError.
  qorv_core::Task<bool> read(google::protobuf::MessageLite& out);
  // Client stream: sends one message. A call the server has ended raises its status.
  qorv_core::Task<void> write(const google::protobuf::MessageLite& message);
  // Client stream: ends the sending side, then reads the one reply into `out`.
  qorv_core::Task<void> finish(google::protobuf::MessageLite& out);
  // Cancels the call on the wire; later reads and writes raise CancelledError.
  void cancel() noexcept;

 private:
  std::shared_ptr<detail::GrpcCall> call_;
};

template <typename Message>
class GrpcServerStream {
 public:
  explicit GrpcServerStream(GrpcStream stream) : stream_(std::move(stream)) {}
  // The next message; none once the stream has ended.
  qorv_core::Task<std::optional<Message>> next() {
    Message message;
    bool got = false;
    std::exception_ptr failure;
    try {
      got = co_await stream_.read(message);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      stream_.cancel();
      detail::grpc_rethrow(failure);
    }
    if (!got) co_return std::nullopt;
    co_return message;
  }
  void cancel() noexcept { stream_.cancel(); }

 private:
  GrpcStream stream_;
};

template <typename Reply>
class GrpcClientStream {
 public:
  explicit GrpcClientStream(GrpcStream stream) : stream_(std::move(stream)) {}
  qorv_core::Task<void> write(const google::protobuf::MessageLite& message) {
    return stream_.write(message);
  }
  qorv_core::Task<Reply> finish() {
    Reply reply;
    std::exception_ptr failure;
    try {
      co_await stream_.finish(reply);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      stream_.cancel();
      detail::grpc_rethrow(failure);
    }
    co_return reply;
  }
  void cancel() noexcept { stream_.cancel(); }

 private:
  GrpcStream stream_;
};

// A method path that outlives every call made with it (a constant's): a unary call refers to
// it instead of copying it.
struct GrpcMethod {
  const std::string& path;
};

// A request its caller writes itself, straight into the call's buffer: `write(context, out)`
// fills `size` bytes, the request message's wire form. `context` must outlive the await.
struct GrpcRequestWriter {
  std::size_t size = 0;
  void (*write)(const void* context, char* out) = nullptr;
  const void* context = nullptr;
};

class GrpcTransport {
 public:
  // Everything of the options but the channel, read once: transports made alike over other
  // channels (one per client) share it instead of reading their options each.
  struct Shared;
  static std::shared_ptr<const Shared> share(GrpcTransportOptions options);

  explicit GrpcTransport(GrpcTransportOptions options);
  // `shared`: share()'s; `pooled`: as GrpcTransportOptions::pooled_channel.
  GrpcTransport(std::shared_ptr<const Shared> shared, std::shared_ptr<grpc::Channel> channel,
                bool pooled);
  ~GrpcTransport();
  GrpcTransport(const GrpcTransport&) = delete;
  GrpcTransport& operator=(const GrpcTransport&) = delete;

  // `method` is the full path, "/package.Service/Method". The forms without options build
  // them here, outside the coroutine: g++ 12 destroys a defaulted class-type argument built
  // inside the caller's co_await expression twice.
  qorv_core::Task<void> unary(std::string method, const google::protobuf::MessageLite& request,
                              google::protobuf::MessageLite& reply, GrpcCallOptions options) const;
  qorv_core::Task<void> unary(GrpcMethod method, const google::protobuf::MessageLite& request,
                              google::protobuf::MessageLite& reply, GrpcCallOptions options) const;
  // The request written by `request` instead of serialized from a message.
  qorv_core::Task<void> unary(GrpcMethod method, GrpcRequestWriter request,
                              google::protobuf::MessageLite& reply, GrpcCallOptions options) const;
  qorv_core::Task<void> unary(std::string method, const google::protobuf::MessageLite& request,
                              google::protobuf::MessageLite& reply) const {
    return unary(std::move(method), request, reply, GrpcCallOptions());
  }
  template <typename Reply>
  qorv_core::Task<Reply> unary(std::string method,
                               const google::protobuf::MessageLite& request) const {
    return unary<Reply>(std::move(method), request, GrpcCallOptions());
  }
  template <typename Reply>
  qorv_core::Task<Reply> unary(std::string method, const google::protobuf::MessageLite& request,
                               GrpcCallOptions options) const {
    Reply reply;
    std::exception_ptr failure;
    try {
      co_await unary(std::move(method), request, reply, std::move(options));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) detail::grpc_rethrow(failure);
    co_return reply;
  }

  // The call starts here; its messages come through the stream's awaits.
  GrpcStream open_server_stream(std::string method, const google::protobuf::MessageLite& request,
                                GrpcCallOptions options = {}) const;
  GrpcStream open_client_stream(std::string method, GrpcCallOptions options = {}) const;
  template <typename Message>
  GrpcServerStream<Message> server_stream(std::string method,
                                          const google::protobuf::MessageLite& request,
                                          GrpcCallOptions options = {}) const {
    return GrpcServerStream<Message>(
        open_server_stream(std::move(method), request, std::move(options)));
  }
  template <typename Reply>
  GrpcClientStream<Reply> client_stream(std::string method, GrpcCallOptions options = {}) const {
    return GrpcClientStream<Reply>(open_client_stream(std::move(method), std::move(options)));
  }

  // The error the table gives a failed status: named by the table (GRPC_ERROR_TYPE_NAME
  // where it names none), its message the status message (the status's text form when that
  // is empty), `grpc_code` set, `read_status` given the trailing metadata.
  ProviderError status_error(int grpc_code, std::string message,
                             const qorv_support::http::Headers& trailers = {}) const;

  const GrpcErrorTable& errors() const noexcept;
  std::chrono::milliseconds deadline_margin() const noexcept;

 private:
  // `fixed`: the method's path when it outlives the call (GrpcMethod); `method` otherwise.
  // The request is `message`'s bytes, or `writer`'s when there is no message.
  qorv_core::Task<void> unary_call(std::string method, const std::string* fixed,
                                   const google::protobuf::MessageLite* message,
                                   GrpcRequestWriter writer, google::protobuf::MessageLite& reply,
                                   GrpcCallOptions options) const;
  // A call made ready; `stream`: prepared as a stream (a unary call starts itself). `method`
  // is taken by reference and moved once, into the call.
  std::shared_ptr<detail::GrpcCall> start(std::string&& method, const std::string* fixed,
                                          const GrpcCallOptions& options, bool stream) const;
  // The authorizer's headers appended to the call's metadata. The first form returns false
  // (nothing added) when the authorizer must be awaited, which the second form then does; a
  // stream's form refuses it.
  bool authorize_now(const std::string& method, GrpcCallOptions& options) const;
  qorv_core::Task<void> authorize(const std::string& method, GrpcCallOptions& options) const;
  void authorize_stream(const std::string& method, GrpcCallOptions& options) const;

  std::shared_ptr<const Shared> shared_;
  std::shared_ptr<grpc::Channel> channel_;
  bool pooled_ = false;
};

}  // namespace qorv_clients
