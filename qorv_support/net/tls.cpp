#include "qorv_support/net/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "qorv_support/net/url.hpp"

namespace qorv_support::net {

namespace {

namespace ssl = boost::asio::ssl;

void configure(ssl::context& ctx, const TlsOptions& options) {
  boost::system::error_code ec;
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                  ec);
  if (ec) throw TlsError("TLS context options: " + ec.message());
  ctx.set_verify_mode(ssl::verify_peer, ec);
  if (ec) throw TlsError("TLS verify mode: " + ec.message());
  // Missing system roots are not fatal here: the handshake then fails verification.
  ctx.set_default_verify_paths(ec);
  if (options.ca_pem) {
    ctx.add_certificate_authority(boost::asio::buffer(*options.ca_pem), ec);
    if (ec) throw TlsError("Invalid CA certificate (PEM): " + ec.message());
  }
  if (options.ca_file) {
    ctx.load_verify_file(*options.ca_file, ec);
    if (ec) throw TlsError("Cannot load CA file '" + *options.ca_file + "': " + ec.message());
  }
}

// The last resumable session per "host:port" of one context. Handshakes on any thread add to
// it, so it has its own lock.
class SessionCache {
 public:
  static constexpr std::size_t MAX_PEERS = 256;

  SessionCache() = default;
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;
  ~SessionCache() {
    for (auto& [_, session] : sessions_) SSL_SESSION_free(session);
  }

  // Takes over the caller's reference to `session`.
  void put(const std::string& key, SSL_SESSION* session) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = sessions_.try_emplace(key, session);
    if (!inserted) {
      SSL_SESSION_free(it->second);
      it->second = session;
      return;
    }
    order_.push_back(key);
    if (order_.size() > MAX_PEERS) {
      auto old = sessions_.find(order_.front());
      SSL_SESSION_free(old->second);
      sessions_.erase(old);
      order_.pop_front();
    }
  }

  // A new reference to the session kept for `key`, or null.
  SSL_SESSION* get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(key);
    if (it == sessions_.end() || SSL_SESSION_is_resumable(it->second) != 1) return nullptr;
    SSL_SESSION_up_ref(it->second);
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, SSL_SESSION*> sessions_;
  std::deque<std::string> order_;
};

void free_peer_key(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

// Where a connection's "host:port" is kept on its SSL object, and a shared context's cache on
// its SSL_CTX.
int peer_key_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_peer_key);
  return index;
}
int cache_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// A session the server has just issued (at the handshake, or a TLS 1.3 ticket after it).
int on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* cache = static_cast<SessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), cache_index()));
  auto* key = static_cast<std::string*>(SSL_get_ex_data(ssl, peer_key_index()));
  if (!cache || !key || SSL_SESSION_is_resumable(session) != 1) return 0;
  cache->put(*key, session);
  return 1;  // the cache keeps the reference
}

struct SharedContext {
  explicit SharedContext(const TlsOptions& options) : context(ssl::context::tls_client) {
    configure(context, options);
    SSL_CTX* native = context.native_handle();
    SSL_CTX_set_ex_data(native, cache_index(), &cache);
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(native, on_new_session);
  }
  ~SharedContext() { SSL_CTX_set_ex_data(context.native_handle(), cache_index(), nullptr); }

  ssl::context context;
  SessionCache cache;
};

struct SettingsKey {
  std::optional<std::string> ca_pem;
  std::optional<std::string> ca_file;
  bool operator==(const SettingsKey&) const = default;
};

}  // namespace

std::shared_ptr<ssl::context> make_client_tls_context(const TlsOptions& options) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  configure(*ctx, options);
  return ctx;
}

std::shared_ptr<ssl::context> shared_client_tls_context(const TlsOptions& options) {
  // Settings are few in a process; a caller that makes many keeps its own alive through
  // its clients, the oldest are let go here.
  constexpr std::size_t MAX_SETTINGS = 16;
  struct Registry {
    std::mutex mutex;
    std::deque<std::pair<SettingsKey, std::shared_ptr<SharedContext>>> contexts;
  };
  // Never destroyed: connections on a static event loop may outlive static destructors.
  static Registry* registry = new Registry();
  SettingsKey key{options.ca_pem, options.ca_file};
  std::lock_guard lock(registry->mutex);
  for (const auto& [k, shared] : registry->contexts) {
    if (k == key) return std::shared_ptr<ssl::context>(shared, &shared->context);
  }
  // Built under the lock: concurrent first uses wait for the one build instead of each
  // reading the certificate store.
  auto shared = std::make_shared<SharedContext>(options);
  registry->contexts.emplace_back(std::move(key), shared);
  if (registry->contexts.size() > MAX_SETTINGS) registry->contexts.pop_front();
  return std::shared_ptr<ssl::context>(shared, &shared->context);
}

void prepare_client_session(ssl_st* ssl, std::string_view host_view, std::uint16_t port) {
  std::string host(host_view);
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      throw TlsError("Cannot verify the peer as '" + host + "'");
    }
  } else {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
      throw TlsError("Cannot set the TLS server name '" + host + "'");
    }
    // A name only in the subject CN is refused, as browsers and current TLS clients do: the
    // CN fallback would accept certificates that were never issued for server names.
    SSL_set_hostflags(ssl,
                      X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (SSL_set1_host(ssl, host.c_str()) != 1) {
      throw TlsError("Cannot verify the peer as '" + host + "'");
    }
  }
  auto* cache =
      static_cast<SessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), cache_index()));
  if (port == 0 || !cache) return;
  // The host is lower case (parsed URL): one key per peer however the URL spelled it.
  auto key = std::make_unique<std::string>(host + ":" + std::to_string(port));
  if (SSL_SESSION* session = cache->get(*key)) {
    SSL_set_session(ssl, session);
    SSL_SESSION_free(session);
  }
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, peer_key_index()));
  if (SSL_set_ex_data(ssl, peer_key_index(), key.get()) == 1) {
    key.release();
  } else {
    SSL_set_ex_data(ssl, peer_key_index(), nullptr);
  }
}

bool session_resumed(ssl_st* ssl) {
  return SSL_session_reused(ssl) == 1;
}

std::string verify_failure_reason(ssl_st* ssl) {
  long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return "";
  return X509_verify_cert_error_string(result);
}

}  // namespace qorv_support::net
