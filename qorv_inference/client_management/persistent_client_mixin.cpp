#include "qorv_inference/client_management/persistent_client_mixin.hpp"

namespace qorv_inference::client_management::detail {

qorv_core::Logger persistent_client_logger() {
  return qorv_core::LoggerManager().get_logger(
      "qorv_inference.client_management.persistent_client_mixin");
}

}  // namespace qorv_inference::client_management::detail
