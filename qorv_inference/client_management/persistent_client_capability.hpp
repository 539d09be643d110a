// The part of the persistent-client capability that does not depend on the client type: the
// host contract the capability reads, and its release, reached through the invoker's own
// release_resources whatever order the invoker lists its bases in.
#pragma once

#include <memory>

#include "qorv_core/json.hpp"
#include "qorv_inference/client_management/resource_holder.hpp"
#include "qorv_inference/schema/config.hpp"
#include "qorv_inference/schema/model_id.hpp"

namespace qorv_inference::invoker_core {
class InvokerCore;
}  // namespace qorv_inference::invoker_core

namespace qorv_inference::client_management {

class PersistentClientCapability : public virtual ResourceHolder {
 public:
  ~PersistentClientCapability() override = default;

 protected:
  PersistentClientCapability() = default;

  // The host contract, set before _register_client(). An invoker's base sets the
  // configuration and the model id (InvokerCore::_bind_persistent_client); the provider sets
  // the client keywords.
  std::shared_ptr<const schema::ClientConfig> client_config{};
  qorv_core::Json client_kwargs = qorv_core::Json::object();
  schema::ModelId _model_id{};

 private:
  friend class invoker_core::InvokerCore;
};

}  // namespace qorv_inference::client_management
