#include "qorv_clients/grpc/transport.hpp"

#include <fcntl.h>
#include <google/protobuf/message_lite.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qorv_clients/grpc_status.hpp"
#include "qorv_core/async_sync.hpp"
#include "qorv_core/exceptions.hpp"

namespace qorv_clients {

namespace asio = boost::asio;
using ::grpc::ByteBuffer;
using Serializer = ::grpc::SerializationTraits<::google::protobuf::MessageLite>;

namespace {

constexpr int GRPC_DEADLINE_EXCEEDED = 4;
constexpr int GRPC_RESOURCE_EXHAUSTED = 8;
constexpr int GRPC_INTERNAL = 13;
constexpr int GRPC_UNAVAILABLE = 14;

ProviderError table_error(const GrpcErrorTable& table, int code, std::string message,
                          const qorv_support::http::Headers& trailers) {
  std::string type;
  if (code == GRPC_DEADLINE_EXCEEDED && table.timeout_type_name) {
    type = *table.timeout_type_name;
  } else if (code == GRPC_UNAVAILABLE && table.connection_type_name) {
    type = *table.connection_type_name;
  } else if (table.status_type_name) {
    type = table.status_type_name(code);
  }
  if (type.empty()) type = GRPC_ERROR_TYPE_NAME;
  ProviderError error(std::move(type), message.empty() ? grpc_status_text(code) : message);
  error.grpc_code = code;
  if (table.read_status) table.read_status(error, trailers);
  return error;
}

bool valid_metadata_key(const std::string& key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool valid_metadata_value(const std::string& key, const std::string& value) {
  if (key.size() > 4 && key.compare(key.size() - 4, 4, "-bin") == 0) return true;
  for (char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::string lower_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return text;
}

// The library aborts the process on metadata it cannot send, so it is checked first.
void check_metadata(const std::vector<std::pair<std::string, std::string>>& metadata) {
  for (const auto& [key, value] : metadata) {
    if (!valid_metadata_key(key)) {
      throw qorv_core::ValueError("Invalid gRPC metadata key: '" + key +
                                  "' (lower-case letters, digits, '-', '_' and '.' only)");
    }
    if (!valid_metadata_value(key, value)) {
      throw qorv_core::ValueError("Invalid gRPC metadata value for key '" + key +
                                  "': printable ASCII only (or a key ending in '-bin')");
    }
  }
}

// How many bytes of an undecodable message its error shows.
constexpr std::size_t SHOWN_BYTES = 256;

// The beginning of `message` as ASCII text: printable characters as they are, "\\" for a
// backslash, every other byte as "\xNN".
std::string shown_bytes(const ByteBuffer& message) {
  std::vector<::grpc::Slice> slices;
  if (!message.Dump(&slices).ok()) return "";
  std::string out;
  std::size_t taken = 0;
  static constexpr char HEX[] = "0123456789abcdef";
  for (const ::grpc::Slice& slice : slices) {
    for (std::size_t i = 0; i < slice.size() && taken < SHOWN_BYTES; ++i, ++taken) {
      const auto c = static_cast<unsigned char>(slice.begin()[i]);
      if (c == '\\') {
        out += "\\\\";
      } else if (c >= 0x20 && c < 0x7f) {
        out.push_back(static_cast<char>(c));
      } else {
        out += "\\x";
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 0xF]);
      }
    }
  }
  if (message.Length() > taken) out += "...";
  return out;
}

// Parses `message` into `out`; an answer that is no message of the call's type ends the call
// as the library's own client does (INTERNAL), marked as the 200 answer it was, with its
// beginning, so no retry asks for it again.
void deserialize(ByteBuffer& message, google::protobuf::MessageLite& out,
                 const GrpcErrorTable& table) {
  // The library's own reading, whose buffer is cleared only once it has been read: a refused
  // one still shows its beginning, and no copy of it is made for that.
  bool parsed = false;
  {
    ::grpc::ProtoBufferReader reader(&message);
    parsed = reader.status().ok() && out.ParseFromZeroCopyStream(&reader);
  }
  if (parsed) {
    message.Clear();
    return;
  }
  ProviderError error = table_error(table, GRPC_INTERNAL, "Exception deserializing response!", {});
  error.status_code = 200;
  error.body = qorv_core::Json(shown_bytes(message));
  throw error;
}

// The bytes of a request its caller writes, in one slice, as the serializer makes one.
ByteBuffer written(const GrpcRequestWriter& writer) {
  ::grpc::Slice slice(writer.size);
  writer.write(writer.context, reinterpret_cast<char*>(const_cast<std::uint8_t*>(slice.begin())));
  return ByteBuffer(&slice, 1);
}

// A message the serializer refuses ends the call as the library's own client does.
ByteBuffer serialize(const google::protobuf::MessageLite& message, const GrpcErrorTable& table) {
  ByteBuffer out;
  bool own = false;
  if (!Serializer::Serialize(message, &out, &own).ok()) {
    throw table_error(table, GRPC_INTERNAL, "Exception serializing request!", {});
  }
  return out;
}

// True when `message` is the library's own refusal of an answer over `limit` (the channel's
// receive limit): "Received message larger than max (N vs. M)" with M the limit, and N more
// than any message this call sent (a server refusing our request names that request's size,
// and its RESOURCE_EXHAUSTED stays the provider's).
bool own_size_refusal(const std::string& message, long long limit, std::size_t largest_sent,
                      unsigned long long& size) {
  if (limit < 0) return false;
  long long max = 0;
  if (std::sscanf(message.c_str(), "Received message larger than max (%llu vs. %lld)", &size,
                  &max) != 2) {
    return false;
  }
  return max == limit && size > static_cast<unsigned long long>(limit) && size > largest_sent;
}

// How many descriptors must be free before a channel is made or a call started: the
// library's poller and wake-up descriptors when it starts (again), the connection's socket,
// and the event loop's own when the call is its first wait.
constexpr int DESCRIPTORS_NEEDED = 8;

}  // namespace

namespace {

// A descriptor of ours, made once, that the check duplicates: a duplicate takes a slot of the
// process's table as the library's descriptors would, without making a new file each time.
std::atomic<int> probe_descriptor{-1};

int probe() {
  int fd = probe_descriptor.load();
  if (fd >= 0) return fd;
  const int made = ::eventfd(0, EFD_CLOEXEC);
  if (made < 0) return -errno;
  if (!probe_descriptor.compare_exchange_strong(fd, made)) {
    ::close(made);
    return fd;
  }
  return made;
}

// True when the DESCRIPTORS_NEEDED highest descriptors the soft limit allows are all unused:
// two system calls (a poll of unused descriptors reports each as invalid) instead of taking
// and releasing every one, and a process seldom runs that close to its limit.
bool top_descriptors_free() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur < static_cast<rlim_t>(DESCRIPTORS_NEEDED) ||
      limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int>::max())) {
    return false;
  }
  const int top = static_cast<int>(limit.rlim_cur);
  pollfd fds[DESCRIPTORS_NEEDED];
  for (int i = 0; i < DESCRIPTORS_NEEDED; ++i) {
    fds[i] = pollfd{.fd = top - DESCRIPTORS_NEEDED + i, .events = 0, .revents = 0};
  }
  if (::poll(fds, DESCRIPTORS_NEEDED, 0) != DESCRIPTORS_NEEDED) return false;
  for (const pollfd& p : fds) {
    if ((p.revents & POLLNVAL) == 0) return false;
  }
  return true;
}

// The errno that stopped DESCRIPTORS_NEEDED descriptors being taken at once; 0 when they were.
int take_and_release_descriptors() {
  if (top_descriptors_free()) return 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int base = probe();
    if (base < 0) return -base;
    int taken[DESCRIPTORS_NEEDED];
    int count = 0;
    int failure = 0;
    for (; count < DESCRIPTORS_NEEDED; ++count) {
      taken[count] = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
      if (taken[count] < 0) {
        failure = errno;
        break;
      }
    }
    for (int i = 0; i < count; ++i) ::close(taken[i]);
    if (failure != EBADF) return failure;
    // The program closed our descriptor: make it again.
    int gone = base;
    probe_descriptor.compare_exchange_strong(gone, -1);
  }
  return 0;
}

}  // namespace

namespace {

// require_free_descriptors with its message begun by `what` and `name`, joined only when the
// descriptors are not there.
void require_descriptors(const GrpcErrorTable& errors, std::string_view what,
                         std::string_view name) {
  const int failure = take_and_release_descriptors();
  if (failure != EMFILE && failure != ENFILE) return;
  std::string message(what);
  message += name;
  throw table_error(errors, GRPC_UNAVAILABLE,
                    message + ": no free file descriptor (" + std::strerror(failure) + ")", {});
}

}  // namespace

void require_free_descriptors(const GrpcErrorTable& errors, const std::string& what) {
  require_descriptors(errors, what, {});
}

namespace detail {

enum class Event { READ, MESSAGE, WRITE, DONE };
struct GrpcCall;

// Where calls and stubs are destroyed: on a thread of ours, never the library's or the
// caller's. A call's client context holds the channel, and a channel's teardown stops and
// joins the threads that run the library's callbacks (one of them may be the thread it runs
// on) and, for the process's last one, the library itself, which takes a tenth of a second
// the caller's event loop must not wait for.
class Graveyard {
 public:
  template <typename T>
  static void bury(T* object) {
    instance().add([object] { delete object; });
  }
  // Waits (briefly) for what is queued to be destroyed: the library must not be torn down
  // by the program's exit while a channel of ours is still being destroyed.
  static void drain() noexcept {
    Graveyard& g = instance();
    std::unique_lock lock(g.mutex_);
    g.hurry_ = true;
    g.ready_.notify_one();
    g.idle_.wait_for(lock, std::chrono::seconds(5), [&] { return g.queue_.empty() && !g.busy_; });
    g.hurry_ = false;
  }

 private:
  static Graveyard& instance() {
    static Graveyard* graveyard = [] {
      auto* made = new Graveyard;  // never destroyed: its thread runs to the program's end
      std::atexit(&Graveyard::drain);
      return made;
    }();
    return *graveyard;
  }
  // A wake-up of the thread costs more than most of what it destroys (a call, a stub), so
  // while calls keep coming it gathers them for a moment: one wake-up per batch, not per call.
  static constexpr std::size_t BATCH = 64;
  static constexpr auto GATHER = std::chrono::milliseconds(20);
  void add(std::function<void()> destroy) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(destroy));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    if (queue_.size() == 1 || queue_.size() >= BATCH) ready_.notify_one();
  }
  [[noreturn]] void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return !queue_.empty(); });
      ready_.wait_for(lock, GATHER, [this] { return hurry_ || queue_.size() >= BATCH; });
      std::vector<std::function<void()>> batch;
      batch.swap(queue_);
      busy_ = true;
      lock.unlock();
      for (auto& destroy : batch) destroy();
      batch.clear();
      lock.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::vector<std::function<void()>> queue_;
  bool started_ = false;
  bool busy_ = false;
  bool hurry_ = false;  // the program is exiting: destroy what is queued now
};

// What an execution context shares with the calls whose coroutines wait on it. Once the
// context shuts down (it is being destroyed) nothing is posted to it: its service takes the
// waiters back and destroys them while the context still stands. The waiting calls are a
// list through the calls themselves, so a wait allocates nothing to be found there.
struct WaitHome {
  std::mutex mutex;
  bool stopped = false;
  GrpcCall* first = nullptr;  // linked through GrpcCall::home_previous and home_next
};

class WaitService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit WaitService(asio::execution_context& ctx)
      : service(ctx), home(std::make_shared<WaitHome>()) {}
  const std::shared_ptr<WaitHome> home;

 private:
  void shutdown() override;
};

// A stream's reads run ahead of its reader by up to this many messages: the library's thread
// starts the next read as one completes, so the reader's thread starts one read (and pays
// its wake-up of the library's thread) per half of it, not one per message.
constexpr std::size_t READ_AHEAD = 16;

// A stream's read-ahead queue, which never holds more than READ_AHEAD messages: a ring made
// once per stream, where a deque allocated its map and first node for every call, unary ones
// too.
class MessageRing {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  ByteBuffer& front() { return slots_[head_]; }
  // An empty slot at the back; the caller swaps the message in.
  ByteBuffer& emplace_back() {
    if (count_ == READ_AHEAD) std::abort();  // the reads are started only while there is room
    return slots_[(head_ + count_++) % READ_AHEAD];
  }
  void pop_front() {
    slots_[head_].Clear();
    head_ = (head_ + 1) % READ_AHEAD;
    --count_;
  }

 private:
  std::array<ByteBuffer, READ_AHEAD> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};
enum class Kind { UNARY, SERVER_STREAM, CLIENT_STREAM };

// One call, all three kinds as a bidirectional stream (the wire is the same; the server's
// method decides how many messages it takes). The library holds it through `self` until
// OnDone; the reactions run on the library's threads and hand each event to the awaiting
// coroutine's executor. Every call into the library is made without the lock held: some of
// them (RemoveHold, TryCancel) may run a reaction inline.
struct GrpcCall final : ::grpc::ClientBidiReactor<ByteBuffer, ByteBuffer>,
                        std::enable_shared_from_this<GrpcCall> {
  GrpcCall(std::string&& method_name, const std::string* fixed,
           std::shared_ptr<const GrpcErrorTable> table)
      : own_method(std::move(method_name)),
        method(fixed ? *fixed : own_method),
        errors(std::move(table)) {}

  const std::string own_method;
  // own_method, or a path that outlives the call (GrpcMethod), which then is not copied.
  const std::string& method;
  const std::shared_ptr<const GrpcErrorTable> errors;
  long long receive_limit = GRPC_DEFAULT_RECEIVE_LIMIT;
  std::size_t largest_sent = 0;  // bytes of the largest message sent; the caller's thread
  // The transport's channel (a pooled one's lease): kept as long as the call.
  std::shared_ptr<const void> channel;
  ::grpc::ClientContext context;
  ByteBuffer out;
  ByteBuffer in;

  std::mutex mutex;
  bool read_done = false;
  bool read_ok = false;
  // A stream's messages read ahead (see READ_AHEAD). `streaming` once the reader has read;
  // `reading` while a read is outstanding; `restarting` while the library's thread starts
  // the next read, so a release in that window waits for it (the hold keeps the call). The
  // ring is a stream's alone, made with it: inside every call it took a unary one's block
  // past the sizes glibc's per-thread cache serves.
  std::unique_ptr<MessageRing> messages;
  bool streaming = false;
  bool reading = false;
  bool restarting = false;
  bool release_pending = false;
  bool stream_ended = false;
  bool write_done = false;
  bool write_ok = false;
  bool done = false;
  ::grpc::Status status;
  bool cancel_requested = false;
  bool held = false;
  bool concluded = false;  // no further operation may be started
  std::shared_ptr<GrpcCall> self;

  // The awaiting coroutine's handler, erased by hand: asio::any_completion_handler takes
  // over the handler's cancellation slot, where the hook that cancels the call sits. Kept in
  // place (an awaitable's handler is a few words), so a wait allocates nothing for it.
  class Handler {
   public:
    template <typename H>
    explicit Handler(H&& handler) : ops_(&OPS<H>) {
      static_assert(sizeof(H) <= SIZE && alignof(H) <= alignof(std::max_align_t),
                    "the handler no longer fits the waiter's room");
      ::new (static_cast<void*>(storage_)) H(std::move(handler));
    }
    Handler(Handler&& other) noexcept { take(other); }
    Handler& operator=(Handler&& other) noexcept {
      if (this != &other) {
        reset();
        take(other);
      }
      return *this;
    }
    ~Handler() { reset(); }
    // Runs the handler, which is gone afterwards.
    void operator()() { std::exchange(ops_, nullptr)->invoke(storage_); }

   private:
    static constexpr std::size_t SIZE = 16;
    struct Ops {
      void (*relocate)(void* from, void* to) noexcept;
      void (*invoke)(void* at);
      void (*destroy)(void* at) noexcept;
    };
    template <typename H>
    static constexpr Ops OPS = {
        [](void* from, void* to) noexcept {
          H& h = *static_cast<H*>(from);
          ::new (to) H(std::move(h));
          h.~H();
        },
        [](void* at) {
          H& stored = *static_cast<H*>(at);
          H h(std::move(stored));
          stored.~H();
          std::move(h)();
        },
        [](void* at) noexcept { static_cast<H*>(at)->~H(); }};
    void take(Handler& other) noexcept {
      ops_ = std::exchange(other.ops_, nullptr);
      if (ops_) ops_->relocate(other.storage_, storage_);
    }
    void reset() noexcept {
      if (ops_) std::exchange(ops_, nullptr)->destroy(storage_);
    }
    alignas(std::max_align_t) unsigned char storage_[SIZE];
    const Ops* ops_ = nullptr;
  };
  struct Waiter {
    Event event;
    asio::any_io_executor executor;
    asio::cancellation_slot slot;
    Handler handler;
    std::shared_ptr<WaitHome> home;  // of the executor's context
  };
  std::optional<Waiter> waiter;
  // In the waiting list of the waiter's home, under the home's lock.
  GrpcCall* home_previous = nullptr;
  GrpcCall* home_next = nullptr;

  void link_home(WaitHome& home) {
    home_previous = nullptr;
    home_next = home.first;
    if (home_next) home_next->home_previous = this;
    home.first = this;
  }
  void unlink_home(WaitHome& home) {
    if (home_previous) {
      home_previous->home_next = home_next;
    } else {
      home.first = home_next;
    }
    if (home_next) home_next->home_previous = home_previous;
    home_previous = home_next = nullptr;
  }

  bool ready(Event event) const {
    switch (event) {
      case Event::READ:
        return read_done;
      case Event::MESSAGE:
        return (messages && !messages->empty()) || stream_ended;
      case Event::WRITE:
        return write_done;
      case Event::DONE:
        return done;
    }
    return done;
  }

  static void resume(Waiter w) {
    asio::post(w.executor, [slot = w.slot, h = std::move(w.handler)]() mutable {
      if (slot.is_connected()) slot.clear();
      h();
    });
  }

  // Under the lock, which it releases: resumes the waiter its event has come for, unless the
  // waiter's context has shut down (its service then takes the waiter back).
  void wake(std::unique_lock<std::mutex>& lock) {
    if (waiter && ready(waiter->event)) {
      const std::shared_ptr<WaitHome> home = waiter->home;
      std::lock_guard home_lock(home->mutex);
      if (!home->stopped) {
        unlink_home(*home);
        Waiter w = std::move(*waiter);
        waiter.reset();
        resume(std::move(w));
      }
    }
    lock.unlock();
  }

  // The waiter of a context shutting down: taken back and destroyed there (its coroutine
  // with it), and the call cancelled on the wire, since nobody will read it.
  void detach(const std::shared_ptr<WaitHome>& home) {
    std::optional<Waiter> w;
    {
      std::lock_guard lock(mutex);
      if (waiter && waiter->home == home) {
        w = std::move(waiter);
        waiter.reset();
      }
    }
    if (!w) return;
    cancel_on_wire();
    if (w->slot.is_connected()) w->slot.clear();
  }

  void OnReadDone(bool ok) override {
    std::unique_lock lock(mutex);
    if (!streaming) {
      read_done = true;
      read_ok = ok;
      wake(lock);
      return;
    }
    bool again = false;
    if (ok) {
      messages->emplace_back().Swap(&in);  // ByteBuffer has no move; Swap hands over the slices
      again = messages->size() < READ_AHEAD && !concluded;
    } else {
      stream_ended = true;
    }
    reading = again;
    restarting = again;
    wake(lock);
    if (!again) return;
    if (lock.owns_lock()) lock.unlock();
    StartRead(&in);
    lock.lock();
    restarting = false;
    const bool remove = release_pending;
    release_pending = false;
    lock.unlock();
    if (remove) RemoveHold();
  }
  void OnWriteDone(bool ok) override {
    std::unique_lock lock(mutex);
    write_done = true;
    write_ok = ok;
    wake(lock);
  }
  // The library's last reaction. Its reference goes last, after the lock: the call is then
  // destroyed in the graveyard (see `make`), once this has let go of the lock.
  void OnDone(const ::grpc::Status& s) override {
    std::shared_ptr<GrpcCall> keep;
    std::unique_lock lock(mutex);
    status = s;
    done = true;
    keep = std::move(self);
    wake(lock);
  }

  // A unary call's completion: the reply (in `in`) and the status at once. Its own reference
  // goes last, after the lock, as in OnDone.
  void unary_done(const ::grpc::Status& s) {
    std::shared_ptr<GrpcCall> keep;
    std::unique_lock lock(mutex);
    status = s;
    read_done = true;
    read_ok = s.ok();
    done = true;
    keep = std::move(self);
    wake(lock);
  }

  static std::shared_ptr<GrpcCall> make(std::string&& method, const std::string* fixed,
                                        std::shared_ptr<const GrpcErrorTable> table) {
    return std::shared_ptr<GrpcCall>(new GrpcCall(std::move(method), fixed, std::move(table)),
                                     [](GrpcCall* call) { Graveyard::bury(call); });
  }

  void cancel_on_wire() {
    {
      std::lock_guard lock(mutex);
      if (done) return;
      cancel_requested = true;
    }
    context.TryCancel();
  }
  // Lets the call end once its operations are over; nothing may be started after it.
  void release() {
    {
      std::lock_guard lock(mutex);
      concluded = true;
      if (!held) return;
      held = false;
      if (restarting) {
        release_pending = true;
        return;
      }
    }
    RemoveHold();
  }
  void cancel() {
    cancel_on_wire();
    release();
  }
  bool is_concluded() {
    std::lock_guard lock(mutex);
    return concluded;
  }
  bool is_streaming() {
    std::lock_guard lock(mutex);
    return streaming;
  }

  void begin_read() {
    {
      std::lock_guard lock(mutex);
      read_done = false;
    }
    StartRead(&in);
  }

  // Takes the stream's next message into `into`, if one has arrived; starts a read when none
  // is outstanding and the queue has room. `ended` once the stream has no more.
  bool take_message(ByteBuffer& into, bool& ended) {
    bool got = false;
    bool start = false;
    {
      std::lock_guard lock(mutex);
      streaming = true;
      if (!messages->empty()) {
        into.Swap(&messages->front());
        messages->pop_front();
        got = true;
      }
      ended = !got && stream_ended;
      if (!reading && !stream_ended && !concluded && messages->size() <= READ_AHEAD / 2) {
        reading = true;
        start = true;
      }
    }
    if (start) StartRead(&in);
    return got;
  }
  void begin_write(ByteBuffer message) {
    {
      std::lock_guard lock(mutex);
      write_done = false;
    }
    out.Swap(&message);
    StartWrite(&out);
  }

  [[noreturn]] void raise_cancelled() const {
    throw qorv_core::CancelledError("The gRPC call " + method + " was cancelled");
  }

  // Suspends until `event` has happened. A cancellation of the awaiting coroutine cancels
  // the call on the wire and keeps waiting: the operation ends promptly once cancelled. The
  // awaiter then calls `forwarded`: a cancellation it forwarded to the wire counts as
  // observed, so the call's own clean-up may still await (the call then ends as
  // CancelledError through raise_unless_ok). No coroutine of its own: the awaiting one's
  // executor comes with its handler, so a wait costs only Asio's initiation frame.
  static asio::awaitable<void> wait(const std::shared_ptr<GrpcCall>& call, Event event) {
    auto initiation = [call, event](auto handler) {
      auto executor = asio::get_associated_executor(handler);
      std::shared_ptr<WaitHome> home =
          asio::use_service<WaitService>(asio::query(executor, asio::execution::context)).home;
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) {
        slot.assign([call](asio::cancellation_type) { call->cancel_on_wire(); });
      }
      Waiter w{event, asio::prefer(executor, asio::execution::outstanding_work.tracked), slot,
               Handler(std::move(handler)), std::move(home)};
      std::unique_lock lock(call->mutex);
      if (call->ready(event)) {
        lock.unlock();
        resume(std::move(w));
        return;
      }
      std::lock_guard home_lock(w.home->mutex);
      if (w.home->stopped) {
        // The context is being destroyed: the coroutine goes with it, never resumed (the
        // context destroys what is queued on it, so not here, inside the coroutine itself).
        lock.unlock();
        if (w.slot.is_connected()) w.slot.clear();
        asio::post(w.executor, [h = std::move(w.handler)] {});
        return;
      }
      call->link_home(*w.home);
      call->waiter.emplace(std::move(w));
    };
    asio::use_awaitable_t<> token;  // async_initiate takes the token as an lvalue
    return asio::async_initiate<asio::use_awaitable_t<>, void()>(std::move(initiation), token);
  }
  bool forwarded() {
    std::lock_guard lock(mutex);
    return cancel_requested;
  }

  // wait() and its clean-up in one frame, for the waits off the unary path.
  static qorv_core::Task<void> await_event(std::shared_ptr<GrpcCall> call, Event event) {
    asio::awaitable<void> waiting = wait(call, event);
    co_await std::move(waiting);
    if (call->forwarded()) (co_await asio::this_coro::cancellation_state).clear();
  }

  // How a failed operation leaves: a cancellation (ours, or Asio's at a co_await of a
  // coroutine already cancelled) cancels the call on the wire and raises CancelledError.
  [[noreturn]] void fail(std::exception_ptr error) {
    if (qorv_core::is_cancellation(error)) {
      cancel();
      raise_cancelled();
    }
    std::rethrow_exception(error);
  }

  // The end of a call whose last operation has completed: an OK status returns; otherwise
  // CancelledError when we cancelled it, else the table's error.
  void raise_unless_ok() {
    ::grpc::Status s;
    bool cancelled = false;
    {
      std::lock_guard lock(mutex);
      s = status;
      cancelled = cancel_requested;
    }
    if (s.ok()) return;
    if (cancelled) raise_cancelled();
    unsigned long long size = 0;
    if (s.error_code() == GRPC_RESOURCE_EXHAUSTED &&
        own_size_refusal(s.error_message(), receive_limit, largest_sent, size)) {
      throw ProviderError(transport_type_name(qorv_support::http::ErrorKind::RESPONSE_TOO_LARGE),
                          "The answer to " + method + " is " + std::to_string(size) +
                              " bytes, over the limit of " + std::to_string(receive_limit) +
                              " bytes");
    }
    qorv_support::http::Headers trailers;
    for (const auto& [key, value] : context.GetServerTrailingMetadata()) {
      trailers.add(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    throw table_error(*errors, s.error_code(), s.error_message(), trailers);
  }

  // Ends the sending side (when it is still open) and waits for the reply and the status.
  static qorv_core::Task<void> conclude(std::shared_ptr<GrpcCall> call, bool writes_done) {
    if (!call->is_concluded()) {
      if (writes_done) call->StartWritesDone();
      if (!call->is_streaming()) call->begin_read();
      call->release();
    }
    co_await await_event(call, Event::DONE);
    call->raise_unless_ok();
  }

  void parse_reply(google::protobuf::MessageLite& reply) {
    bool got = false;
    {
      std::lock_guard lock(mutex);
      // A reply read as a stream's message (the caller read before finishing).
      if (streaming && !messages->empty()) {
        in.Swap(&messages->front());
        messages->pop_front();
        got = true;
      } else {
        got = read_done && read_ok;
      }
    }
    if (!got)
      throw table_error(*errors, GRPC_INTERNAL, "No message returned for unary request", {});
    deserialize(in, reply, *errors);
  }
};

// A call is one block of glibc's per-thread cache (up to 1,032 bytes): a larger one takes the
// large-block path, which merges every freed small block first.
static_assert(sizeof(GrpcCall) <= 1024, "a call no longer fits the allocator's cached sizes");

void WaitService::shutdown() {
  std::vector<std::shared_ptr<GrpcCall>> calls;
  {
    std::lock_guard lock(home->mutex);
    home->stopped = true;
    // A waiting call is alive: its waiter holds the coroutine that holds the call.
    for (GrpcCall* call = home->first; call != nullptr; call = call->home_next) {
      if (auto held = call->weak_from_this().lock()) calls.push_back(std::move(held));
    }
    home->first = nullptr;
  }
  for (const auto& call : calls) call->detach(home);
}

}  // namespace detail

using detail::Event;
using detail::GrpcCall;

void detail::destroy_later(std::shared_ptr<::grpc::Channel> channel) {
  if (channel) Graveyard::bury(new std::shared_ptr<::grpc::Channel>(std::move(channel)));
}

void detail::grpc_rethrow(std::exception_ptr error) {
  if (qorv_core::is_cancellation(error)) qorv_core::rethrow_as_cancelled(error);
  std::rethrow_exception(error);
}

namespace {

std::shared_ptr<GrpcCall> live(const std::shared_ptr<GrpcCall>& call) {
  if (!call) throw qorv_core::ValueError("The gRPC stream was moved from");
  return call;
}

qorv_core::Task<bool> read_message(std::shared_ptr<GrpcCall> call,
                                   google::protobuf::MessageLite& out) {
  if (!call->is_concluded()) {
    bool ended = false;
    ByteBuffer message;
    bool got = call->take_message(message, ended);
    if (!got && !ended) {
      co_await GrpcCall::await_event(call, Event::MESSAGE);
      got = call->take_message(message, ended);
    }
    if (got) {
      try {
        deserialize(message, out, *call->errors);
      } catch (...) {
        call->cancel();
        throw;
      }
      co_return true;
    }
    call->release();
  }
  co_await GrpcCall::await_event(call, Event::DONE);
  call->raise_unless_ok();
  co_return false;
}

qorv_core::Task<void> write_message(std::shared_ptr<GrpcCall> call, ByteBuffer bytes) {
  if (call->is_concluded()) {
    // The server has ended the call: its status tells how; after an OK the write is moot.
    co_await GrpcCall::await_event(call, Event::DONE);
    call->raise_unless_ok();
    co_return;
  }
  call->begin_write(std::move(bytes));
  co_await GrpcCall::await_event(call, Event::WRITE);
  if (call->write_ok) co_return;
  // The stream is closed: the reply (if any) and the status say why.
  co_await GrpcCall::conclude(call, false);
}

qorv_core::Task<void> finish_call(std::shared_ptr<GrpcCall> call,
                                  google::protobuf::MessageLite& out) {
  co_await GrpcCall::conclude(call, true);
  call->parse_reply(out);
}

}  // namespace

// --- GrpcStream --------------------------------------------------------------------------

GrpcStream::GrpcStream(std::shared_ptr<GrpcCall> call) : call_(std::move(call)) {}
GrpcStream::GrpcStream(GrpcStream&&) noexcept = default;
GrpcStream& GrpcStream::operator=(GrpcStream&& other) noexcept {
  if (this != &other) {
    cancel();
    call_ = std::move(other.call_);
  }
  return *this;
}
GrpcStream::~GrpcStream() {
  cancel();
}

void GrpcStream::cancel() noexcept {
  if (!call_) return;
  if (!call_->is_concluded()) call_->cancel();
}

qorv_core::Task<bool> GrpcStream::read(google::protobuf::MessageLite& out) {
  auto call = live(call_);
  std::exception_ptr failure;
  bool got = false;
  try {
    got = co_await read_message(call, out);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) call->fail(failure);
  co_return got;
}

qorv_core::Task<void> GrpcStream::write(const google::protobuf::MessageLite& message) {
  auto call = live(call_);
  ByteBuffer bytes = serialize(message, *call->errors);
  call->largest_sent = std::max(call->largest_sent, bytes.Length());
  std::exception_ptr failure;
  try {
    co_await write_message(call, std::move(bytes));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) call->fail(failure);
}

qorv_core::Task<void> GrpcStream::finish(google::protobuf::MessageLite& out) {
  auto call = live(call_);
  std::exception_ptr failure;
  try {
    co_await finish_call(call, out);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) call->fail(failure);
}

// --- GrpcTransport -----------------------------------------------------------------------

struct GrpcTransport::Shared {
  std::shared_ptr<const GrpcErrorTable> errors;
  std::chrono::milliseconds deadline_margin;
  long long receive_limit;
  std::shared_ptr<Authorizer> authorizer;
  std::string authority;
  // The one header of a StaticHeaderAuthorizer: its name in lower case and its value, put on
  // directly.
  const Credential* static_credential = nullptr;
  std::string static_header;
  std::string static_value;
  // The fixed credential is valid metadata: start() puts it on the call itself, without the
  // options' list and its check.
  bool static_direct = false;
};

std::shared_ptr<const GrpcTransport::Shared> GrpcTransport::share(GrpcTransportOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->errors = options.shared_errors
                       ? std::move(options.shared_errors)
                       : std::make_shared<const GrpcErrorTable>(std::move(options.errors));
  shared->deadline_margin = options.deadline_margin;
  shared->receive_limit = options.receive_limit;
  shared->authorizer = std::move(options.authorizer);
  shared->authority = std::move(options.authority);
  if (const auto* fixed = dynamic_cast<const StaticHeaderAuthorizer*>(shared->authorizer.get());
      fixed != nullptr && fixed->credentials().size() == 1) {
    const Credential& credential = fixed->credentials().front();
    shared->static_credential = &credential;
    shared->static_header = lower_case(credential.header);
    shared->static_value = credential.prefix + credential.secret.reveal();
    shared->static_direct = valid_metadata_key(shared->static_header) &&
                            valid_metadata_value(shared->static_header, shared->static_value);
  }
  return shared;
}

GrpcTransport::GrpcTransport(GrpcTransportOptions options)
    : GrpcTransport(nullptr, std::move(options.channel), options.pooled_channel) {
  shared_ = share(std::move(options));
}

GrpcTransport::GrpcTransport(std::shared_ptr<const Shared> shared,
                             std::shared_ptr<::grpc::Channel> channel, bool pooled)
    : shared_(std::move(shared)), channel_(std::move(channel)), pooled_(pooled) {
  if (!channel_) throw qorv_core::ValueError("GrpcTransport needs a channel");
}

GrpcTransport::~GrpcTransport() {
  // A channel of its own may go with its last reference, which must not be let go of here.
  if (!pooled_) detail::destroy_later(std::move(channel_));
}

const GrpcErrorTable& GrpcTransport::errors() const noexcept {
  return *shared_->errors;
}

std::chrono::milliseconds GrpcTransport::deadline_margin() const noexcept {
  return shared_->deadline_margin;
}

ProviderError GrpcTransport::status_error(int grpc_code, std::string message,
                                          const qorv_support::http::Headers& trailers) const {
  return table_error(*shared_->errors, grpc_code, std::move(message), trailers);
}

namespace {

// The call as the authorizer sees it: a POST of the method path to the service.
qorv_support::http::Request call_request(const std::string& authority, const std::string& method) {
  qorv_support::http::Request request;
  request.method = "POST";
  request.url = "https://" + (authority.empty() ? std::string("localhost") : authority) + method;
  return request;
}

// A stub for one call over `channel`, holding no reference of its own: the transport and the
// call hold the channel.
::grpc::GenericStub stub_over(const std::shared_ptr<::grpc::Channel>& channel) {
  return ::grpc::GenericStub(std::shared_ptr<::grpc::Channel>(std::shared_ptr<void>(), channel.get()));
}

// HTTP/2 carries header names in lower case; gRPC refuses any other.
void append_credentials(const qorv_support::http::Request& request, GrpcCallOptions& options) {
  for (const auto& [name, value] : request.headers) {
    options.metadata.emplace_back(lower_case(name), value);
  }
}

}  // namespace

bool GrpcTransport::authorize_now(const std::string& method, GrpcCallOptions& options) const {
  const Shared& shared = *shared_;
  if (!shared.authorizer) return true;
  if (shared.static_credential != nullptr) {
    // What the request below would give for one fixed header, without building it; a valid
    // one start() adds itself, one that is not goes through the options' check.
    if (!shared.static_direct) options.metadata.emplace_back(shared.static_header, shared.static_value);
    return true;
  }
  qorv_support::http::Request request = call_request(shared.authority, method);
  shared.authorizer->place_headers(request);
  if (!shared.authorizer->authorize_now(request)) return false;
  append_credentials(request, options);
  return true;
}

qorv_core::Task<void> GrpcTransport::authorize(const std::string& method,
                                               GrpcCallOptions& options) const {
  qorv_support::http::Request request = call_request(shared_->authority, method);
  shared_->authorizer->place_headers(request);
  AuthRequest view(request);
  co_await shared_->authorizer->authorize(view);
  append_credentials(request, options);
}

void GrpcTransport::authorize_stream(const std::string& method, GrpcCallOptions& options) const {
  if (authorize_now(method, options)) return;
  throw qorv_core::ValueError("The gRPC stream " + method +
                              " opens at once: its authorizer must not need to be awaited");
}

std::shared_ptr<GrpcCall> GrpcTransport::start(std::string&& method, const std::string* fixed,
                                               const GrpcCallOptions& options,
                                               bool stream) const {
  const Shared& shared = *shared_;
  check_metadata(options.metadata);
  require_descriptors(*shared.errors, "failed to start the call ", fixed ? *fixed : method);
  auto call = GrpcCall::make(std::move(method), fixed, shared.errors);
  call->channel = channel_;
  call->receive_limit = shared.receive_limit;
  if (options.deadline) {
    const auto wire = *options.deadline + shared.deadline_margin;
    const auto left = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        wire - std::chrono::steady_clock::now());
    call->context.set_deadline(std::chrono::system_clock::now() + left);
  }
  for (const auto& [key, value] : options.metadata) call->context.AddMetadata(key, value);
  // Last, where authorize_now appends the credential of any other authorizer.
  if (shared.static_direct) call->context.AddMetadata(shared.static_header, shared.static_value);
  if (stream) {
    call->messages = std::make_unique<detail::MessageRing>();
    stub_over(channel_).PrepareBidiStreamingCall(&call->context, call->method,
                                                 ::grpc::StubOptions(), call.get());
    call->self = call;
  }
  return call;
}

qorv_core::Task<void> GrpcTransport::unary(std::string method,
                                           const google::protobuf::MessageLite& request,
                                           google::protobuf::MessageLite& reply,
                                           GrpcCallOptions options) const {
  return unary_call(std::move(method), nullptr, &request, {}, reply, std::move(options));
}

qorv_core::Task<void> GrpcTransport::unary(GrpcMethod method,
                                           const google::protobuf::MessageLite& request,
                                           google::protobuf::MessageLite& reply,
                                           GrpcCallOptions options) const {
  return unary_call(std::string(), &method.path, &request, {}, reply, std::move(options));
}

qorv_core::Task<void> GrpcTransport::unary(GrpcMethod method, GrpcRequestWriter request,
                                           google::protobuf::MessageLite& reply,
                                           GrpcCallOptions options) const {
  return unary_call(std::string(), &method.path, nullptr, request, reply, std::move(options));
}

qorv_core::Task<void> GrpcTransport::unary_call(std::string method, const std::string* fixed,
                                                const google::protobuf::MessageLite* message,
                                                GrpcRequestWriter writer,
                                                google::protobuf::MessageLite& reply,
                                                GrpcCallOptions options) const {
  ByteBuffer bytes = message ? serialize(*message, *shared_->errors) : written(writer);
  // An authorizer that need not be awaited costs no coroutine of its own. A cancellation
  // while it is awaited leaves as CancelledError, like one during the call.
  if (!authorize_now(fixed ? *fixed : method, options)) {
    std::exception_ptr failure;
    try {
      co_await authorize(fixed ? *fixed : method, options);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) detail::grpc_rethrow(failure);
  }
  auto call = start(std::move(method), fixed, options, false);
  call->largest_sent = bytes.Length();
  call->out.Swap(&bytes);  // ByteBuffer has no move: its assignment copies
  call->concluded = true;
  // The library's unary form: the whole exchange in one batch. The call holds itself until
  // its completion, which then captures only its address and so needs no allocation.
  call->self = call;
  GrpcCall* const raw = call.get();
  stub_over(channel_).UnaryCall(&call->context, call->method, ::grpc::StubOptions(), &call->out,
                                &call->in, [raw](::grpc::Status s) { raw->unary_done(s); });
  std::exception_ptr failure;
  try {
    asio::awaitable<void> waiting = GrpcCall::wait(call, Event::DONE);
    co_await std::move(waiting);
    if (call->forwarded()) (co_await asio::this_coro::cancellation_state).clear();
    call->raise_unless_ok();
    call->parse_reply(reply);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) call->fail(failure);
}

GrpcStream GrpcTransport::open_server_stream(std::string method,
                                             const google::protobuf::MessageLite& request,
                                             GrpcCallOptions options) const {
  ByteBuffer bytes = serialize(request, *shared_->errors);
  authorize_stream(method, options);
  auto call = start(std::move(method), nullptr, options, true);
  call->largest_sent = bytes.Length();
  call->out.Swap(&bytes);
  call->StartWriteLast(&call->out, ::grpc::WriteOptions());
  call->held = true;
  call->AddHold();
  call->StartCall();
  return GrpcStream(std::move(call));
}

GrpcStream GrpcTransport::open_client_stream(std::string method, GrpcCallOptions options) const {
  authorize_stream(method, options);
  auto call = start(std::move(method), nullptr, options, true);
  call->held = true;
  call->AddHold();
  call->StartCall();
  return GrpcStream(std::move(call));
}

}  // namespace qorv_clients
