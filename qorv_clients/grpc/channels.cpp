#include "qorv_clients/grpc/channels.hpp"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <mutex>

#include "qorv_clients/grpc/transport.hpp"

namespace qorv_clients {

namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
  GrpcChannelSettings settings;
  std::shared_ptr<::grpc::Channel> channel;
  // Leases out; changed up only under the pool's lock, so a sweep that sees none is right.
  std::atomic<int> leases{0};
  std::atomic<Clock::rep> released{Clock::now().time_since_epoch().count()};
};

// What a client holds: the pointer it is given aliases this, so its release is seen.
struct Lease {
  explicit Lease(std::shared_ptr<Entry> e) : entry(std::move(e)) { ++entry->leases; }
  ~Lease() {
    entry->released.store(Clock::now().time_since_epoch().count());
    --entry->leases;
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  std::shared_ptr<Entry> entry;
};

class Pool {
 public:
  static Pool& instance() {
    static Pool* pool = new Pool;  // never destroyed: its channels' threads outlive main
    return *pool;
  }

  std::shared_ptr<::grpc::Channel> take(const GrpcChannelSettings& settings,
                                        const std::function<void()>& before_making) {
    std::lock_guard lock(mutex_);
    sweep(GRPC_CHANNEL_IDLE);
    for (const auto& entry : entries_) {
      if (entry->settings == settings) return lease(entry);
    }
    if (before_making) before_making();
    auto entry = std::make_shared<Entry>();
    entry->settings = settings;
    entry->channel = make(settings);
    entries_.push_back(entry);
    return lease(entry);
  }

  std::size_t drop(Clock::duration idle) {
    std::lock_guard lock(mutex_);
    return sweep(idle);
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  static std::shared_ptr<::grpc::Channel> lease(const std::shared_ptr<Entry>& entry) {
    auto held = std::make_shared<Lease>(entry);
    ::grpc::Channel* channel = entry->channel.get();
    return {std::move(held), channel};
  }

  static std::shared_ptr<::grpc::Channel> make(const GrpcChannelSettings& settings) {
    ::grpc::ChannelArguments args;
    for (const auto& [name, value] : settings.int_arguments) args.SetInt(name, value);
    std::shared_ptr<::grpc::ChannelCredentials> credentials;
    if (settings.insecure) {
      credentials = ::grpc::InsecureChannelCredentials();
    } else {
      ::grpc::SslCredentialsOptions ssl;
      if (settings.root_certificates) ssl.pem_root_certs = *settings.root_certificates;
      credentials = ::grpc::SslCredentials(ssl);
    }
    return ::grpc::CreateCustomChannel(settings.target, credentials, args);
  }

  // Under the lock.
  std::size_t sweep(Clock::duration idle) {
    const auto now = Clock::now().time_since_epoch().count();
    std::size_t dropped = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
      Entry& e = **it;
      if (e.leases.load() == 0 && now - e.released.load() >= idle.count()) {
        detail::destroy_later(std::move(e.channel));
        it = entries_.erase(it);
        ++dropped;
      } else {
        ++it;
      }
    }
    return dropped;
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace

std::shared_ptr<::grpc::Channel> shared_grpc_channel(const GrpcChannelSettings& settings,
                                                     const std::function<void()>& before_making) {
  return Pool::instance().take(settings, before_making);
}

std::size_t drop_idle_grpc_channels(Clock::duration idle) {
  return Pool::instance().drop(idle);
}

std::size_t kept_grpc_channels() {
  return Pool::instance().size();
}

}  // namespace qorv_clients
