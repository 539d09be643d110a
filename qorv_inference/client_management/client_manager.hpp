// Caller-owned tracker of provider clients shared by invokers given the same ClientConfig;
// one release closes them all.
//
//   #include "qorv_inference/schema/config.hpp"
//   namespace qs = qorv_inference::schema;
//   auto manager = std::make_shared<qorv_inference::client_management::ClientManager>();
//   std::shared_ptr<const qs::ClientConfig> config = qs::ClientConfig::create(
//       {.lifecycle = qs::ClientLifecycle::PERSISTENT, .manager = manager});
//   // invokers built with `config` share one client per provider
//   co_await manager->release_resources();
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_core/async_sync.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/client_management/connection_identity.hpp"
#include "qorv_inference/client_management/managed_client.hpp"

namespace qorv_inference::schema {
class ClientConfig;
}

namespace qorv_inference::client_management {

// Separates the provider from the model name in a log-safe model id.
inline constexpr std::string_view _PROVIDER_SEPARATOR = "/";

// Not thread-safe: used from one event loop.
class ClientManager {
 public:
  using Factory = std::function<std::shared_ptr<ManagedClient>()>;

  ClientManager() = default;
  ClientManager(const ClientManager&) = delete;
  ClientManager& operator=(const ClientManager&) = delete;

  bool is_closing() const { return _closing; }
  bool is_closed() const { return _closed; }

  // The tracked client of (config, provider), else a new one from `factory`, tracked; true
  // with it. Closed or closing: an untracked client from `factory` and false. ValueError when
  // the config was used for this provider with another identity (compared by fingerprint, so
  // two different secret keys differ). `provider` defaults to the part of
  // `model_id_log` before its first "/" (or else ":").
  std::pair<std::shared_ptr<ManagedClient>, bool> get_or_create(
      const std::shared_ptr<const schema::ClientConfig>& config, const Factory& factory,
      const ConnectionIdentity& identity, std::string_view model_id_log,
      std::optional<std::string> provider = std::nullopt);

  // Closes every tracked client, one at a time; failed ones stay tracked and their error is
  // raised (several: an ExceptionGroup). Concurrent releases wait for each other.
  qorv_core::Task<void> release_resources();

  // The asynchronous context form: entering yields the manager, leaving releases it (the
  // block's error is never suppressed).
  // Out of line: an inline coroutine is transformed in every unit that includes this.
  qorv_core::Task<ClientManager*> aenter();
  qorv_core::Task<void> aexit(std::exception_ptr block_error);

 private:
  struct TrackedClient {
    std::shared_ptr<ManagedClient> client;
    ConnectionIdentity identity;
    // Never a strong reference: the manager must not keep a config alive.
    std::weak_ptr<const schema::ClientConfig> config_ref;
    std::optional<std::string> provider;
  };
  using Bucket = std::vector<TrackedClient>;

  qorv_core::Task<std::pair<Bucket, std::vector<std::exception_ptr>>> _close_bucket(
      const Bucket& bucket);

  // Buckets by config identity, in order of first use.
  std::vector<std::pair<std::uintptr_t, Bucket>> _tracked;
  bool _closed = false;
  bool _closing = false;
  qorv_core::AsyncMutex _release_lock;
};

}  // namespace qorv_inference::client_management
