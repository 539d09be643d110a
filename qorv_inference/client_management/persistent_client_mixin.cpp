/*
 * Holds the half of the persistent lifecycle that needs no client type: release reaches the typed
 * client through three function pointers, under the same lock that guards a rebuild.
 */
#include "qorv_inference/client_management/persistent_client_mixin.hpp"

namespace qorv_inference::client_management {

namespace detail {

qorv_core::Logger persistent_client_logger() {
  return qorv_core::LoggerManager().get_logger(
      "qorv_inference.client_management.persistent_client_mixin");
}

}  // namespace detail

ConnectionIdentity PersistentClientCapability::_connection_identity() const {
  return ConnectionIdentity(client_kwargs);
}

qorv_core::Task<void> PersistentClientCapability::_release_retained_client(
    std::shared_ptr<qorv_core::AsyncMutex> lock, RetainedClientHooks hooks) {
  // Must precede the lock: _register_client() makes no mutex in ephemeral mode, so `lock` is null
  // then.
  if (client_config->lifecycle() == schema::ClientLifecycle::EPHEMERAL) co_return;
  auto guard = co_await lock->scoped_lock();
  if (hooks.is_managed(*this)) {
    detail::persistent_client_logger().debug("Skipping release_resources for " +
                                             _model_id.to_log_string() +
                                             ": client is tracked by a ClientManager.");
    co_return;
  }
  // A client around a caller-supplied http_client is forgotten below without close().
  const bool is_externally_managed = static_cast<bool>(client_config->http_client());
  std::shared_ptr<ManagedClient> client = hooks.client(*this);
  if (client && !is_externally_managed && !client->is_closed()) {
    co_await client->close();  // a failed close keeps it retained for the next try
  }
  // With nothing retained, needs_rebuild() turns true and the next call builds a client.
  hooks.forget(*this);
}

}  // namespace qorv_inference::client_management
