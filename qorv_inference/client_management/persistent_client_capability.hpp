// The part of the persistent-client capability that does not depend on the client type: the
// host contract the capability reads, and its release, reached through the invoker's own
// release_resources whatever order the invoker lists its bases in.
#pragma once

#include <memory>

#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/client_management/connection_identity.hpp"
#include "qorv_inference/client_management/resource_holder.hpp"
#include "qorv_inference/schema/config.hpp"
#include "qorv_inference/schema/model_id.hpp"

namespace qorv_core {
class AsyncMutex;
}  // namespace qorv_core

namespace qorv_inference::invoker_core {
class InvokerCore;
}  // namespace qorv_inference::invoker_core

namespace qorv_inference::client_management {

class ManagedClient;

class PersistentClientCapability : public virtual ResourceHolder {
 public:
  ~PersistentClientCapability() override = default;

 protected:
  PersistentClientCapability() = default;

  // The host contract, set before _register_client(). An invoker's base sets the
  // configuration and the model id (InvokerCore::_bind_persistent_client); the provider sets
  // the client keywords.
  std::shared_ptr<const schema::ClientConfig> client_config;
  qorv_core::Json client_kwargs = qorv_core::empty_json_object();
  schema::ModelId _model_id{};

  // What the ClientManager compares to tell connections apart. The default is `client_kwargs`,
  // which must then hold no Secret (in JSON a Secret is only its mask: ValueError); a host
  // whose client takes credentials returns them as Secret fields instead.
  virtual ConnectionIdentity _connection_identity() const;

  // The mixin's release_resources, which is the same for every client type: here, out of line,
  // so that a file naming an invoker does not build the coroutine for each client type. The
  // hooks read the retained client (null when none) and whether a ClientManager tracks it, and
  // drop it; `lock` guards its rebuild (null under the ephemeral lifecycle).
  struct RetainedClientHooks {
    std::shared_ptr<ManagedClient> (*client)(const PersistentClientCapability& host);
    bool (*is_managed)(const PersistentClientCapability& host);
    void (*forget)(PersistentClientCapability& host);
  };
  qorv_core::Task<void> _release_retained_client(std::shared_ptr<qorv_core::AsyncMutex> lock,
                                                 RetainedClientHooks hooks);

 private:
  friend class invoker_core::InvokerCore;
};

}  // namespace qorv_inference::client_management
